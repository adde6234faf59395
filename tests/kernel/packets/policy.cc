// Packet policy, through a module that is loaded by looking it up.
#include <modules/modctl.h>
#include <os/lib/string.h>
#include <os/mem/kmem.h>
#include <streams/message.h>
#include <tests/check.h>
#include <tests/fixtures/policy/relay.h>
#include <tests/kernel/threads.h>

namespace {

// Drives packet policy through actions of the "relay" module, each set up by a Relay that the test
// keeps on its stack. The pointer to it travels in the argument meant for a configuration list,
// and the tests read their counts of packets and destructions from it, so a Relay must outlive its
// action. An action is told the id of the one after it, so chains are made from the last link to
// the first. Destroying the first link takes along those that nothing else references.
int try_create(Relay& relay, const char* name, ipp_action_id_t* aid) {
  return ipp_action_create(ipp_mod_lookup("relay"), name, reinterpret_cast<nvlist**>(&relay), IppFlags::none, aid);
}

// A null name lets the framework make one up. If creation fails, the id returned is one that no
// action has.
ipp_action_id_t create(Relay& relay, const char* name = nullptr) {
  ipp_action_id_t aid = IPP_NO_ACTION;
  CHECK_EQ(try_create(relay, name, &aid), 0);
  return aid;
}

int destroy(ipp_action_id_t aid) { return ipp_action_destroy(aid, IPP_DESTROY_REF); }

// Processing clears the pointer when the packet was deferred or dropped, so only a packet that
// came back is freed here.
int send(ipp_action_id_t aid) {
  ipp_packet_t* packet;
  if (const int error = ipp_packet_alloc(&packet, "class", aid)) return error;
  const int result = ipp_packet_process(&packet);
  if (packet != nullptr) ipp_packet_free(packet);
  return result;
}

}  // namespace

TEST("a packet goes through each class's chain until it is handed back, deferred or dropped") {
  const struct {
    const char* name;
    ipp_action_id_t end;
    int result;
    uint32_t rounds;
    bool kept, freed;
  } rows[] = {
      {"continue", IPP_CONTINUE, 0, 12, true, false},
      {"defer", IPP_DEFER, 0, 1, false, false},
      {"drop", IPP_DROP, 0, 1, false, true},
      {"no choice", IPP_NO_ACTION, EPROTO, 1, true, false},
  };
  for (const auto& row : rows) {
    // Every other row runs with logging switched over, and four rows leave the setting as it was.
    ipp_packet_logging = !ipp_packet_logging;
    Relay last{row.end}, first{create(last)};
    const ipp_action_id_t aid = create(first);
    ipp_packet_t* packet;
    REQUIRE_EQ(ipp_packet_alloc(&packet, "first", aid), 0);
    // With the class given at allocation this makes twelve, so a chain that continues runs twelve
    // times, and one that ends otherwise runs once.
    for (int i = 1; i < 12; i++) CHECK_EQ(ipp_packet_add_class(packet, "more", aid), 0);
    bool freed = false;
    ipp_packet_set_data(packet, row.freed ? allocb(1) : nullptr);
    ipp_packet_set_private(packet, &freed, [](void* flag) { *static_cast<bool*>(flag) = true; });

    // A deferred packet clears `after` although it has not been freed; `packet` still reaches it
    // for the freeing below.
    ipp_packet_t* after = packet;
    CHECK_EQ(ipp_packet_process(&after), row.result, row.name);
    CHECK(first.packets == row.rounds && last.packets == row.rounds, row.name);
    CHECK((after != nullptr) == row.kept && freed == row.freed, row.name);
    if (!freed) ipp_packet_free(packet);
    CHECK(destroy(aid) == 0 && last.destructions == 1, row.name);
  }
}

TEST("a referenced action stays, and goes with the last that references it") {
  // head leads to middle and middle to tail; side leads to tail as well, and orphan to an id that
  // no action has.
  Relay tail{IPP_DROP}, middle{create(tail, "tail")}, head{create(middle)}, side{middle.next}, orphan{39};
  const ipp_action_id_t head_id = create(head, "head"), side_id = create(side);
  CHECK_EQ(try_create(side, "head", nullptr), EEXIST);
  CHECK(try_create(orphan, "orphan", nullptr) == ENOENT && ipp_action_lookup("orphan") == IPP_NO_ACTION);
  CHECK(ipp_action_lookup("head") == head_id && ipp_action_lookup("ipp.drop") == IPP_DROP);
  CHECK_EQ(destroy(head.next), EBUSY);
  CHECK_EQ(mod_remove_by_name("relay"), EBUSY);

  // A destruction that the module refuses must leave the action working, as the packet sent next
  // shows.
  head.destroy_error = EIO;
  CHECK(destroy(head_id) == EIO && send(head_id) == 0);
  head.destroy_error = 0;
  // Only head referenced middle, so they go together, while side still holds tail.
  CHECK(destroy(head_id) == 0 && middle.destructions == 1 && tail.destructions == 0);
  CHECK(destroy(side_id) == 0 && tail.destructions == 1);
  for (ipp_action_id_t aid : {head_id, 0, 40, 41, INT32_MAX, IPP_NO_ACTION}) CHECK_EQ(send(aid), ENOENT);
}

