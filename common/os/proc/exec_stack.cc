// The point of no return in exec: the arguments are gathered from the old image, the image is replaced by an empty
// address space, and the arguments are laid out at the top of it.
//
//   top - usrstack_size   argc
//                         argv[0] ... null
//                         envp[0] ... null
//   stackend              auxiliary vector, for the loader to write
//                         padding
//   top - nc - 4          the strings
//   top - 4               a spare word

#include <fs/uio.h>
#include <kplt/absent/audit.h>
#include <kplt/copy.h>
#include <kplt/hat.h>
#include <kplt/identity.h>
#include <kplt/page.h>
#include <kplt/time.h>
#include <os/guards.h>
#include <os/mem/kmem.h>
#include <os/proc/exec.h>
#include <os/resource/rctl.h>
#include <sparc/exec.h>
#include <vm/as.h>
#include <vm/syscalls.h>

#include "local.h"

extern "C" {
int exec_lpg_disable;  // heaps and stacks get base pages, whatever the loader wants
// For trying large pages out on programs that do not ask: 0 is off, -1 picks at random, anything else is an index.
int mpss_brkpgszsel;
int mpss_stkpgszsel;
}

namespace {

constexpr int RANDOM_PAGE_SIZE = -1;
// A random choice takes its index from the clock, shifted by a different amount for the heap and the stack so that
// the two choices do not always agree.
constexpr int HEAP_CLOCK_SHIFT = 8;
constexpr int STACK_CLOCK_SHIFT = 7;
constexpr int EXTRA_WORDS = 4;  // argc, two nulls and the spare word

int* offsets_end(const uarg_t* args) { return reinterpret_cast<int*>(args->stk_base + args->stk_size); }
int string_count(const uarg_t* args) { return offsets_end(args) - args->stk_offp; }
size_t string_bytes(const uarg_t* args) { return args->stk_strp - args->stk_base; }
int string_offset(const uarg_t* args, int index) { return offsets_end(args)[-1 - index]; }

int stk_add(uarg_t* args, const char* string, uio_seg space) {
  size_t room = reinterpret_cast<char*>(args->stk_offp) - args->stk_strp;
  if (room <= sizeof(int)) return E2BIG;
  room -= sizeof(int);
  *--args->stk_offp = string_bytes(args);

  size_t length;
  const int error = space == UIO_SYSSPACE ? copystr(string, args->stk_strp, room, &length)
                                          : copyinstr(string, args->stk_strp, room, &length);
  if (error != 0) return error == ENAMETOOLONG ? E2BIG : error;
  args->stk_strp += length;
  return 0;
}

int stk_getptr(const char* const* from, const char** value) {
  uint32_t word;
  if (fuword32(from, &word) != 0) return EFAULT;
  *value = reinterpret_cast<const char*>(word);
  return 0;
}

int stk_putptr(uint32_t* to, const void* value) { return suword32(to, reinterpret_cast<uintptr_t>(value)); }

// Adds the strings of a user vector from the `first` on, if it has that many.
int add_vector(uarg_t* args, const char* const* vector, int first) {
  for (int i = 0;; i++) {
    const char* string;
    if (const int error = stk_getptr(vector + i, &string)) return error;
    if (string == nullptr) return 0;
    if (i < first) continue;
    if (const int error = stk_add(args, string, UIO_USERSPACE)) return error;
  }
}

// An interpreter is given its own name and argument, and then the script's name in place of argv[0].
int add_interpreter(const execa* uap, uarg_t* args, const intpdata* intp) {
  if (const int error = stk_add(args, intp->intp_name, UIO_SYSSPACE)) return error;
  if (intp->intp_arg != nullptr) {
    if (const int error = stk_add(args, intp->intp_arg, UIO_SYSSPACE)) return error;
  }
  return args->fname != nullptr ? stk_add(args, args->fname, UIO_SYSSPACE) : stk_add(args, uap->fname, UIO_USERSPACE);
}

int stk_copyin(const execa* uap, uarg_t* args, const intpdata* intp, bool wants_auxv) {
  const bool interpreted = intp != nullptr && intp->intp_name != nullptr;
  if (interpreted) {
    if (const int error = add_interpreter(uap, args, intp)) return error;
  }
  if (const int error = add_vector(args, uap->argp, interpreted ? 1 : 0)) return error;
  const int argc = string_count(args);
  args->arglen = string_bytes(args);

  if (const int error = uap->envp != nullptr ? add_vector(args, uap->envp, 0) : 0) return error;
  args->na = string_count(args);
  args->ne = args->na - argc;

  if (wants_auxv) {
    if (const int error = stk_add(args, platform, UIO_SYSSPACE)) return error;
    if (const int error = stk_add(args, args->pathname, UIO_SYSSPACE)) return error;
  }
  args->nc = string_bytes(args);
  args->usrstack_size =
      round_up(args->nc + args->to_ptrsize * (args->na + EXTRA_WORDS) + args->auxsize, args->stk_align);
  return 0;
}

// Nearly every argument list fits in a page, so the buffer starts there and doubles.
int gather_strings(const execa* uap, uarg_t* args, const intpdata* intp, bool wants_auxv, KmemBuffer<char>& buffer) {
  for (size_t size = PAGESIZE;; size *= 2) {
    buffer.reset();
    buffer = KmemBuffer<char>{size};
    args->stk_size = size;
    args->stk_base = args->stk_strp = buffer.get();
    args->stk_offp = offsets_end(args);
    const int error = stk_copyin(uap, args, intp, wants_auxv);
    if (error == 0) return args->usrstack_size > args->ncargs ? E2BIG : 0;
    if (error != E2BIG || size >= args->ncargs) return error;
  }
}

void note_arguments(const uarg_t* args, user_t& u) {
  const size_t length = args->arglen == 0 ? 0 : min(args->arglen, PSARGSZ) - 1;
  memset(u.u_psargs, 0, PSARGSZ);
  for (size_t i = 0; i < length; i++) u.u_psargs[i] = args->stk_base[i] != '\0' ? args->stk_base[i] : ' ';
}

// The stack has just been grown to hold the image.
int stk_copyout(uarg_t* args, caddr_t top, auxv_t** auxvp, user_t& u) {
  const int argc = args->na - args->ne;
  const caddr_t strings = top - args->nc - args->to_ptrsize;
  const auto address_of = [&](int index) { return strings + string_offset(args, index); };
  auto* word = reinterpret_cast<uint32_t*>(top - args->usrstack_size);
  const auto put_vector = [&](int first, int end) {
    for (int i = first; i < end; i++) {
      if (stk_putptr(word++, address_of(i)) != 0) return false;
    }
    return stk_putptr(word++, nullptr) == 0;
  };

  u.u_argc = argc;
  if (suword32(word++, argc) != 0) return -1;
  u.u_argv = reinterpret_cast<uintptr_t>(word);
  if (!put_vector(0, argc)) return -1;
  u.u_envp = reinterpret_cast<uintptr_t>(word);
  if (!put_vector(argc, args->na)) return -1;
  args->stackend = reinterpret_cast<caddr_t>(word);
  if (copyout(args->stk_base, strings, args->nc) != 0) return -1;

  note_arguments(args, u);
  if (*auxvp != nullptr) {
    *(*auxvp)++ = {AuxType::platform_name, reinterpret_cast<uintptr_t>(address_of(args->na))};
    *(*auxvp)++ = {AuxType::path, reinterpret_cast<uintptr_t>(address_of(args->na + 1))};
  }
  return 0;
}

unsigned choose_page_size(unsigned wanted, int selector, int clock_shift) {
  if (exec_lpg_disable) return 0;
  if (wanted != 0 || selector == 0) return wanted;
  const unsigned index = selector == RANDOM_PAGE_SIZE ? gethrtime() >> clock_shift : selector;
  return index % page_num_pagesizes();
}

void describe_new_image(proc_t* p, const uarg_t* args, caddr_t top) {
  MutexGuard guard{p_lock(p)};
  p->p_brkbase = nullptr;
  p->p_brksize = p->p_stksize = 0;
  p->p_user.u_execsw = args->execswp;
  p->p_model = args->to_model;
  p->p_usrstack = top;
  p->p_stkprot = args->stk_prot;
  p->p_brkpageszc = choose_page_size(args->brkpageszc, mpss_brkpgszsel, HEAP_CLOCK_SHIFT);
  p->p_stkpageszc = choose_page_size(args->stkpageszc, mpss_stkpgszsel, STACK_CLOCK_SHIFT);
  rctl_set_reset(p->p_rctls, p);
}

}  // namespace

