// A process's descriptor table: allocating, using and closing descriptors.
//
// The uf_alloc fields form an implicit tree. Slot d stands for the descriptors d to d + node_size(d) - 1 and counts
// those that are allocated, so the lowest free one is found in logarithmic time. A table has 2^k - 1 slots, which
// keeps every node inside it and every count valid when it grows.
//
// fi_lock guards the tree and growth, a slot's uf_lock the rest of the slot. Neither is held when the process lock or a
// file's f_tlock is taken.
#include <fs/fdtable.h>
#include <fs/file.h>
#include <fs/poll.h>
#include <fs/syscalls.h>
#include <fs/vnode.h>
#include <kplt/absent/audit.h>
#include <kplt/absent/procfs.h>
#include <kplt/absent/socket.h>
#include <kplt/atomic.h>
#include <kplt/rctlproc.h>
#include <os/guards.h>
#include <os/mem/kmem.h>
#include <os/proc/proc.h>

#include "../local.h"
#include "closing.h"

namespace {

// A closer that waits for other threads looks this often for a request to stop.
constexpr int STOP_CHECK_MILLISECONDS = 250;

uf_info_t* own_table() { return &curproc()->p_user.u_finfo; }

bool has_slot(const uf_info_t* table, int fd) {
  return static_cast<uint32_t>(fd) < static_cast<uint32_t>(table->fi_nfiles);
}

constexpr int node_size(int fd) { return fd ^ (fd | (fd + 1)); }

// One slot, locked in whichever array is current.
class [[nodiscard]] Slot : Immovable {
 public:
  [[gnu::always_inline]] Slot(uf_info_t* table, int fd) : table_{table}, fd_{fd} { lock(); }
  [[gnu::always_inline]] ~Slot() {
    if (entry_ != nullptr) unlock();
  }

  uf_entry_t* operator->() const { return entry_; }

  [[gnu::always_inline]] void lock() {
    for (;;) {
      uf_entry_t* array = table_->fi_list;
      entry_ = &array[fd_];
      mutex_enter(&entry_->uf_lock);
      if (array == table_->fi_list) return;
      mutex_exit(&entry_->uf_lock);
    }
  }

  // A slot's lock is adaptive, as every array of slots starts zeroed: its exit needs no look at the mutex's type.
  [[gnu::always_inline]] void unlock() { mutex_exit_adaptive(&std::exchange(entry_, nullptr)->uf_lock); }

  // The table may be replaced during the wait, so this returns with the slot unlocked.
  void wait_and_unlock(kcondvar_t uf_entry::*condition) {
    cv_wait_stop(&(entry_->*condition), &entry_->uf_lock, STOP_CHECK_MILLISECONDS);
    unlock();
  }

