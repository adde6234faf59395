// Putting the parts of a program into the new address space. Addresses and lengths here come from the file, and are
// trusted for nothing.

#include <fs/vnode.h>
#include <kplt/address.h>
#include <kplt/copy.h>
#include <kplt/memory.h>
#include <os/guards.h>
#include <os/held.h>
#include <os/proc/cred.h>
#include <os/proc/exec.h>
#include <os/tunables.h>
#include <vm/as.h>
#include <vm/pageout.h>
#include <vm/seg_vn.h>

namespace {

bool fits_user_space(as* space, caddr_t addr, size_t len, size_t zfodlen, Prot prot) {
  const size_t size = len + zfodlen;
  if (size < len || !is_user_range(addr, size)) return false;
  const caddr_t base = round_down(addr, PAGESIZE);
  return valid_usr_range(base, addr + size - base, prot, space, space->a_userlimit) == RangeCheck::ok;
}

// A small program is brought in at once, which is cheaper than a fault for each page. For a large one the page daemon
// is told what is about to be asked for.
void anticipate_faults(as* space, caddr_t base, size_t size) {
  const spgcnt_t pages = btopr(size);
  const spgcnt_t free = freemem;
  const spgcnt_t plenty = lotsfree;
  if (pages < free - spgcnt_t(desfree) && size < _pgthresh) {
    as_fault(space->a_hat, space, base, size, F_INVAL, S_READ);
  } else if (free - plenty < pages && deficit < plenty) {
    deficit += min(pages + plenty - free, plenty - deficit);
  }
}

void bring_in_for_writing(as* space, caddr_t page) { as_fault(space->a_hat, space, page, PAGESIZE, F_INVAL, S_WRITE); }

int map_file(as* space, vnode_t* vp, caddr_t base, size_t size, off_t offset, Prot prot) {
  const int error =
      vp->v_op->vop_map(vp, offset, space, &base, size, prot, Prot::all, MapFlags::priv | MapFlags::fixed, curcred());
  if (error == 0) anticipate_faults(space, base, size);
  return error;
}

int map_zeros(as* space, caddr_t base, size_t size, unsigned szc) {
  if (szc == 0) return as_map(space, base, size, segvn_create, zfod_argsp);
  segvn_crargs large = *zfod_argsp;
  large.szc = szc;
  return as_map(space, base, size, segvn_create, &large);
}

int protect(as* space, caddr_t base, size_t size, Prot prot) {
  return prot == Prot::all ? 0 : as_setprot(space, base, size, prot);
}

int read_file(as* space, vnode_t* vp, caddr_t addr, size_t len, off_t offset, Prot prot) {
  const caddr_t base = round_down(addr, PAGESIZE);
  const size_t size = addr + len - base;
  if (const int error = map_zeros(space, base, size, 0)) return error;
  if (len != 0) {
    const int error = vn_rdwr(UIO_READ, vp, addr, len, offset, UIO_USERSPACE, FileFlags::none, 0, curcred(), nullptr);
    if (error != 0) return error;
  }
  return protect(space, base, size, prot);
}

}  // namespace

int execmap(vnode_t* vp, caddr_t addr, size_t len, size_t zfodlen, off_t offset, Prot prot, bool page, unsigned szc) {
  as* space = curproc()->p_as;
  if (len == 0 && zfodlen == 0) return 0;
  if (!fits_user_space(space, addr, len, zfodlen, prot)) return ENOMEM;

  const caddr_t base = round_down(addr, PAGESIZE);
  const caddr_t file_end = addr + len;
  if (file_end != base) {
    const int error = page ? map_file(space, vp, base, file_end - base, round_down(offset, PAGESIZE), prot)
                           : read_file(space, vp, addr, len, offset, prot);
    if (error != 0) return error;
  }
  if (zfodlen == 0) return 0;

  // The rest of the page where the file's part ends is zeroed. A mapped page shows whatever follows in the file, so
  // zeros are written into it. Anonymous memory is zero already: a page that was read into is in, and one with nothing
  // read into it is brought in for writing, as writing the zeros would have.
  const caddr_t page_end = round_up(file_end, PAGESIZE);
  if (page_end != file_end) {
    if (page && uzero(file_end, page_end - file_end) != 0) return EFAULT;
    if (!page && len == 0 && has(prot, Prot::write)) bring_in_for_writing(space, round_down(file_end, PAGESIZE));
  }
  const caddr_t end = file_end + zfodlen;
  if (end <= page_end) return 0;
  if (const int error = map_zeros(space, page_end, end - page_end, szc)) return error;
  return protect(space, page_end, end - page_end, prot);
}

void setexecenv(const execenv* env) {
  proc_t* p = curproc();
  auto program = Held<vnode_t>::share(env->ex_vp);
  MutexGuard guard{p_lock(p)};
  p->p_bssbase = env->ex_bssbase;
  p->p_brkbase = env->ex_brkbase;
  p->p_brksize = env->ex_brksize;
  program.reset(std::exchange(p->p_exec, program.hand_over()));  // the old one, released after the lock
  curlwp()->lwp_sigaltstack = {.ss_flags = StackFlags::disabled};
}