void enter_new_address_space(proc_t* p) {
  as* space = as_alloc();
  space->a_userlimit = p->p_usrstack;
  {
    MutexGuard guard{p_lock(p)};
    p->p_as = space;
  }
  hat_setup(space->a_hat);
}

int exec_args(execa* uap, uarg_t* args, intpdata* intp, auxv_t** auxvp) {
  proc_t* p = curproc();
  const auto top = reinterpret_cast<caddr_t>(_userlimit32);
  args->from_model = p->p_model;
  args->from_ptrsize = args->to_ptrsize = sizeof(uint32_t);
  args->ncargs = NCARGS;
  args->stk_align = STACK_ALIGN;

  flush_user_windows_to_stack();
  KmemBuffer<char> buffer;
  if (const int error = gather_strings(uap, args, intp, *auxvp != nullptr, buffer)) return error;
  if (const int error = exitlwps(false)) return error;

  release_image_attachments(p);
  if (audit_active) audit_exec(args->stk_base, args->stk_base + args->arglen, args->na - args->ne, args->ne);
  relvm();
  discard_user_windows();  // any that could not be written must not land in the new image

  describe_new_image(p, args, top);
  exec_set_sp(args->usrstack_size);
  enter_new_address_space(p);
  // The image's first store would fault on the empty stack and grow it; growing it here does the same without the
  // fault. If it cannot grow, the stores fail as they would have.
  grow(top - args->usrstack_size);
  return stk_copyout(args, top, auxvp, p->p_user);
}
