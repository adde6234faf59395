// The sizes and limits of this machine's kernel. Those that are 0 here are worked out from the memory, unless the
// configuration file sets them.

#include <kplt/dispatch.h>
#include <kplt/memory.h>
#include <os/log/cmn_err.h>
#include <os/proc/cred.h>
#include <os/proc/pid.h>
#include <os/tunables.h>

var v;
int maxusers;
int bufhwm;
int rstchown = 1;
int ngroups_max = 16;
pid_t maxpid;
pid_t jump_pid;
size_t _pgthresh = 256 * 1024;

extern "C" {
int max_nprocs;
int maxuprc;
int reserved_procs = 5;  // kept for the superuser
pid_t pidmax = 30000;
int autoup = 30;
}

namespace {

constexpr pgcnt_t PAGES_PER_USER = btop(1 << 20);
constexpr int PROCESSES_PER_USER = 16;
constexpr int SYSTEM_PROCESSES = 10;
constexpr int MAX_PROCESSES = 30000;  // a session counts its members in 16 bits
constexpr int BUFFERS_AT_A_TIME = 100;

void keep_within(const char* name, int& value, int low, int high) {
  const int allowed = clamp(value, low, high);
  if (allowed != value) cmn_err(Severity::warning, "%s limited to %d", name, allowed);
  value = allowed;
}

}  // namespace

// Every default is its variable's initial value, so there is nothing to prepare.
void param_preset() {}

void param_check() {
  check_memory_tunables();
  keep_within("ngroups_max", ngroups_max, 0, 32);
  keep_within("maxusers", maxusers, 0, 4096);
  keep_within("max_nprocs", max_nprocs, 0, MAX_PROCESSES);
  keep_within("reserved_procs", reserved_procs, 0, SYSTEM_PROCESSES);
  keep_within("pidmax", pidmax, 2 * SYSTEM_PROCESSES, 999'999);
  keep_within("autoup", autoup, 1, 3600);
}

void tunables_init() {
  param_check();
  if (maxusers == 0) maxusers = max(physmem / PAGES_PER_USER, 8);
  if (max_nprocs == 0) max_nprocs = min(SYSTEM_PROCESSES + PROCESSES_PER_USER * maxusers, MAX_PROCESSES);
  maxpid = pidmax;
  v.v_proc = clamp(max_nprocs, 2 * SYSTEM_PROCESSES, maxpid);
  v.v_maxupttl = v.v_proc - reserved_procs;
  v.v_maxup = maxuprc = maxuprc > 0 ? min(maxuprc, v.v_maxupttl) : v.v_maxupttl;
  v.v_maxsyspri = maxclsyspri;
  v.v_buf = BUFFERS_AT_A_TIME;
  v.v_bufhwm = bufhwm;
  v.v_autoup = autoup;
}