 private:
  uf_info_t* table_;
  int fd_;
  uf_entry_t* entry_;
};

// What fork and growth both carry over.
void copy_descriptor(const uf_entry_t& from, uf_entry_t& to) {
  to.uf_file = from.uf_file;
  to.uf_alloc = from.uf_alloc;
  to.uf_flag = from.uf_flag;
  to.uf_busy = from.uf_busy;
}

// Moves every slot to `array` and publishes it. A reader that sees the new count also sees the new array.
void replace_array(uf_info_t* table, uf_entry_t* array, int count) {
  uf_entry_t* const old = table->fi_list;
  const int old_count = table->fi_nfiles;
  for (int fd = 0; fd < old_count; fd++) mutex_enter(&old[fd].uf_lock);
  for (int fd = 0; fd < old_count; fd++) {
    mutex_enter(&array[fd].uf_lock);
    copy_descriptor(old[fd], array[fd]);
    array[fd].uf_fpollinfo = old[fd].uf_fpollinfo;
    array[fd].uf_refcnt = old[fd].uf_refcnt;
  }

  membar_producer();
  table->fi_list = array;
  membar_producer();
  table->fi_nfiles = count;

  for (int fd = 0; fd < old_count; fd++) {
    mutex_exit(&array[fd].uf_lock);
    cv_broadcast(&old[fd].uf_wanted_cv);
    cv_broadcast(&old[fd].uf_closing_cv);
    mutex_exit(&old[fd].uf_lock);
  }
}

// A process's own process-file-system file, open for writing, must not outlive its image.
bool controls_own_process(const file_t* fp) { return has(fp->f_flag, FileFlags::write) && pr_isself(fp->f_vnode); }

// Makes the calls of the other threads that are using `fd` end with EBADF.
void spoil_calls_on(int fd) {
  if (!holdlwps(ProcFlags::hold_fork1)) return;
  proc_t* const p = curproc();
  MutexGuard guard{p_lock(p)};
  for (kthread_t& t : threads_of(p)) {
    if (&t == curthread || !is_active_fd(&t, fd)) continue;
    t.t_activefd.a_stale = 1;
    set_post_sys(&t);
  }
  continuelwps(p);
}

// Takes the file out of an open slot, which stays reserved, and unlocks the slot.
file_t* detach_file(Slot& slot, int fd) {
  file_t* const fp = std::exchange(slot->uf_file, nullptr);
  slot->uf_flag = 0;

  if (slot->uf_refcnt > 0) {
    slot.unlock();
    spoil_calls_on(fd);
    for (slot.lock(); slot->uf_refcnt > 0; slot.lock()) slot.wait_and_unlock(&uf_entry::uf_closing_cv);
  }

  fpollinfo_t* const pollers = std::exchange(slot->uf_fpollinfo, nullptr);
  if (pollers != nullptr) pollblockexit(pollers);
  slot.unlock();
  if (pollers != nullptr) pollcacheclean(pollers, fd);
  return fp;
}

// Inline, as is the close of the file, so that close and dup2 reach the file system one register window nearer the
// trap.
[[gnu::always_inline]] inline int close_slot(Slot& slot, int fd, file_t* replacement) {
  if (audit_active) audit_getf(fd);
  const int error = close_file(detach_file(slot, fd));
  setf(fd, replacement);
  return error;
}

int replace_descriptor(uf_info_t* table, int fd, file_t* replacement) {
  MutexGuard table_guard{table->fi_lock};
  Slot slot{table, fd};
  while (slot->uf_busy != 0 && slot->uf_file == nullptr) {  // another thread is opening or closing it
    table_guard.unlock();
    slot.wait_and_unlock(&uf_entry::uf_wanted_cv);
    table_guard.lock();
    slot.lock();
  }
  if (slot->uf_file == nullptr) {
    fd_reserve(table, fd, 1);
    slot->uf_file = replacement;
    return 0;
  }
  table_guard.unlock();
  return close_slot(slot, fd, replacement);
}

// Drops a hold that getf took.
void release_slot(uf_info_t* table, int fd) {
  Slot slot{table, fd};
  ASSERT(slot->uf_refcnt > 0);
  if (--slot->uf_refcnt == 0 && cv_has_waiters(&slot->uf_closing_cv)) cv_broadcast(&slot->uf_closing_cv);
}

// getf and releasef each have a quick way for the common call: no auditing, the thread's first active-descriptor
// element ready, and the slot's lock free. It takes the lock with mutex_claim and lets go of it with mutex_release,
// and calls nothing unless in a tail call, so that it needs no register window. A seek, or any call whose
// deepest point is getf or releasef, then spills one window fewer and fills it again. Whatever the quick way does not
// expect goes on the whole way, which these helpers take.

bool first_active_fd_is(int fd) {
  const afd_t& record = curthread->t_activefd;
  return record.a_nfd != 0 && record.a_fd[0] == fd;
}

// As mutex_tryenter does it: a claim that fails marks the lock as wanted, which costs its owner the contended exit.
bool claim_unowned(kmutex_t* lock) { return read_once(lock->m_owner) == 0 && mutex_claim(lock); }

[[gnu::noinline]] file_t* hold_slot(uf_info_t* table, int fd) {
  Slot slot{table, fd};
  file_t* const fp = slot->uf_file;
  if (fp == nullptr) return nullptr;
  slot->uf_refcnt++;
  if (audit_active) audit_getf(fd);
  slot.unlock();

  set_active_fd_first(fd);
  return fp;
}

[[gnu::noinline]] file_t* let_go_and_hold(kmutex_t* lock, uf_info_t* table, int fd) {
  mutex_exit(lock);
  return hold_slot(table, fd);
}

// The rest of getf's quick way, once it has found that someone may be waiting for the slot's lock.
[[gnu::noinline]] file_t* let_go_contended(kmutex_t* lock, uint32_t owner_word, int fd, file_t* fp) {
  mutex_exit_contended(lock, owner_word);
  if (fp != nullptr) set_active_fd_first(fd);
  return fp;
}

[[gnu::noinline]] void release_slot_apart(uf_info_t* table, int fd) { release_slot(table, fd); }

[[gnu::noinline]] void release_searching(int fd) {
  clear_active_fd_first(fd);
  release_slot(own_table(), fd);
}

[[gnu::noinline]] void let_go_and_release(kmutex_t* lock, uf_info_t* table, int fd) {
  mutex_exit(lock);
  release_slot(table, fd);
}

// A closer waits for this hold.
[[gnu::noinline]] void release_last_hold(uf_entry_t* entry) {
  entry->uf_refcnt = 0;
  cv_broadcast(&entry->uf_closing_cv);
  mutex_exit(&entry->uf_lock);
}

// Runs `action` on the locked slot of an open descriptor.
template <typename Action>
int with_open_slot(int fd, Action action) {
  uf_info_t* const table = own_table();
  if (!has_slot(table, fd)) return EBADF;
  Slot slot{table, fd};
  if (slot->uf_file == nullptr) return EBADF;
  action(slot);
  return 0;
}

}  // namespace

