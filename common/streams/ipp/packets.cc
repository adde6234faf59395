// Packets, and their way through the actions of their classes.
//
// No lock is held while an action runs: the packet holds the action, and counts in ippa_packets, for which a
// destruction waits. A packet's class array and log stay with the cached record.
#include <kplt/time.h>
#include <streams/message.h>

#include <new>

#include "records.h"

int ipp_packet_classes = 5;
int ipp_packet_logging = 0;
int ipp_packet_log_entries = 64;

struct ipp_class {
  ipp_action_id_t ippc_aid;  // the next to run
  char ippc_name[IPP_NAME_SIZE];
};
using ipp_class_t = ipp_class;

struct ipp_log {
  ipp_action_id_t ippl_aid;
  timespec ippl_begin;
  timespec ippl_end;
  char ippl_name[IPP_NAME_SIZE];
};
using ipp_log_t = ipp_log;

struct ipp_packet {
  mblk_t* ippp_data;
  KmemBuffer<ipp_class_t> ippp_class_array;
  size_t ippp_class_rindex;  // the class being processed
  size_t ippp_class_windex;  // the number of classes
  KmemBuffer<ipp_log_t> ippp_log;
  size_t ippp_log_windex;
  void* ippp_private;
  void (*ippp_private_free)(void*);
};

namespace {

constexpr size_t PACKET_ALIGNMENT = 64;
constexpr int FEWEST_CLASSES = 2;

kmem_cache_t* ipp_packet_cache;

int construct_packet(void* object, void*, AllocFlags flags) {
  auto* packet = new (object) ipp_packet_t{};
  packet->ippp_class_array = KmemBuffer<ipp_class_t>(max(ipp_packet_classes, FEWEST_CLASSES), flags);
  return packet->ippp_class_array ? 0 : -1;
}

void destroy_packet(void* object, void*) { static_cast<ipp_packet_t*>(object)->~ipp_packet(); }

bool grow_classes(ipp_packet_t* packet) {
  KmemBuffer<ipp_class_t> larger{2 * packet->ippp_class_array.count(), AllocFlags::no_sleep};
  if (!larger) return false;
  memcpy(larger.get(), packet->ippp_class_array.get(), packet->ippp_class_array.bytes());
  packet->ippp_class_array = std::move(larger);
  return true;
}

// An action may add classes, and so move the array: this is asked anew after each has run.
ipp_class_t& current_class(ipp_packet_t* packet) { return packet->ippp_class_array[packet->ippp_class_rindex]; }

ipp_log_t* begin_log_entry(ipp_packet_t* packet) {
  if (packet->ippp_log_windex >= packet->ippp_log.count()) return nullptr;
  ipp_log_t* entry = &packet->ippp_log[packet->ippp_log_windex++];
  entry->ippl_aid = current_class(packet).ippc_aid;
  strcpy(entry->ippl_name, current_class(packet).ippc_name);
  gethrestime(&entry->ippl_begin);
  return entry;
}

int run_action(ipp_packet_t* packet, ipp_action_id_t aid) {
  const Held<ipp_action_t> action = hold_action(aid);
  if (!action) return ENOENT;
  ReadGuard guard{action->ippa_lock};
  if (action->ippa_state != IPP_ASTATE_AVAILABLE) return EPROTO;
  atomic_add_32(&action->ippa_packets, 1);
  guard.unlock();

  ipp_log_t* entry = begin_log_entry(packet);
  const int error = action->ippa_mod->ippm_ops->ippo_action_invoke(aid, packet);
  if (entry != nullptr) gethrestime(&entry->ippl_end);
  atomic_add_32(&action->ippa_packets, -1);
  return current_class(packet).ippc_aid == aid ? EPROTO : error;
}

}  // namespace

void init_packets() {
  ipp_packet_cache =
      kmem_cache_create("ipp_packet", sizeof(ipp_packet_t), PACKET_ALIGNMENT, construct_packet, destroy_packet);
}

int ipp_packet_alloc(ipp_packet_t** result, const char* class_name, ipp_action_id_t aid) {
  if (!is_valid_name(class_name)) return EINVAL;
  auto* packet = kmem_cache_new<ipp_packet_t>(ipp_packet_cache, AllocFlags::no_sleep);
  if (packet == nullptr) return ENOMEM;
  ipp_packet_add_class(packet, class_name, aid);

  packet->ippp_log_windex = 0;
  if (!ipp_packet_logging) {
    packet->ippp_log.reset();
  } else if (!packet->ippp_log) {
    packet->ippp_log = KmemBuffer<ipp_log_t>(max(ipp_packet_log_entries, 0), AllocFlags::no_sleep);
  }
  *result = packet;
  return 0;
}

void ipp_packet_free(ipp_packet_t* packet) {
  if (packet->ippp_private != nullptr && packet->ippp_private_free != nullptr) {
    packet->ippp_private_free(packet->ippp_private);
  }
  ipp_packet_set_private(packet, nullptr, nullptr);
  packet->ippp_data = nullptr;
  packet->ippp_class_rindex = packet->ippp_class_windex = 0;
  kmem_cache_free(ipp_packet_cache, packet);
}

int ipp_packet_add_class(ipp_packet_t* packet, const char* class_name, ipp_action_id_t aid) {
  if (!is_valid_name(class_name)) return EINVAL;
  if (packet->ippp_class_windex + 1 == packet->ippp_class_array.count() && !grow_classes(packet)) return ENOMEM;
  ipp_class_t& added = packet->ippp_class_array[packet->ippp_class_windex++];
  added.ippc_aid = aid;
  strcpy(added.ippc_name, class_name);
  return 0;
}

int ipp_packet_process(ipp_packet_t** packetp) {
  ipp_packet_t* packet = *packetp;
  while (packet->ippp_class_rindex < packet->ippp_class_windex) {
    switch (const ipp_action_id_t aid = current_class(packet).ippc_aid) {
      case IPP_CONTINUE: packet->ippp_class_rindex++; break;
      case IPP_DROP:
        freemsg(packet->ippp_data);
        ipp_packet_free(packet);
        [[fallthrough]];
      case IPP_DEFER: *packetp = nullptr; return 0;
      default:
        if (const int error = run_action(packet, aid)) return error;
    }
  }
  return 0;
}

int ipp_packet_next(ipp_packet_t* packet, ipp_action_id_t aid) {
  if (aid == IPP_NO_ACTION) return EINVAL;
  if (!is_reserved(aid) && !hold_action(aid)) return ENOENT;
  current_class(packet).ippc_aid = aid;
  return 0;
}

void ipp_packet_set_data(ipp_packet_t* packet, mblk_t* message) { packet->ippp_data = message; }
mblk_t* ipp_packet_get_data(ipp_packet_t* packet) { return packet->ippp_data; }

void ipp_packet_set_private(ipp_packet_t* packet, void* data, void (*free)(void*)) {
  packet->ippp_private = data;
  packet->ippp_private_free = free;
}

void* ipp_packet_get_private(ipp_packet_t* packet) { return packet->ippp_private; }
