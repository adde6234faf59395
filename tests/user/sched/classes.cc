// Process sets, scheduling classes and their parameters.
#include <user/lib/lwp.h>
#include <user/lib/system.h>

#include "support.h"

namespace {

using enum idtype_t;
using enum idop_t;
using enum PriocntlCommand;

// P_MYID is resolved when a call is made, so inside as_user this constant means the child that
// runs the body, not the test process.
constexpr procset_t MYSELF = procset_of(pid, P_MYID);

// The name must fit pc_clname with its terminator, since strcpy is given no limit. Callers that
// pass no result do not learn of a failure here; they see it in whatever the returned id is used
// for next.
pcinfo_t class_named(const char* name, int* result = nullptr) {
  pcinfo_t info{};
  strcpy(info.pc_clname, name);
  const int answer = priocntl(MYSELF, get_class_id, &info);
  if (result != nullptr) *result = answer;
  return info;
}

// The level travels as the first word of the class's own parameters, which is why a test can set 4
// and read pc_clparms[0] back as 4. The raw answer is returned so that callers can expect an error
// as well as 0.
int set_fixed(const procset_t& set, int level) {
  const pcparms_t parms{class_named("RT").pc_cid, {level}};
  return priocntl(set, set_parameters, &parms);
}

int set_timeshare(const procset_t& set, timeshare_parms wanted) {
  pcparms_t parms{class_named("TS").pc_cid};
  // pc_clparms is an untyped area whose layout depends on the class, so the structure is copied in
  // as bytes. timeshare_of does the reverse.
  memcpy(parms.pc_clparms, &wanted, sizeof wanted);
  return priocntl(set, set_parameters, &parms);
}

// ANY_CLASS accepts a thread of whatever class, but the set must then come down to one member: two
// sleepers of the same user give -EINVAL. Success is the id of the process that answered, hence a
// check for more than 0 and not for 0.
pcparms_t parameters_of(const procset_t& set) {
  pcparms_t parms{ANY_CLASS};
  CHECK_GT(priocntl(set, get_parameters, &parms), 0);
  return parms;
}

// The bytes are read as time-sharing parameters without a look at pc_cid, so the result means
// something only while the member is in TS. For a thread in RT, use parameters_of.
timeshare_parms timeshare_of(const procset_t& set) {
  const pcparms_t parms = parameters_of(set);
  timeshare_parms settings;
  memcpy(&settings, parms.pc_clparms, sizeof settings);
  return settings;
}

int priority_of(pid_t process) { return timeshare_of(procset_of(pid, process)).priority; }

}  // namespace

TEST("classes are found by name and by id, and what is no class is refused") {
  const pcinfo_t timeshare = class_named("TS");
  // Only the id is filled in, so the name compared below must have come from the call.
  pcinfo_t by_id{timeshare.pc_cid};
  CHECK_GE(priocntl(MYSELF, get_class_info, &by_id), 2);
  CHECK_TEXT(by_id.pc_clname, "TS");
  // With id 0 the range is not that of one class: its top is 99, where TS alone ends at 59. The
  // same id 0 is refused further down by set_parameters and administer.
  pcpri_t range{0};
  CHECK_EQ(priocntl(MYSELF, get_priority_range, &range), 0);
  CHECK_EQ(range.pc_clpmax, 99);
  pcpri_t timeshare_range{timeshare.pc_cid};
  CHECK_EQ(priocntl(MYSELF, get_priority_range, &timeshare_range), 0);
  CHECK(timeshare_range.pc_clpmin == 0 && timeshare_range.pc_clpmax == 59);

  // The class has no tables to administer: only the super-user learns so.
  const pcadmin_t administration{timeshare.pc_cid};
  CHECK_EQ(priocntl(MYSELF, administer, &administration), -ENOSYS);
  as_user(100, [&] { CHECK_EQ(priocntl(MYSELF, administer, &administration), -EPERM); });

  // More names than the table has slots: a failure must give its slot back.
  for (int round = 0; round < 12; round++) {
    char unknown[CLASS_NAME_SIZE];
    snprintf(unknown, sizeof unknown, "NONE%d", round);
    // Classes are modules under sched/, as the modload in the next test shows, so a name with a
    // path in it must not lead elsewhere. The cast keeps the list to one element type; without it
    // the array would decay to char* beside the literals' const char*, and the list would not
    // compile.
    for (const char* name : {"SYS", "", "HOLLOW", "../drv/null", static_cast<const char*>(unknown)}) {
      int result;
      class_named(name, &result);
      CHECK_EQ(result, -EINVAL, name);
    }
  }
  for (const id_t cid : {-2, 0, 5, 10, INT32_MAX}) {
    const pcparms_t parms{cid};
    const pcadmin_t request{cid};
    CHECK_EQ(priocntl(MYSELF, set_parameters, &parms), -EINVAL);
    CHECK_EQ(priocntl(MYSELF, administer, &request), -EINVAL);
  }
  // The system call is made directly because the wrapper has no parameter for the first argument.
  // The refusal has to come before the null pointer is followed, or the answer would be -EFAULT.
  CHECK_EQ(syscall(SYS_priocntl, 2, &MYSELF, get_class_id, nullptr), -EINVAL);
  CHECK_EQ(priocntl(MYSELF, get_parameters, reinterpret_cast<void*>(4)), -EFAULT);
}