int fd_find(uf_info_t* table, int lowest) {
  const uf_entry_t* const slots = table->fi_list;
  const auto count = static_cast<uint32_t>(table->fi_nfiles);
  int fd = lowest;
  while (static_cast<uint32_t>(fd) < count && slots[fd].uf_alloc == node_size(fd)) fd |= fd + 1;
  if (static_cast<uint32_t>(fd) >= count) return -1;

  // This node has room. Its upper half is a node of its own, so the lower half's count is the difference; the search
  // goes on in the lower half unless that is full.
  int in_node = slots[fd].uf_alloc;
  for (int half = node_size(fd) >> 1; half != 0; half >>= 1) {
    const int in_upper_half = slots[fd + half].uf_alloc;
    if (in_node - in_upper_half == half) {
      fd += half;
      in_node = in_upper_half;
    } else {
      in_node -= in_upper_half;
    }
  }
  return fd;
}

void fd_reserve(uf_info_t* table, int fd, int increment) {
  uf_entry_t* const slots = table->fi_list;
  for (int node = fd; node >= 0; node = (node & (node + 1)) - 1) slots[node].uf_alloc += increment;
  slots[fd].uf_busy += increment;
}

bool flist_grow(int highest) {
  uf_info_t* const table = own_table();
  if (has_slot(table, highest)) return true;
  if (highest < 0) return false;

  uint32_t count = 1;
  while (count <= static_cast<uint32_t>(highest)) count = 2 * count + 1;
  if (!table_fits<uf_entry_t>(count)) return false;
  auto array = KmemBuffer<uf_entry_t>::zeroed(count);
  auto retired = KmemBuffer<uf_rlist_t>::zeroed(1);

  MutexGuard guard{table->fi_lock};
  if (has_slot(table, highest)) return true;
  if (table->fi_nfiles != 0) {
    *retired = {table->fi_rlist, table->fi_list, table->fi_nfiles};
    table->fi_rlist = retired.release();
  }
  replace_array(table, array.release(), count);
  return true;
}

void fd_too_big(proc_t* p) { rctlproc_exceeded(p, RLIMIT_NOFILE, RctlMode::may_sleep); }

