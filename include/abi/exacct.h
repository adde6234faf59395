// The format of extended-accounting files: a sequence of objects, each an item with one value or a group of objects.
// All integers are big-endian.
//
//   item of a fixed size:     tag (4), value, back-skip (4)
//   item of a variable size:  tag (4), value's length + 4 (8), value, back-skip (4)
//   group:                    tag (4), size (8), count (4), 20 (4), members, back-skip (4)
//
// A group's size counts from its count to the end of its last member. A back-skip is the length of the whole object
// that it ends, so that a file can be read backwards; the file header's is 0.
#pragma once

#include <abi/types.h>

// A tag: type (4 bits), catalog (4 bits), id (24 bits).
using ea_catalog_t = uint32_t;
constexpr ea_catalog_t EA_TYPE_MASK = 0xf0000000;
constexpr ea_catalog_t EA_CATALOG_MASK = 0x0f000000;
constexpr ea_catalog_t EA_ID_MASK = 0x00ffffff;

enum class EaType : uint32_t {
  uint8 = 0x10000000,
  uint16 = 0x20000000,
  uint32 = 0x30000000,
  uint64 = 0x40000000,
  real = 0x50000000,
  string = 0x60000000,  // with its terminator
  raw = 0x70000000,
  packed = 0x80000000,  // an object, already packed
  group = 0xf0000000,
};

enum class EaId : uint32_t {
  version = 0x1,
  file_type,
  creator,
  host_name,

  header_record = 0xff,
  proc_record = 0x100,
  task_record = 0x101,
  proc_tag_record = 0x103,
  task_tag_record = 0x104,
  proc_partial_record = 0x106,
  task_partial_record,
  task_interval_record,
  flow_record,

  proc_pid = 0x1000,
  proc_uid,
  proc_gid,
  proc_task,
  proc_project,
  proc_host_name,
  proc_command,
  proc_start_sec,
  proc_start_nsec,
  proc_finish_sec,
  proc_finish_nsec,
  proc_user_sec,
  proc_user_nsec,
  proc_system_sec,
  proc_system_nsec,
  proc_tty_major,
  proc_tty_minor,
  proc_major_faults,
  proc_minor_faults,
  proc_messages_received,
  proc_messages_sent,
  proc_blocks_in,
  proc_blocks_out,
  proc_characters,
  proc_voluntary_switches,
  proc_involuntary_switches,
  proc_signals,
  proc_swaps,
  proc_system_calls,
  proc_flags,
  proc_tag,
  proc_ancestor,
  proc_wait_status,

  task_id = 0x2000,
  task_project,
  task_host_name,
  task_start_sec,
  task_start_nsec,
  task_finish_sec,
  task_finish_nsec,
  task_user_sec,
  task_user_nsec,
  task_system_sec,
  task_system_nsec,
  task_major_faults,
  task_minor_faults,
  task_messages_received,
  task_messages_sent,
  task_blocks_in,
  task_blocks_out,
  task_characters,
  task_voluntary_switches,
  task_involuntary_switches,
  task_signals,
  task_swaps,
  task_system_calls,
  task_tag,
  task_ancestor,

  flow_source_v4 = 0x3000,
  flow_destination_v4,
  flow_source_v6,
  flow_destination_v6,
  flow_source_port,
  flow_destination_port,
  flow_protocol,
  flow_service_field,
  flow_bytes,
  flow_packets,
  flow_created,
  flow_last_seen,
  flow_project,
  flow_uid,
  flow_action,
};
static_assert(static_cast<uint32_t>(EaId::proc_wait_status) == 0x1020 &&
              static_cast<uint32_t>(EaId::task_ancestor) == 0x2018 &&
              static_cast<uint32_t>(EaId::flow_action) == 0x300e);

constexpr ea_catalog_t ea_tag(EaType type, EaId id) { return static_cast<uint32_t>(type) | static_cast<uint32_t>(id); }
constexpr EaType ea_type_of(ea_catalog_t tag) { return static_cast<EaType>(tag & EA_TYPE_MASK); }

constexpr uint32_t EA_FORMAT_VERSION = 1;
constexpr uint32_t EA_GROUP_HEADER_SIZE = 20;
