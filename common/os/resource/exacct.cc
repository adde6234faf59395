// Accounting records: which items each kind has, and appending them to the accounting files.
#include <fs/vnode.h>
#include <kplt/dispatch.h>
#include <kplt/identity.h>
#include <os/defer/taskq.h>
#include <os/guards.h>
#include <os/proc/cred.h>
#include <os/proc/proc.h>
#include <os/resource/exacct.h>
#include <os/resource/exacct_object.h>
#include <os/resource/task.h>

// Turns the usage of processes, tasks and flows into packed records, and appends those to the
// accounting files. An assemble function copies the mask of its kind of accounting, builds a
// Record with one or more items for each bit set, packs it and hands the bytes to a callback. The
// commit functions pass callbacks that end in exacct_vn_write, while tags and headers go there
// without a mask. exacct_init must come first, since a Record takes its objects from the cache
// made there. The ac_lock of each ac_info_t guards its state, mask and vnode, and makes appends to
// its file take turns.
ac_info_t* ac_proc;
ac_info_t* ac_task;
ac_info_t* ac_flow;
taskq_t* exacct_queue;

namespace {

using enum EaId;

// A group of items under construction. An item's type follows from its value's.
class Record : Immovable {
 public:
  // The record owns its whole tree: values are copied in as they are added, and the destructor
  // frees them with the objects. What a caller passes to add need not outlive the call.
  explicit Record(EaId id) : group_{exacct_object_alloc()} { ea_set_group(group_, ea_tag(EaType::group, id)); }
  ~Record() { ea_free_object(group_, EaValues::owned); }

  // The overload, and so the type written in the file, is chosen by the type of the field passed.
  // Changing the width of a usage field therefore changes the format of the records.
  void add(EaId id, uint8_t value) { add(EaType::uint8, id, &value); }
  void add(EaId id, uint16_t value) { add(EaType::uint16, id, &value); }
  void add(EaId id, uint32_t value) { add(EaType::uint32, id, &value); }
  // Keeps the bits and drops the sign: -1 would be read back as 4294967295.
  void add(EaId id, int32_t value) { add(EaType::uint32, id, &value); }
  void add(EaId id, uint64_t value) { add(EaType::uint64, id, &value); }
  void add(EaId id, const char* text) { add(EaType::string, id, text); }

  // The size counts for raw and packed values alone; numbers have the size of their type, and
  // strings are measured.
  void add(EaType type, EaId id, const void* value, size_t size = 0) {
    ea_object_t* item = exacct_object_alloc();
    ea_set_item(item, ea_tag(type, id), value, size);
    ea_attach_to_group(group_, item);
  }

  // Empty for want of memory.
  KmemBuffer<char> pack(AllocFlags flags = AllocFlags::sleep) const {
    // Packs twice: without a buffer to learn the size, then into a buffer of exactly that size. If
    // no_sleep got no memory, the second pass has nowhere to store and merely counts, and the
    // caller sees an empty buffer.
    KmemBuffer<char> bytes{ea_pack_object(group_, nullptr, 0), flags};
    ea_pack_object(group_, bytes.get(), bytes.count());
    return bytes;
  }