TEST("an unloaded class comes back by its id") {
  const id_t cid = class_named("RT").pc_cid;
  for (int round = 0; round < 12; round++) {
    // modload is called for the module's id, which modunload needs. If the unloading failed, the
    // query below would find the class still present and prove nothing, so the test stops here.
    REQUIRE_EQ(modunload(modload("sched/RT")), 0);
    pcpri_t range{cid};
    CHECK_EQ(priocntl(MYSELF, get_priority_range, &range), 0);
  }
}

TEST("each set operation selects its members, and only those") {
  // Users 100, 100 and 200 give bits 0, 1 and 2 of members. For "difference", user 100 selects
  // children 0 and 1, and taking child 0 away leaves 0b010. For "exclusive", the three children of
  // this process against those of user 100 leave 0b100.
  const pid_t child[] = {sleeper(100), sleeper(100), sleeper(200)};
  const struct {
    const char* name;
    procset_t set;
    int members;  // a bit for each child
  } rows[] = {
      {"one user", procset_of(uid, 100), 0b011},
      {"difference", {difference, uid, 100, pid, child[0]}, 0b010},
      {"intersection", {intersection, ppid, getpid(), uid, 200}, 0b100},
      {"union", {either, pid, child[0], uid, 200}, 0b101},
      {"exclusive", {exclusive, ppid, getpid(), uid, 100}, 0b100},
      {"nobody", {intersection, uid, 100, uid, 200}, 0},
  };
  for (const auto& row : rows) {
    CHECK_EQ(set_timeshare(row.set, {0, -7}), row.members != 0 ? 0 : -ESRCH, row.name);
    for (int n = 0; n < 3; n++) CHECK_EQ(priority_of(child[n]), row.members >> n & 1 ? -7 : 0, row.name);
    // Puts the three children back to 0 through their common parent, so that a -7 seen in the next
    // row was set by that row.
    set_timeshare(procset_of(ppid, getpid()), {0, 0});
  }
  // Both operands are valid and select everything, so the unknown operation is the one thing that
  // can be refused.
  CHECK_EQ(set_timeshare({idop_t{4}, all, 0, all, 0}, {0, 0}), -EINVAL);

  // Of several, the one with the highest priority answers; without a class, there must be just one.
  set_timeshare(procset_of(pid, child[0]), {0, -60});
  pcparms_t parms{class_named("TS").pc_cid};
  CHECK_EQ(priocntl(procset_of(uid, 100), get_parameters, &parms), child[1]);
  parms.pc_cid = ANY_CLASS;
  CHECK_EQ(priocntl(procset_of(uid, 100), get_parameters, &parms), -EINVAL);

  // The call fails as a whole because of user 200's child, and yet child[1], which the caller may
  // change, has moved to -3. An error does not mean that nothing was done.
  as_user(100, [&] { CHECK_EQ(set_timeshare({either, uid, 100, uid, 200}, {-3, -3}), -EPERM); });
  CHECK_EQ(priority_of(child[1]), -3);
  CHECK_EQ(priority_of(child[2]), 0);
  end_children({child[0], child[1], child[2]});
}

TEST("init is changed only when it is the whole set") {
  const pid_t child = sleeper(0);
  // Init is passed over without an error: the result is 0 and the child alone moves to -1.
  CHECK_EQ(set_timeshare({either, pid, 1, pid, child}, {0, -1}), 0);
  CHECK_EQ(priority_of(1), 0);
  CHECK_EQ(priority_of(child), -1);
  CHECK_EQ(set_timeshare(procset_of(pid, 1), {0, -2}), 0);
  CHECK_EQ(priority_of(1), -2);
  // Init outlives this test, so its priority has to be put back.
  set_timeshare(procset_of(pid, 1), {0, 0});
  end_children({child});
}