TEST("an action's name, module, report and statistics can be read") {
  Relay relay{IPP_DROP};
  const ipp_action_id_t aid = create(relay);
  char* name;
  REQUIRE_EQ(ipp_action_name(aid, &name), 0);
  // The ninth character is the last hexadecimal digit of the id: 26 would give A.
  CHECK(strncmp(name, "$000000", 7) == 0 && name[8] == "0123456789ABCDEF"[aid % 16]);
  string_free(name);

  ipp_mod_id_t mid;
  REQUIRE(ipp_action_mod(aid, &mid) == 0 && ipp_mod_name(mid, &name) == 0);
  CHECK_EQ(strcmp(name, "relay"), 0);
  string_free(name);
  CHECK_EQ(ipp_action_info(
               aid, [](nvlist*, void*) { return EIO; }, nullptr, IppFlags::none),
           EIO);

  // `counted` is the &relay handed to ipp_stat_create, so reading the statistic fetches the
  // relay's packet count of that moment.
  const auto update = [](ipp_stat_t* statistics, void* counted, IppStatAccess access) {
    return ipp_stat_named_op(statistics->ipps_data, &static_cast<Relay*>(counted)->packets, access);
  };
  ipp_stat_t* statistics;
  // The extra zeroed byte keeps the name terminated after IPP_NAME_SIZE letters, so it is refused
  // for its length alone.
  char overlong[IPP_NAME_SIZE + 1] = {};
  CHECK_EQ(
      ipp_stat_create(aid, static_cast<char*>(memset(overlong, 'x', IPP_NAME_SIZE)), 1, update, &relay, &statistics),
      EINVAL);
  REQUIRE_EQ(ipp_stat_create(aid, "counts", 1, update, &relay, &statistics), 0);
  CHECK_EQ(ipp_stat_named_init(statistics, "packets", IppStatType::uint32, statistics->ipps_data), 0);
  CHECK_EQ(ipp_stat_named_init(statistics, "more", IppStatType::uint32, nullptr), ENOSPC);
  ipp_stat_install(statistics);
  send(aid), send(aid);
  uint64_t value = 0;
  CHECK(kstat_read_named("relay", aid, "counts", "packets", &value) == 0 && value == 2);
  ipp_stat_destroy(statistics);
  CHECK_EQ(destroy(aid), 0);
}

TEST("of two destroyers one wins, while packets and changes on other processors see the action or nothing") {
  for (int round = 0; round < 40; round++) {
    Relay last{IPP_CONTINUE}, first{create(last)};
    const ipp_action_id_t aid = create(first);
    on_every_processor([&](int id) {
      // Processors 0 and 1 use the action until a call fails, which comes about because the others
      // destroy it. Those wait for a first packet, so that destruction meets an action in use.
      int result = 0;
      while (id < 2 && result == 0) result = id == 0 ? send(aid) : ipp_action_modify(aid, nullptr, IppFlags::none);
      while (id >= 2 && read_once(first.packets) == 0) compiler_barrier();
      if (id >= 2) result = destroy(aid);
      CHECK(result == 0 || result == ENOENT || result == EPROTO);
    });
    CHECK(first.destructions == 1 && last.destructions == 1);
  }
}

TEST("ids run out and come back, and the module goes when its actions have") {
  // All the actions share this Relay and lead to IPP_DROP, so none references another and they can
  // be destroyed in any order.
  Relay relay{IPP_DROP};
  int error = 0;
  while (error == 0) error = try_create(relay, nullptr, nullptr);
  CHECK_EQ(error, ENOMEM);

  ipp_action_id_t* actions;
  int count;
  REQUIRE_EQ(ipp_mod_list_actions(ipp_mod_lookup("relay"), &actions, &count), 0);
  CHECK(count > 0 && count < ipp_max_action);
  for (ipp_action_id_t aid : KmemBuffer<ipp_action_id_t>::adopt(actions, count)) CHECK_EQ(destroy(aid), 0);

  // ipp_mod_find does not load a module, so it can show that this one is gone; ipp_mod_lookup
  // below loads it again.
  CHECK(mod_remove_by_name("relay") == 0 && ipp_mod_find("relay") == IPP_NO_MOD);
  ipp_mod_id_t* mods;
  CHECK(ipp_list_mods(&mods, &count) == 0 && count == 0);
  CHECK(ipp_mod_lookup("absent") == IPP_NO_MOD && ipp_mod_lookup("relay") != IPP_NO_MOD);
}