 private:
  ea_object_t* group_;
};

// One bit of the mask may stand for several items, as cpu_time does for four. The usage must have
// been calculated with a mask that has this item's bit, or the fields read here may not have been
// filled.
void exacct_attach_proc_item(Record& record, ProcItem item, const proc_usage_t& usage) {
  switch (item) {
    case ProcItem::pid: return record.add(proc_pid, usage.pu_pid);
    case ProcItem::uid: return record.add(proc_uid, usage.pu_ruid);
    case ProcItem::gid: return record.add(proc_gid, usage.pu_rgid);
    case ProcItem::project: return record.add(proc_project, usage.pu_projid);
    case ProcItem::task: return record.add(proc_task, usage.pu_taskid);
    case ProcItem::cpu_time:
      record.add(proc_user_sec, usage.pu_utimesec);
      record.add(proc_user_nsec, usage.pu_utimensec);
      record.add(proc_system_sec, usage.pu_stimesec);
      return record.add(proc_system_nsec, usage.pu_stimensec);
    case ProcItem::times:
      record.add(proc_start_sec, usage.pu_startsec);
      record.add(proc_start_nsec, usage.pu_startnsec);
      record.add(proc_finish_sec, usage.pu_finishsec);
      return record.add(proc_finish_nsec, usage.pu_finishnsec);
    case ProcItem::command: return record.add(proc_command, usage.pu_command);
    case ProcItem::tty: record.add(proc_tty_major, usage.pu_major); return record.add(proc_tty_minor, usage.pu_minor);
    case ProcItem::host_name: return record.add(proc_host_name, utsname.nodename);
    case ProcItem::counters:
      record.add(proc_major_faults, usage.pu_majflt);
      record.add(proc_minor_faults, usage.pu_minflt);
      record.add(proc_messages_sent, usage.pu_sndmsg);
      record.add(proc_messages_received, usage.pu_rcvmsg);
      record.add(proc_blocks_in, usage.pu_iblk);
      record.add(proc_blocks_out, usage.pu_oblk);
      record.add(proc_characters, usage.pu_ioch);
      record.add(proc_voluntary_switches, usage.pu_vcsw);
      record.add(proc_involuntary_switches, usage.pu_icsw);
      record.add(proc_signals, usage.pu_nsig);
      record.add(proc_swaps, usage.pu_nswp);
      return record.add(proc_system_calls, usage.pu_nscl);
    case ProcItem::flags: return record.add(proc_flags, usage.pu_acflag);
    case ProcItem::ancestor: return record.add(proc_ancestor, usage.pu_ancpid);
    case ProcItem::wait_status: return record.add(proc_wait_status, usage.pu_wstat);
  }
}

// The ids of the task and its project come from the task itself, the other figures from the usage
// calculated for it.
void exacct_attach_task_item(Record& record, TaskItem item, const task_t& tk, const task_usage_t& usage) {
  switch (item) {
    case TaskItem::id: return record.add(task_id, tk.tk_tkid);
    case TaskItem::project: return record.add(task_project, tk.tk_proj->kpj_id);
    case TaskItem::cpu_time:
      record.add(task_user_sec, usage.tu_utimesec);
      record.add(task_user_nsec, usage.tu_utimensec);
      record.add(task_system_sec, usage.tu_stimesec);
      return record.add(task_system_nsec, usage.tu_stimensec);
    case TaskItem::times:
      record.add(task_start_sec, usage.tu_startsec);
      record.add(task_start_nsec, usage.tu_startnsec);
      record.add(task_finish_sec, usage.tu_finishsec);
      return record.add(task_finish_nsec, usage.tu_finishnsec);
    case TaskItem::host_name: return record.add(task_host_name, utsname.nodename);
    case TaskItem::counters:
      record.add(task_major_faults, usage.tu_majflt);
      record.add(task_minor_faults, usage.tu_minflt);
      record.add(task_messages_sent, usage.tu_sndmsg);
      record.add(task_messages_received, usage.tu_rcvmsg);
      record.add(task_blocks_in, usage.tu_iblk);
      record.add(task_blocks_out, usage.tu_oblk);
      record.add(task_characters, usage.tu_ioch);
      record.add(task_voluntary_switches, usage.tu_vcsw);
      record.add(task_involuntary_switches, usage.tu_icsw);
      record.add(task_signals, usage.tu_nsig);
      record.add(task_swaps, usage.tu_nswp);
      return record.add(task_system_calls, usage.tu_nscl);
    case TaskItem::ancestor: return record.add(task_ancestor, usage.tu_anctaskid);
  }
}

void exacct_attach_flow_item(Record& record, FlowItem item, const flow_usage_t& flow) {
  // An IPv4 address is the last of the four words and goes in as a plain number; an IPv6 address
  // goes in as all 16 bytes. The words are taken by reference to the array, since sizeof would
  // give the size of a pointer if they were passed as one.
  const auto add_address = [&](EaId v4, EaId v6, const uint32_t(&words)[4]) {
    flow.fu_isv4 ? record.add(v4, words[3]) : record.add(EaType::packed, v6, words, sizeof(words));
  };
  // A negative id means that none is known, and the item is left out. Added anyway, it would look
  // like a very large id.
  const auto add_if_known = [&](EaId id, int32_t value) {
    if (value >= 0) record.add(id, value);
  };
  switch (item) {
    case FlowItem::source: return add_address(flow_source_v4, flow_source_v6, flow.fu_saddr);
    case FlowItem::destination: return add_address(flow_destination_v4, flow_destination_v6, flow.fu_daddr);
    case FlowItem::source_port: return record.add(flow_source_port, flow.fu_sport);
    case FlowItem::destination_port: return record.add(flow_destination_port, flow.fu_dport);
    case FlowItem::protocol: return record.add(flow_protocol, flow.fu_protocol);
    case FlowItem::service_field: return record.add(flow_service_field, flow.fu_dsfield);
    case FlowItem::created: return record.add(flow_created, flow.fu_ctime);
    case FlowItem::last_seen: return record.add(flow_last_seen, flow.fu_lseen);
    case FlowItem::bytes: return record.add(flow_bytes, flow.fu_nbytes);
    case FlowItem::packets: return record.add(flow_packets, flow.fu_npackets);
    case FlowItem::project: return add_if_known(flow_project, flow.fu_projid);
    case FlowItem::uid: return add_if_known(flow_uid, flow.fu_uid);
    case FlowItem::action: return record.add(flow_action, flow.fu_aname);
  }
}

// Copies the mask of an accounting that is on.
bool is_active(ac_info_t* info, uint32_t& mask) {
  // A kind of accounting without a descriptor counts as off, and the mask is then not set at all.
  // Callers may use the mask only after a result of true.
  if (info == nullptr) return false;
  MutexGuard guard{info->ac_lock};
  // The caller works from this copy, so that the usage it calculates and the items it attaches
  // agree, even if the mask is changed meanwhile.
  mask = info->ac_mask;
  return info->ac_state == AccountingState::on;
}

// A cheap test made before a tag is built. The vnode is read here without the lock, so the answer
// may be out of date at once; exacct_vn_write looks again with the lock held, and writes nothing
// if the file has gone.
bool is_writing(ac_info_t* info) {
  uint32_t mask;
  return is_active(info, mask) && read_once(info->ac_vnode) != nullptr;
}

// Where an assembled record goes. The buffer and its size are passed to the callback untouched, so
// they may be null and 0 for a callback that ignores them.
struct Destination {
  exacct_callback_t callback;
  void* buffer;
  size_t buffer_size;
  size_t* actual;
};

// The loop for all three kinds of record. Items are numbered from 1 up to Item::last, and appear
// in the record in that order. A new item must not be numbered above last, or it will never be
// written.
template <typename Item, typename... Sources>
int assemble(EaId id, void (*attach_item)(Record&, Item, const Sources&...), uint32_t mask, const Destination& to,
             AllocFlags flags, const Sources&... sources) {
  Record record{id};
  bool selected = false;
  for (int number = 1; number <= raw(Item::last); number++) {
    if ((mask & exacct_item_bit(Item{number})) == 0) continue;
    attach_item(record, Item{number}, sources...);
    selected = true;
  }
  // With nothing selected the callback is not called, and `actual` keeps whatever it held.
  if (!selected) return 0;
  const KmemBuffer<char> bytes = record.pack(flags);
  // An empty buffer means that a no_sleep allocation failed. The record is then lost, and the
  // callback does not hear of it.
  return bytes ? to.callback(to.buffer, to.buffer_size, bytes.get(), bytes.count(), to.actual) : ENOMEM;
}

// Takes the address of the descriptor variable, because its value is not a constant: the variable
// is read at each call.
template <ac_info_t** Descriptor>
int write_to_file(void*, size_t, void* record, size_t size, size_t* actual) {
  const int error = exacct_vn_write(*Descriptor, record, size);
  if (actual != nullptr) *actual = error == 0 ? size : 0;
  return error;
}

constexpr exacct_callback_t exacct_commit_proc_callback = write_to_file<&ac_proc>;
constexpr exacct_callback_t exacct_commit_task_callback = write_to_file<&ac_task>;
constexpr exacct_callback_t exacct_commit_flow_callback = write_to_file<&ac_flow>;

// The items that both kinds of tag share. The tag's own data comes first, marked as packed if it
// is itself a packed object and as raw otherwise.
void begin_tag(Record& record, EaId id, const void* data, size_t size, TagKind kind, taskid_t tagged_task) {
  record.add(kind == TagKind::packed ? EaType::packed : EaType::raw, id, data, size);
  record.add(task_host_name, utsname.nodename);
  record.add(task_id, tagged_task);
}

// Packs before exacct_vn_write takes ac_lock, so that no one waits for the lock while this waits
// for memory.
int append(ac_info_t* info, const Record& record) {
  const KmemBuffer<char> bytes = record.pack();
  return exacct_vn_write(info, bytes.get(), bytes.count());
}

}  // namespace

