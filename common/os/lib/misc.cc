// Small services for drivers and the platform.
#include <devices/driver.h>
#include <kplt/atomic.h>
#include <kplt/boot.h>
#include <kplt/copy.h>
#include <kplt/hat.h>
#include <kplt/segkmem.h>
#include <os/guards.h>
#include <os/lib/misc.h>
#include <os/log/cmn_err.h>
#include <os/proc/cred.h>
#include <os/proc/proc.h>
#include <os/time/clock.h>
#include <vm/as.h>

// Collects separate kernel helpers: device numbers, patching of kernel text, reports of attempts
// to execute data, memory-range checks and the end of a trap protection. The device numbers share
// state: `getudev` hands out fresh majors under `udevlock`, and falls back on `reuse_major` once
// they run out.
int noexec_user_stack_log = 1;

namespace {

kmutex_t udevlock;
major_t next_unused_major;

// Takes a slot of the driver table that no driver has.
major_t reuse_major() {
  for (major_t major = devcnt; major-- > 0;) {
    devnames& driver = devnamesp[major];
    MutexGuard guard{driver.dn_lock};
    if (driver.dn_name != nullptr || has(driver.dn_flags, DevnameFlags::reserved)) continue;
    // Marked while `dn_lock` is still held, so that nobody who checks under that lock can take the
    // slot too. The lock is dropped before logging.
    driver.dn_flags |= DevnameFlags::reserved;
    guard.unlock();
    cmn_err(Severity::warning, "Reusing device major number %d.", major);
    return major;
  }
  return NO_MAJOR;
}

void store(void* where, uint32_t value, size_t size) {
  switch (size) {
    case sizeof(uint8_t): return write_once(*static_cast<uint8_t*>(where), value);
    case sizeof(uint16_t): return write_once(*static_cast<uint16_t*>(where), value);
    case sizeof(uint32_t): return write_once(*static_cast<uint32_t*>(where), value);
    default: panic("illegal hot-patch");
  }
}

}  // namespace

int nodev() {
  // A thread without an lwp has nowhere to record the error, and gets only the return value.
  if (klwp_t* lwp = curlwp()) lwp->lwp_error = ENXIO;
  return ENXIO;
}

int nulldev() { return 0; }

bool cmpldev(uint32_t* dst, dev_t dev) {
  *dst = dev;
  return true;
}

dev_t expldev(uint32_t dev32) { return dev32; }

major_t getudev() {
  MutexGuard guard{udevlock};
  // Zero means not started. With a `devcnt` of 300 the calls return 300, 301 and so on up to
  // MAX_MAJOR, then reused slots, or NO_MAJOR if none is free.
  if (next_unused_major == 0) next_unused_major = devcnt;
  return next_unused_major >= devcnt && next_unused_major <= MAX_MAJOR ? next_unused_major++ : reuse_major();
}

uint32_t umin(uint32_t a, uint32_t b) { return min(a, b); }

uint32_t umax(uint32_t a, uint32_t b) { return max(a, b); }

// Text may be read-only, so the store goes through a second mapping of its page.
void hot_patch_kernel_text(caddr_t addr, uint32_t value, size_t size) {
  auto* window = static_cast<caddr_t>(vmem_alloc(heap_arena, PAGESIZE, AllocFlags::sleep));
  // Keeps the offset in the page: with 4 KB pages, 0x1234 is reached at window + 0x234. Only one
  // page is mapped, so the patch must not cross into the next.
  caddr_t alias = window + (addr - round_down(addr, PAGESIZE));
  hat_devload(kas.a_hat, window, PAGESIZE, hat_getkpfnum(round_down(addr, PAGESIZE)), Prot::read | Prot::write,
              HatLoad::lock | HatLoad::no_consist);
  store(alias, value, size);
  // The store must come before the cache synchronisation, which covers both addresses: the bytes
  // are written through one and executed through the other. Only then may the mapping go.
  membar_enter();
  sync_icache(alias, size);
  sync_icache(addr, size);
  hat_unload(kas.a_hat, window, PAGESIZE, HatUnload::unlock);
  vmem_free(heap_arena, window, PAGESIZE);
}

void report_stack_exec(proc_t* p, caddr_t addr) {
  if (noexec_user_stack_log == 0) return;
  const uid_t uid = curcred()->cr_uid;
  // The stack lies below `p_usrstack`, so that address itself is already outside.
  if (addr < p->p_usrstack && addr >= p->p_usrstack - p->p_stksize) {
    cmn_err(Severity::notice, "%s[%d] attempt to execute code on stack by uid %d", p->p_user.u_comm, pid_of(p), uid);
  } else {
    cmn_err(Severity::notice, "%s[%d] attempt to execute non-executable data at 0x%p by uid %d", p->p_user.u_comm,
            pid_of(p), addr, uid);
  }
  delay(hz / 50);  // so that a program cannot flood the log
}

bool address_in_memlist(const memlist* list, uint64_t addr, size_t size) {
  for (const memlist& span : chain<&memlist::next>(list)) {
    // The range must lie in a single span: in one at 0x1000 of 0x1000 bytes, address 0x1800 fits
    // with size 0x800 but not with 0x801.
    if (addr >= span.address && addr - span.address + size <= span.size) return true;
  }
  return false;
}

void no_trap() {
  if (curthread->t_ontrap == nullptr) return;
  membar_sync();  // an error of the last access must still find the protection in place
  // Protections nest, so the enclosing one becomes current again.
  curthread->t_ontrap = curthread->t_ontrap->ot_prev;
}