int ufalloc_file(int lowest, file_t* fp) {
  uf_info_t* const table = own_table();
  const auto limit = static_cast<uint32_t>(curproc()->p_fno_ctl);
  for (;;) {
    MutexGuard guard{table->fi_lock};
    const int fd = fd_find(table, lowest);
    if (fd >= 0 && static_cast<uint32_t>(fd) < limit) {
      Slot slot{table, fd};
      fd_reserve(table, fd, 1);
      slot->uf_file = fp;
      return fd;
    }
    const int beyond = max(lowest, int{table->fi_nfiles});
    guard.unlock();
    if (fd >= 0 || !flist_grow(beyond)) break;
  }
  fd_too_big(curproc());
  return -1;
}

int ufalloc(int lowest) { return ufalloc_file(lowest, nullptr); }

void setf(int fd, file_t* fp) {
  uf_info_t* const table = own_table();
  if (audit_active) audit_setf(fp, fd);

  if (fp == nullptr) mutex_enter(&table->fi_lock);
  Slot slot{table, fd};
  if (fp == nullptr) {
    fd_reserve(table, fd, -1);
    mutex_exit(&table->fi_lock);
  }
  slot->uf_file = fp;
  if (cv_has_waiters(&slot->uf_wanted_cv)) cv_broadcast(&slot->uf_wanted_cv);
}

file_t* getf(int fd) {
  uf_info_t* const table = own_table();
  if (!has_slot(table, fd)) return nullptr;
  if (audit_active || !first_active_fd_is(NO_ACTIVE_FD)) return hold_slot(table, fd);

  uf_entry_t* const array = table->fi_list;
  uf_entry_t* const entry = &array[fd];
  if (!claim_unowned(&entry->uf_lock)) return hold_slot(table, fd);
  if (array != table->fi_list) return let_go_and_hold(&entry->uf_lock, table, fd);  // the table grew meanwhile
  file_t* const fp = entry->uf_file;
  if (fp != nullptr) entry->uf_refcnt++;

  const uint32_t owner_word = mutex_release(&entry->uf_lock);
  if (owner_word != thread_tag(curthread)) [[unlikely]]
    return let_go_contended(&entry->uf_lock, owner_word, fd, fp);
  if (fp != nullptr) curthread->t_activefd.a_fd[0] = fd;
  return fp;
}

void areleasef(int fd, uf_info_t* table) { release_slot(table, fd); }

// The quick way, as for getf. It leaves the slot's lock with mutex_exit, last, so that a contended exit is a tail call.
void releasef(int fd) {
  if (!first_active_fd_is(fd)) return release_searching(fd);
  curthread->t_activefd.a_fd[0] = NO_ACTIVE_FD;

  uf_info_t* const table = own_table();
  uf_entry_t* const array = table->fi_list;
  uf_entry_t* const entry = &array[fd];
  if (!claim_unowned(&entry->uf_lock)) return release_slot_apart(table, fd);
  if (array != table->fi_list) return let_go_and_release(&entry->uf_lock, table, fd);
  ASSERT(entry->uf_refcnt > 0);
  if (entry->uf_refcnt == 1 && cv_has_waiters(&entry->uf_closing_cv)) return release_last_hold(entry);
  entry->uf_refcnt--;
  mutex_exit(&entry->uf_lock);
}

int closeandsetf(int fd, file_t* replacement) {
  uf_info_t* const table = own_table();
  if (replacement != nullptr) return flist_grow(fd) ? replace_descriptor(table, fd, replacement) : EBADF;

  if (!has_slot(table, fd)) return EBADF;
  Slot slot{table, fd};
  return slot->uf_file != nullptr ? close_slot(slot, fd, nullptr) : EBADF;
}

// The system call is here, with closeandsetf in its frame: one register window fewer under the file system's close.
[[gnu::flatten]] int close(int fd) { return syscall_result(closeandsetf(fd, nullptr)); }

void close_exec(uf_info_t* table) {
  for (int fd = 0; fd < table->fi_nfiles; fd++) {
    const uf_entry_t& entry = table->fi_list[fd];
    if (entry.uf_file == nullptr) continue;
    if ((entry.uf_flag & FD_CLOEXEC) == 0 && !controls_own_process(entry.uf_file)) continue;

    MutexGuard guard{table->fi_lock};
    Slot slot{table, fd};
    fd_reserve(table, fd, -1);
    guard.unlock();
    closef(detach_file(slot, fd));
  }
}

