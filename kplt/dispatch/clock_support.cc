// The platform's small share in the clock's book-keeping.
#include <kplt/time.h>
#include <os/thread/lwp.h>

int snooping;
uint32_t snoop_interval = 50 * MICROSEC;

// The machine has no fault light to turn on.
void plat_tod_fault(TodFault) {}

// The time that was not charged to it by the clock is taken to have been spent asleep.
void estimate_msacct(kthread_t* t, hrtime_t now) {
  klwp_t* lwp = t->t_lwp;
  mstate& accounts = lwp->lwp_mstate;
  const hrtime_t user = hrtime_t{lwp->lwp_utime} * nsec_per_tick;
  const hrtime_t system = hrtime_t{lwp->lwp_stime} * nsec_per_tick;
  for (hrtime_t& account : accounts.ms_acct) account = 0;
  accounts.ms_acct[raw(Microstate::user)] = user;
  accounts.ms_acct[raw(Microstate::system)] = system;
  accounts.ms_acct[raw(Microstate::sleep)] = max<hrtime_t>(now - accounts.ms_start - user - system, 0);
  accounts.ms_state_start = now;
}
