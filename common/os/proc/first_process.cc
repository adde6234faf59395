// The birth of init. Its process has no image to call exec from, so it is given an address space with nothing in it but
// the arguments, and the kernel makes the call on its behalf.

#include <os/boot.h>
#include <os/copy.h>
#include <os/lib/string.h>
#include <os/proc/core.h>
#include <os/proc/exec.h>

#include "local.h"

const char* initname = "/etc/init";

namespace {

constexpr size_t INIT_PATH_SIZE = 128;

struct InitOption {
  BootFlags flag;
  char letter;
};

constexpr InitOption INIT_OPTIONS[] = {
    {BootFlags::flush_cache, 'f'},    {BootFlags::verbose, 'v'},     {BootFlags::reconfigure, 'r'},
    {BootFlags::no_boot_script, 'b'}, {BootFlags::single_user, 's'},
};

// Grows down from the top of user memory.
class UserStack {
 public:
  explicit UserStack(caddr_t top) : sp_{top} {}

  caddr_t push(const void* bytes, size_t size, size_t align) {
    sp_ = round_down(sp_, align) - size;
    if (copyout(bytes, sp_, size) != 0) panic("can't create stack for init");
    return sp_;
  }
  caddr_t push(const char* string) { return push(string, strlen(string) + 1, 1); }

 private:
  caddr_t sp_;
};

caddr_t push_options(UserStack& stack) {
  char options[count_of(INIT_OPTIONS) + 2] = "-";
  char* next = options + 1;
  for (const InitOption& option : INIT_OPTIONS) {
    if (has(boothowto, option.flag)) *next++ = option.letter;
  }
  return stack.push(options);
}

int exec_init() {
  if (strlen(initname) >= INIT_PATH_SIZE) return ENAMETOOLONG;
  UserStack stack{curproc()->p_usrstack};
  const caddr_t options = push_options(stack);
  const caddr_t path = stack.push(initname);
  const caddr_t vector[] = {path, options, nullptr};
  const caddr_t argv = stack.push(vector, sizeof vector, alignof(caddr_t));

  // Look, to debuggers and to the way out of the kernel, as if the process had made the call itself.
  klwp_t* lwp = curlwp();
  lwp->lwp_ap = lwp->lwp_arg;
  lwp->lwp_arg[0] = reinterpret_cast<uintptr_t>(path);
  lwp->lwp_arg[1] = reinterpret_cast<uintptr_t>(argv);
  lwp->lwp_arg[2] = 0;
  curthread->t_sysnum = SYS_exece;
  init_mstate(curthread, Microstate::system);
  return exec_common(path, reinterpret_cast<const char* const*>(argv), nullptr);
}

}  // namespace

void icode() {
  proc_t* p = curproc();
  proc_init = p;
  p->p_model = DATAMODEL_32;
  p->p_stkprot = Prot::read_write | Prot::user;
  p->p_usrstack = reinterpret_cast<caddr_t>(_userlimit32);
  p->p_utime = p->p_stime = p->p_cutime = p->p_cstime = 0;
  p->p_stk_ctl = INT32_MAX;
  enter_new_address_space(p);
  init_core();

  if (const int error = exec_init()) panic("Can't invoke %s, error %d\n", initname, error);
  lwp_rtt();
}