void closeall(uf_info_t* table) {
  for (int fd = 0; fd < table->fi_nfiles; fd++) {
    if (file_t* fp = std::exchange(table->fi_list[fd].uf_file, nullptr)) closef(fp);
  }
  flist_free(table);
}

void flist_free(uf_info_t* table) {
  const int count = table->fi_nfiles;
  table->fi_nfiles = 0;
  if (count != 0) kmem_delete_array(table->fi_list, count);
  table->fi_list = nullptr;

  for (uf_rlist_t& retired : chain_removable<&uf_rlist::ur_next>(std::exchange(table->fi_rlist, nullptr))) {
    kmem_delete_array(retired.ur_list, retired.ur_nfiles);
    kmem_delete(&retired);
  }
}

void flist_fork(uf_info_t* parent, uf_info_t* child) {
  const int count = parent->fi_nfiles;
  mutex_init(&child->fi_lock);
  child->fi_rlist = nullptr;
  child->fi_nfiles = count;
  child->fi_list = count != 0 ? kmem_new_array<uf_entry_t>(count) : nullptr;

  const uf_entry_t* const from = parent->fi_list;
  uf_entry_t* const to = child->fi_list;
  for (int fd = 0; fd < count; fd++) {
    copy_descriptor(from[fd], to[fd]);
    // Nobody in the child will ever settle this reservation. The nodes above a slot all come before it.
    if (to[fd].uf_busy != 0 && to[fd].uf_file == nullptr) fd_reserve(child, fd, -1);
  }
}

void fcnt_add(uf_info_t* table, int increment) {
  for (int fd = 0; fd < table->fi_nfiles; fd++) {
    file_t* const fp = table->fi_list[fd].uf_file;
    if (fp == nullptr) continue;
    MutexGuard guard{fp->f_tlock};
    fp->f_count += increment;
  }
}

int f_getfl(int fd, FileFlags* flags) {
  return with_open_slot(fd, [&](Slot& slot) {
    vnode_t* const vp = slot->uf_file->f_vnode;
    *flags = slot->uf_file->f_flag;
    if (vp->v_type == VSOCK) *flags |= sock_getfasync(vp);
  });
}

int f_getfd_error(int fd, int* flags) {
  return with_open_slot(
      fd, [&](Slot& slot) { *flags = slot->uf_flag | (controls_own_process(slot->uf_file) ? FD_CLOEXEC : 0); });
}

int f_setfd_error(int fd, int flags) {
  return with_open_slot(fd, [&](Slot& slot) { slot->uf_flag = flags & FD_CLOEXEC; });
}

int8_t f_getfd(int fd) {
  int flags = 0;
  f_getfd_error(fd, &flags);
  return static_cast<int8_t>(flags);
}

void f_setfd(int fd, int flags) { f_setfd_error(fd, flags); }

bool fisopen(vnode_t* vp) {
  uf_info_t* const table = own_table();
  MutexGuard guard{table->fi_lock};
  for (int fd = 0; fd < table->fi_nfiles; fd++) {
    Slot slot{table, fd};
    if (slot->uf_file != nullptr && vn_same(vp, slot->uf_file->f_vnode)) return true;
  }
  return false;
}

void addfpollinfo(int fd) {
  auto* const record = kmem_new<fpollinfo_t>();
  Slot slot{own_table(), fd};
  *record = {curthread, slot->uf_fpollinfo};
  slot->uf_fpollinfo = record;
}

// After a close, the list may be empty or hold only the records of threads that poll the descriptor's new file.
void delfpollinfo(int fd) {
  Slot slot{own_table(), fd};
  for (fpollinfo_t& record : chain<&fpollinfo::fp_next>(slot->uf_fpollinfo)) {
    if (record.fp_thread != curthread) continue;
    unlink_from_chain<&fpollinfo::fp_next>(slot->uf_fpollinfo, &record);
    kmem_delete(&record);
    return;
  }
}
