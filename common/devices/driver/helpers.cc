// Small services for drivers: device numbers, parameters, conversions, raw buffer headers and the console bell.
#include <devices/driver.h>
#include <devices/helpers.h>
#include <fs/buf.h>
#include <kplt/hat.h>
#include <os/proc/cred.h>
#include <os/proc/proc.h>
#include <os/proc/session.h>
#include <os/time/clock.h>

namespace {

constexpr int OLD_MINOR_BITS = 8;
constexpr major_t OLD_MAX_MAJOR = 0x7f;
constexpr minor_t OLD_MAX_MINOR = 0xff;

ConsoleBell* ddi_console_bell_func;

template <typename T>
int store(void* to, T value) {
  static_assert(sizeof value == sizeof(uint32_t));
  *static_cast<T*>(to) = value;
  return 0;
}

uint32_t* counter_of(DriverParameter parameter, cpu_sysinfo_t& counters) {
  switch (parameter) {
    case DriverParameter::receive_interrupts: return &counters.rcvint;
    case DriverParameter::transmit_interrupts: return &counters.xmtint;
    case DriverParameter::modem_interrupts: return &counters.mdmint;
    case DriverParameter::raw_characters: return &counters.rawch;
    case DriverParameter::canonical_characters: return &counters.canch;
    case DriverParameter::output_characters: return &counters.outch;
    default: return nullptr;
  }
}

}  // namespace

major_t etoimajor(major_t external) { return external <= MAX_MAJOR && external < devcnt ? external : NO_MAJOR; }

major_t itoemajor(major_t internal, int last_external) {
  const bool more = last_external >= -1 && static_cast<major_t>(last_external) + 1 < devcnt;
  return internal < devcnt && more ? internal : NO_MAJOR;
}

o_dev_t cmpdev(dev_t dev) {
  if (getmajor(dev) > OLD_MAX_MAJOR || getminor(dev) > OLD_MAX_MINOR) return -1;
  return getmajor(dev) << OLD_MINOR_BITS | getminor(dev);
}

dev_t expdev(o_dev_t dev) { return makedevice(dev >> OLD_MINOR_BITS & OLD_MAX_MAJOR, dev & OLD_MAX_MINOR); }

int drv_getparm(DriverParameter parameter, void* value) {
  switch (parameter) {
    case DriverParameter::time_of_day: return store(value, ddi_get_time());
    case DriverParameter::process: return store(value, curproc());
    case DriverParameter::process_group: return store(value, pgid_of(curproc()));
    case DriverParameter::ticks: return store(value, ddi_get_lbolt());
    case DriverParameter::process_id: return store(value, ddi_get_pid());
    case DriverParameter::session_id: return store(value, curproc()->p_sessp->s_sidp->pid_id);
    case DriverParameter::credential: return store(value, ddi_get_cred());
    default: return -1;
  }
}

// Takes no lock: a count that is lost now and then costs less.
int drv_setparm(DriverParameter parameter, uint32_t value) {
  uint32_t* counter = counter_of(parameter, curcpu()->cpu_sysinfo);
  if (counter == nullptr) return -1;
  *counter += value;
  return 0;
}

int drv_priv(const cred* cr) { return cr->cr_uid == 0 ? 0 : EPERM; }

clock_t drv_hztousec(clock_t ticks) {
  if (ticks <= 0) return 0;
  return ticks > INT32_MAX / usec_per_tick ? INT32_MAX : ticks * usec_per_tick;
}

clock_t drv_usectohz(clock_t microseconds) { return microseconds > 0 ? div_round_up(microseconds, usec_per_tick) : 0; }
void time_to_wait(clock_t* deadline, clock_t ticks) { *deadline = ticks_from_now(ticks); }

cred* ddi_get_cred() { return curthread->t_cred; }
clock_t ddi_get_lbolt() { return lbolt; }
pid_t ddi_get_pid() { return pid_of(curproc()); }
uint64_t ddi_get_kt_did() { return curthread->t_did; }
bool ddi_in_panic() { return panicstr != nullptr; }

// Until the time of day has been set, the clock chip is asked.
time_t ddi_get_time() {
  if (const time_t now = gethrestime_sec(); now != 0) return now;
  MutexGuard guard{tod_lock};
  return tod_get().tv_sec;
}

buf_t* getrbuf(AllocFlags alloc) {
  buf_t* bp = kmem_new<buf_t>(alloc);
  if (bp != nullptr) bioinit(bp);
  return bp;
}

void freerbuf(buf_t* bp) {
  biofini(bp);
  kmem_delete(bp);
}

pfn_t kvtoppid(caddr_t addr) { return hat_getkpfnum(addr); }

void swab(const void* from, void* to, size_t bytes) {
  const auto* source = static_cast<const uint8_t*>(from);
  auto* target = static_cast<uint8_t*>(to);
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    const uint8_t first = source[i];  // the two may be the same buffer
    target[i] = source[i + 1];
    target[i + 1] = first;
  }
}

int ddi_fls(uint32_t mask) {
  int position = 0;
  for (; mask != 0; mask >>= 1) position++;
  return position;
}

int ddi_ffs(uint32_t mask) { return ddi_fls(mask & -mask); }

void ddi_set_console_bell(ConsoleBell* bell) { write_once(ddi_console_bell_func, bell); }

void ddi_ring_console_bell(clock_t duration) {
  if (ConsoleBell* bell = read_once(ddi_console_bell_func)) bell(duration);
}
