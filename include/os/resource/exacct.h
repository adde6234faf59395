// Extended accounting: a record for every process that exits, every task that ends and every network flow.
//
// A module outside the core opens the files and fills in ac_proc, ac_task and ac_flow. A descriptor's ac_lock guards it
// and serialises appends to its file; records are built without it.
#pragma once

#include <abi/exacct.h>
#include <kplt/mutex.h>
#include <os/types.h>

struct proc;
struct task;
struct taskq;
struct vnode;

// Bit n of a descriptor's mask selects item n of its kind of record.
enum class ProcItem : int {
  pid = 1,
  uid,
  gid,
  project,
  task,
  cpu_time,
  times,
  command,
  tty,
  host_name,
  counters,
  flags,
  ancestor,
  wait_status,
  last = wait_status,
};

enum class TaskItem : int { id = 1, project, cpu_time, times, host_name, counters, ancestor, last = ancestor };

enum class FlowItem : int {
  source = 1,
  destination,
  source_port,
  destination_port,
  protocol,
  service_field,
  created,
  last_seen,
  bytes,
  packets,
  project,
  uid,
  action,
  last = action,
};

template <typename Item>
constexpr uint32_t exacct_item_bit(Item item) {
  return 1u << static_cast<int>(item);
}

enum class RecordKind : int {
  partial = 1,   // of something still running
  interval = 2,  // of a task, since its last such record
  final = 4,
};

// What the data of a tag record is.
enum class TagKind : int { packed = 0, raw = 1 };

enum class AccountingState : int { off = 0, on = 1 };

extern "C" {

struct ac_info {
  kmutex_t ac_lock;
  vnode* ac_vnode;
  char* ac_file;
  AccountingState ac_state;
  uint32_t ac_mask;
};
using ac_info_t = ac_info;

struct task_usage {
  uint64_t tu_utime, tu_stime;  // ticks
  uint64_t tu_minflt, tu_majflt, tu_sndmsg, tu_rcvmsg, tu_ioch, tu_iblk, tu_oblk;
  uint64_t tu_vcsw, tu_icsw, tu_nsig, tu_nswp, tu_nscl;
  uint64_t tu_utimesec, tu_utimensec, tu_stimesec, tu_stimensec;
  uint64_t tu_startsec, tu_startnsec, tu_finishsec, tu_finishnsec;
  taskid_t tu_anctaskid;  // the task that it was created from
};
using task_usage_t = task_usage;

struct proc_usage {
  uint64_t pu_minflt, pu_majflt, pu_sndmsg, pu_rcvmsg, pu_ioch, pu_iblk, pu_oblk;
  uint64_t pu_vcsw, pu_icsw, pu_nsig, pu_nswp, pu_nscl;
  uint64_t pu_utimesec, pu_utimensec, pu_stimesec, pu_stimensec;
  uint64_t pu_startsec, pu_startnsec, pu_finishsec, pu_finishnsec;
  uint32_t pu_pid, pu_ruid, pu_rgid, pu_projid, pu_taskid, pu_acflag;
  char* pu_command;  // the caller's buffer, as large as u_comm
  uint32_t pu_major, pu_minor, pu_wstat, pu_ancpid;
};
using proc_usage_t = proc_usage;

struct flow_usage {
  uint32_t fu_saddr[4], fu_daddr[4];  // a version 4 address is the last word
  uint8_t fu_protocol;
  uint16_t fu_sport, fu_dport;
  uint8_t fu_dsfield;
  uint32_t fu_nbytes, fu_npackets;
  uint64_t fu_ctime, fu_lseen;
  int32_t fu_projid, fu_uid;  // negative when unknown
  bool fu_isv4;
  const char* fu_aname;
};
using flow_usage_t = flow_usage;

// Null until accounting is configured; never freed afterwards.
extern ac_info_t* ac_proc;
extern ac_info_t* ac_task;
extern ac_info_t* ac_flow;

extern taskq* exacct_queue;

void exacct_init();

void* exacct_create_header(size_t* size);
int exacct_write_header(ac_info_t* info, void* header, size_t size);  // frees the header
int exacct_vn_write(ac_info_t* info, void* record, size_t size);

void exacct_commit_proc(proc* p, int wait_status);  // at exit; p's lock not held
void exacct_commit_task(void* tk);                  // on exacct_queue; ends the task
void exacct_commit_flow(const flow_usage_t* usage);

// The usage records must come zeroed. The process's lock is held for the first.
void exacct_calculate_proc_usage(proc* p, proc_usage_t* usage, uint32_t mask, RecordKind kind, int wait_status);
void exacct_calculate_task_usage(task* tk, task_usage_t* usage, uint32_t mask, RecordKind kind);
void exacct_update_task_mstate(proc* p);

// Takes a packed record, and reports in *actual how much of it was used. The first two arguments are the caller's own.
using exacct_callback_t = int (*)(void* buffer, size_t buffer_size, void* record, size_t record_size, size_t* actual);

// Each builds a record and hands it to the callback: ENOTACTIVE when that accounting is off, 0 when it selects nothing.
int exacct_assemble_proc_usage(const proc_usage_t* usage, exacct_callback_t callback, void* buffer, size_t buffer_size,
                               size_t* actual, RecordKind kind);
int exacct_assemble_task_usage(task* tk, exacct_callback_t callback, void* buffer, size_t buffer_size, size_t* actual,
                               RecordKind kind);
int exacct_assemble_flow_usage(const flow_usage_t* usage, exacct_callback_t callback, void* buffer, size_t buffer_size,
                               size_t* actual);

int exacct_tag_proc(pid_t pid, taskid_t task_id, const void* data, size_t size, TagKind kind);
int exacct_tag_task(task* tk, const void* data, size_t size, TagKind kind);

}  // extern "C"