void exacct_init() {
  exacct_queue = taskq_create("exacct_queue", 2, minclsyspri, 4, 16, TaskqFlags::prepopulate);
  // Defined with the code for the objects, but created here. No record can be built before this,
  // not even a file's header.
  exacct_object_cache = kmem_cache_create("exacct_object_cache", sizeof(ea_object_t), 0);
}

// The buffer returned belongs to the caller, who can give it up to exacct_write_header.
void* exacct_create_header(size_t* size) {
  Record record{header_record};
  record.add(version, EA_FORMAT_VERSION);
  record.add(creator, "Kivra");
  record.add(file_type, "exacct");
  record.add(host_name, utsname.nodename);
  KmemBuffer<char> bytes = record.pack();
  // The last four bytes of a packed group are its back-skip, the distance back to its start. The
  // header is the first thing in a file, so nothing lies before it to go on to.
  memset(bytes.end() - sizeof(uint32_t), 0, sizeof(uint32_t));  // a reader going backwards stops here
  *size = bytes.count();
  return bytes.release();
}

// Takes over the header, which must come from kmem with exactly this size, and frees it whether or
// not the write succeeds.
int exacct_write_header(ac_info_t* info, void* header, size_t size) {
  const auto bytes = KmemBuffer<char>::adopt(static_cast<char*>(header), size);
  return exacct_vn_write(info, bytes.get(), size);
}