TEST("sets that name LWPs reach single LWPs") {
  as_user(0, [] {
    const id_t other = start_lwp([](void*) { syscall(SYS_pause); });
    // Taking the calling LWP away from its own process leaves just the other one, which is why -9
    // shows up there and not here.
    CHECK_EQ(set_timeshare({difference, pid, P_MYID, lwpid, P_MYID}, {0, -9}), 0);
    CHECK_EQ(timeshare_of(procset_of(lwpid, other)).priority, -9);
    CHECK_EQ(timeshare_of(procset_of(lwpid, P_MYID)).priority, 0);
    CHECK_EQ(set_timeshare(procset_of(lwpid, other + 1), {0, 0}), -ESRCH);
    pcnice_t nice{0, NiceOperation::get};
    CHECK_EQ(priocntl(procset_of(lwpid, other), PriocntlCommand::nice, &nice), 0);
    // The nice value has the opposite sign and a third of the size: priority -9 reads as 3.
    CHECK_EQ(nice.pc_val, 3);

    pcparms_t parms{class_named("TS").pc_cid};
    CHECK_EQ(priocntl({either, pid, getpid(), lwpid, other}, get_parameters, &parms), getpid());
  });
}

TEST("a thread changes class, is inherited in it, and stays where it was if the change fails") {
  const id_t fixed = class_named("RT").pc_cid;
  const pid_t child = sleeper(100);
  const procset_t it = procset_of(pid, child);
  CHECK_EQ(set_fixed(it, 9), -ERANGE);
  CHECK_EQ(parameters_of(it).pc_cid, class_named("TS").pc_cid);
  // The count of records in RT must be back at 0: a record taken for the refused level 9 may not
  // stay behind.
  CHECK_EQ(class_named("RT").pc_clinfo[0], 0, "records allocated");

  CHECK_EQ(set_fixed(it, 4), 0);
  // Selects by class instead of by process. parameters_of needs a single member, so this relies on
  // the child being the only thread in RT.
  CHECK_EQ(parameters_of(procset_of(cid, fixed)).pc_clparms[0], 4);
  char name[CLASS_NAME_SIZE] = "";
  const pc_vaparms_t ask_name{1, {{KEY_CLASS_NAME, syscall_word(&name[0])}}};
  CHECK_EQ(priocntl(it, get_keyed_parameters, nullptr, &ask_name), child);
  CHECK_TEXT(name, "RT");

  const pcnice_t nicer{5, NiceOperation::set};
  CHECK_EQ(priocntl(it, PriocntlCommand::nice, &nicer), 0, "is left alone");
  // Keyed values travel as 64-bit words, so -4 is widened here. Naming TS in the call below also
  // takes the thread out of RT, after which priority_of is meaningful again.
  const pc_vaparms_t keys{1, {{KEY_TIMESHARE_PRIORITY, uint64_t(-4)}}};
  CHECK_EQ(priocntl(it, set_keyed_parameters, "TS", &keys), 0);
  CHECK_EQ(priority_of(child), -4);
  // Both start at values other than the expected -4 and 0, so a key that was not answered would
  // show.
  pri_t priority = 0, limit = -100;
  const pc_vaparms_t ask_both{
      2, {{KEY_TIMESHARE_PRIORITY, syscall_word(&priority)}, {KEY_TIMESHARE_LIMIT, syscall_word(&limit)}}};
  CHECK_EQ(priocntl(it, get_keyed_parameters, "TS", &ask_both), child);
  CHECK(priority == -4 && limit == 0);
  CHECK_EQ(class_named("RT").pc_clinfo[0], 0, "records allocated");
  end_children({child});

  as_user(0, [=] {
    // Done in a child, so that the test process keeps its own class. The nested as_user forks from
    // a thread already in RT and must find itself there.
    set_fixed(MYSELF, 2);
    as_user(0, [=] { CHECK_EQ(parameters_of(MYSELF).pc_cid, fixed); });
  });
}