// Having no descriptor or no open file is no error: the record is dropped and the result is 0.
int exacct_vn_write(ac_info_t* info, void* record, size_t size) {
  if (info == nullptr) return 0;
  // Held until the end, so that no other record can be appended here between reading the size and
  // cutting the file back to it.
  MutexGuard guard{info->ac_lock};
  vnode_t* vp = info->ac_vnode;
  if (vp == nullptr) return 0;

  vattr_t before{.va_mask = AttrMask::size};
  // Without the old size a failed write could not be undone, so nothing is written if it can't be
  // had.
  if (const int error = vp->v_op->vop_getattr(vp, &before, AttrFlags::none, kcred)) return error;
  ssize_t unwritten = 0;
  int error = vn_rdwr(UIO_WRITE, vp, record, size, 0, UIO_SYSSPACE, FileFlags::append, INT64_MAX, kcred, &unwritten);
  // A short write may come without an error. If 50 of 200 bytes are left over, it becomes ENOSPC
  // here, and the 150 that were written are cut off below.
  if (error == 0 && unwritten != 0) error = ENOSPC;
  if (error == 0) return 0;

  // Part of a record would make the rest of the file unreadable.
  vattr_t restored{.va_mask = AttrMask::size, .va_size = before.va_size};
  // The result is ignored, and the caller gets the error of the write itself.
  vp->v_op->vop_setattr(vp, &restored, AttrFlags::none, kcred);
  return error;
}

int exacct_assemble_proc_usage(const proc_usage_t* usage, exacct_callback_t callback, void* buffer, size_t buffer_size,
                               size_t* actual, RecordKind kind) {
  uint32_t mask;
  if (!is_active(ac_proc, mask)) return ENOTACTIVE;
  const EaId id = kind == RecordKind::final ? proc_record : proc_partial_record;
  return assemble(id, exacct_attach_proc_item, mask, {callback, buffer, buffer_size, actual}, AllocFlags::sleep,
                  *usage);
}

int exacct_assemble_task_usage(task_t* tk, exacct_callback_t callback, void* buffer, size_t buffer_size, size_t* actual,
                               RecordKind kind) {
  uint32_t mask;
  if (!is_active(ac_task, mask)) return ENOTACTIVE;
  // Kept on the heap, not on the stack, and zeroed before the figures are filled in.
  const auto usage = KmemBuffer<task_usage_t>::zeroed(1);
  exacct_calculate_task_usage(tk, usage.get(), mask, kind);
  const EaId id = kind == RecordKind::final     ? task_record
                  : kind == RecordKind::partial ? task_partial_record
                                                : task_interval_record;
  return assemble(id, exacct_attach_task_item, mask, {callback, buffer, buffer_size, actual}, AllocFlags::sleep, *tk,
                  *usage);
}

int exacct_assemble_flow_usage(const flow_usage_t* usage, exacct_callback_t callback, void* buffer, size_t buffer_size,
                               size_t* actual) {
  uint32_t mask;
  if (!is_active(ac_flow, mask)) return ENOTACTIVE;
  // Just the buffer for the packed bytes is asked for with no_sleep; failing to get it gives
  // ENOMEM.
  return assemble(flow_record, exacct_attach_flow_item, mask, {callback, buffer, buffer_size, actual},
                  AllocFlags::no_sleep, *usage);
}

void exacct_commit_proc(proc_t* p, int wait_status) {
  uint32_t mask;
  // Done even when process accounting is off, since the record of the task depends on it. The mask
  // set here is not used: the next call sets it anew.
  if (is_active(ac_task, mask)) exacct_update_task_mstate(p);
  if (!is_active(ac_proc, mask)) return;

  // The usage merely points to this, so it must stay in scope until the record has been assembled.
  char command[sizeof(p->p_user.u_comm)];
  proc_usage_t usage{.pu_command = command};
  {
    // Covers the calculation alone. Assembling may sleep for memory and writes to a file, so the
    // lock is dropped first.
    MutexGuard guard{p_lock(p)};
    exacct_calculate_proc_usage(p, &usage, mask, RecordKind::final, wait_status);
  }
  exacct_assemble_proc_usage(&usage, exacct_commit_proc_callback, nullptr, 0, nullptr, RecordKind::final);
}

void exacct_commit_task(void* arg) {
  auto* tk = static_cast<task_t*>(arg);
  exacct_assemble_task_usage(tk, exacct_commit_task_callback, nullptr, 0, nullptr, RecordKind::final);
  // Must come last, since the record is read from the task. It is done whatever became of the
  // record, even with task accounting off.
  task_end(tk);
}

void exacct_commit_flow(const flow_usage_t* usage) {
  exacct_assemble_flow_usage(usage, exacct_commit_flow_callback, nullptr, 0, nullptr);
}

int exacct_tag_task(task_t* tk, const void* data, size_t size, TagKind kind) {
  if (!is_writing(ac_task)) return ENOTACTIVE;
  Record record{task_tag_record};
  begin_tag(record, task_tag, data, size, kind, tk->tk_tkid);
  return append(ac_task, record);
}

// The caller supplies the id of the task, as no proc_t is at hand to take it from.
int exacct_tag_proc(pid_t pid, taskid_t its_task, const void* data, size_t size, TagKind kind) {
  if (!is_writing(ac_proc)) return ENOTACTIVE;
  Record record{proc_tag_record};
  begin_tag(record, proc_tag, data, size, kind, its_task);
  record.add(proc_pid, pid);
  return append(ac_proc, record);
}