TEST("nice is clamped, and only the super-user may lower it") {
  as_user(100, [] {
    CHECK_EQ(syscall(SYS_nice, 5), 5);
    CHECK_EQ(syscall(SYS_nice, -1), -EPERM);
    // Nice 5 has lowered the priority below 0, so asking for 0 is a rise, which needs privilege.
    CHECK_EQ(set_timeshare(MYSELF, {0, 0}), -EPERM);
    // The present 5 plus INT32_MAX does not fit an int, so the sum must be limited without
    // overflowing.
    CHECK_EQ(syscall(SYS_nice, INT32_MAX), NICE_RANGE - 1);
    CHECK_EQ(set_timeshare(MYSELF, {-60, -60}), 0);
    CHECK_EQ(syscall(SYS_nice, 1), NICE_RANGE - 1, "from the lowest priority");
  });

  const pid_t child[] = {sleeper(100), sleeper(100)};
  for (int n = 0; n < 2; n++) {
    const pcnice_t request{n == 0 ? 7 : INT32_MIN, NiceOperation::set};
    CHECK_EQ(priocntl(procset_of(pid, child[n]), PriocntlCommand::nice, &request), 0);
  }
  pcnice_t least{0, NiceOperation::get};
  // Asked of several processes, the call answers with the lowest nice value: child 0 has 7, and
  // child 1's INT32_MIN was clamped to -NICE_RANGE.
  CHECK_EQ(priocntl(procset_of(uid, 100), PriocntlCommand::nice, &least), 0);
  CHECK_EQ(least.pc_val, -NICE_RANGE);
  end_children({child[0], child[1]});
}

TEST("a fixed-priority thread keeps its processor; time-sharing ones take turns") {
  struct Counters {
    uint32_t laps[3];
  };
  volatile Counters* shared = shared_with_children<Counters>();
  pid_t child[3];
  for (int n = 0; n < 3; n++) {
    child[n] = spawn([=] {
      processor_bind(pid, P_MYID, 3);
      // Locked in memory, as a program that must keep its processor would be. The page daemon's scans, the first few
      // even with memory to spare, make a thread that touches a page being scanned fault, and wait while others run.
      if (memcntl(nullptr, 0, MC_LOCKAS, LockScope::current) != 0) return;  // and is found to have exited
      for (;;) shared->laps[n] = shared->laps[n] + 1;
    });
  }
  // The children compete for processor 3. The parent stays on 0, so that its polling takes no time
  // from them.
  processor_bind(pid, P_MYID, 0);
  const auto advances = [=](int n) {
    const uint32_t before = shared->laps[n];
    return eventually([=] { return shared->laps[n] != before; });
  };
  for (const int n : {0, 1, 2, 0}) CHECK(advances(n));

  // Level 0, the lowest fixed one, must already be enough to shut out the two time-sharing
  // children.
  CHECK_EQ(set_fixed(procset_of(pid, child[0]), 0), 0);
  CHECK(advances(0));
  // Gives a switch still under way time to finish before the others' laps are sampled, since the
  // check below allows not a single further lap.
  sleep_ms(20);
  CHECK(advances(0));
  const uint32_t others = shared->laps[1] + shared->laps[2];
  sleep_ms(1500);  // long enough for a starving thread to be promoted
  CHECK_EQ(shared->laps[1] + shared->laps[2], others);
  end_children({child[0], child[1], child[2]});
  processor_bind(pid, P_MYID, BIND_NONE);
}

TEST("unbound fixed-priority threads spread over the processors, the highest first") {
  struct Counters {
    uint32_t laps[PROCESSORS];
  };
  volatile Counters* shared = shared_with_children<Counters>();
  as_user(0, [=] {
    // The parent stands above the children's level 1 so that it can always get a processor to
    // watch from. They inherit 5 and lower themselves, which leaves three spinning threads for the
    // three other processors.
    set_fixed(MYSELF, 5);
    pid_t child[PROCESSORS - 1];
    for (int n = 0; n < PROCESSORS - 1; n++) {
      child[n] = spawn([=] {
        set_fixed(MYSELF, 1);
        for (;;) shared->laps[n] = shared->laps[n] + 1;
      });
    }
    // They never give way to each other, so each runs only if it has a processor to itself.
    for (int round = 0; round < 20; round++) {
      for (int n = 0; n < PROCESSORS - 1; n++) {
        const uint32_t before = shared->laps[n];
        CHECK(eventually([=] { return shared->laps[n] != before; }));
      }
    }
    end_children({child[0], child[1], child[2]});
  });
}
