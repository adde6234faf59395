// Making, removing and protecting a process's mappings.
#include <fs/file.h>
#include <fs/vnode.h>
#include <os/usync/usync.h>
#include <vm/seg_vn.h>
#include <vm/watch.h>

#include "internal.h"

namespace {

constexpr MapFlags KNOWN_FLAGS = MapFlags::shared | MapFlags::priv | MapFlags::fixed | MapFlags::no_reserve |
                                 MapFlags::low32 | MapFlags::anon | MapFlags::align | MapFlags::modern;
constexpr int NO_FILE = -1;
constexpr Prot UNKNOWN_PROT{0x80};  // no mapping allows it

Prot user_prot(uint32_t word) { return (word > raw(Prot::all) ? UNKNOWN_PROT : Prot(word)) | Prot::user; }

int check_range(caddr_t addr, size_t len, Prot prot, MapFlags flags) {
  if (!is_aligned(addr, PAGESIZE)) return EINVAL;
  as* space = curproc()->p_as;
  const caddr_t limit = has(flags, MapFlags::low32) ? caddr_t(_userlimit32) : space->a_userlimit;
  const RangeCheck verdict = valid_usr_range(addr, len, prot, space, limit);
  return verdict == RangeCheck::ok ? 0 : verdict == RangeCheck::bad_prot ? ENOTSUP : ENOMEM;
}

// Other memory may come to lie at these addresses, and must not be taken for the objects that are there now.
void forget_sync_objects(caddr_t addr, size_t len) {
  proc_t* p = curproc();
  const OpenedPages robust_mutexes{addr, len, S_WRITE};
  MutexGuard guard{p->p_lcp_mutexinitlock};
  if (p->p_lcp != nullptr) lwpchan_delete_mapping(p->p_lcp, addr, addr + round_up(len, PAGESIZE));
}

int prepare_fixed(caddr_t addr, size_t len, Prot prot, MapFlags flags) {
  if (int error = check_range(addr, len, prot, flags)) return error;
  forget_sync_objects(addr, len);
  return 0;
}

// as_place_and_map. It and the steps that lead to it for anonymous memory (map_segvn, zmap, smmap_common, map_low)
// are inline in the calls' own frames, so that the search for a place and the segment's creation, the deepest part of
// an mmap, run that many register windows nearer the trap.
[[gnu::always_inline]] inline int place_and_map(as* space, caddr_t* addr, size_t len, offset_t offset, MapFlags flags,
                                                seg_create_t create, void* args) {
  RangeLockGuard range{space};
  if (has(flags, MapFlags::fixed)) {
    as_unmap(space, *addr, len);
  } else {
    map_addr(addr, len, offset, true, flags);
    if (*addr == nullptr) return ENOMEM;
  }
  return as_map(space, *addr, len, create, args);
}

// segvn_map.
[[gnu::always_inline]] inline int map_segvn(vnode* vp, offset_t offset, as* space, caddr_t* addr, size_t len, Prot prot,
                                            Prot maxprot, MapFlags flags, cred* cr) {
  segvn_crargs args{.vp = vp,
                    .cred = cr,
                    .offset = vp != nullptr ? u_offset_t(offset) : 0,
                    .type = flags & MapFlags::type,
                    .prot = prot,
                    .maxprot = maxprot,
                    .flags = flags & ~MapFlags::type};
  return place_and_map(space, addr, len, offset, flags, segvn_create, &args);
}

[[gnu::always_inline]] inline int zmap(as* space, caddr_t* addr, size_t len, Prot prot, MapFlags flags,
                                       offset_t offset) {
  if (!has_all(Prot::all, prot)) return EACCES;
  if (int error = has(flags, MapFlags::fixed) ? prepare_fixed(*addr, len, prot, flags) : 0) return error;
  return map_segvn(nullptr, offset, space, addr, len, prot, Prot::all, flags, nullptr);
}

int map_file(const file_t* fp, caddr_t* addr, size_t len, Prot prot, MapFlags flags, offset_t offset) {
  vnode_t* vp = fp->f_vnode;
  if (has(flags, MapFlags::anon)) return EINVAL;
  if (vp->v_type == VREG) {
    const offset_t largest = has(fp->f_flag, FileFlags::large_file) ? LARGE_OFFSET_MAX : SMALL_OFFSET_MAX;
    if (offset < 0) return EINVAL;
    if (offset_t{len} > largest - offset) return EOVERFLOW;
  }
  const bool may_write = has(flags, MapFlags::priv) || has(fp->f_flag, FileFlags::write);
  const Prot maxprot = may_write ? Prot::all : Prot::all & ~Prot::write;
  if (!has_all(maxprot, prot) || !has(fp->f_flag, FileFlags::read)) return EACCES;
  if (int error = has(flags, MapFlags::fixed) ? prepare_fixed(*addr, len, prot, flags) : 0) return error;

  const int error =
      vp->v_op->vop_map(vp, offset, curproc()->p_as, addr, len, prot, maxprot, flags & ~MapFlags::modern, fp->f_cred);
  if (error == 0 && vp->v_type == VREG && has(prot, Prot::exec)) vn_set_flags(vp, VnodeFlags::executed);
  return error;
}

bool is_valid_alignment(uintptr_t alignment) {
  return alignment == 0 || (alignment >= PAGESIZE && (alignment & (alignment - 1)) == 0);
}

[[gnu::always_inline]] inline int smmap_common(caddr_t* addr, size_t len, Prot prot, MapFlags flags, const file_t* fp,
                                               offset_t offset) {
  if (has(flags, ~KNOWN_FLAGS)) return EINVAL;
  if (!has(flags, MapFlags::modern)) flags |= MapFlags::fixed;
  if (has(flags, MapFlags::shared) == has(flags, MapFlags::priv)) return EINVAL;
  if (has(flags, MapFlags::align) && (has(flags, MapFlags::fixed) || !is_valid_alignment(uintptr_t(*addr)))) {
    return EINVAL;
  }
  if (len == 0 || !is_aligned(offset, PAGESIZE)) return EINVAL;
  if (len > INT32_MAX) return ENOMEM;
  return fp == nullptr ? zmap(curproc()->p_as, addr, len, prot, flags, offset)
                       : map_file(fp, addr, len, prot, flags, offset);
}

[[gnu::always_inline]] inline int map_low(caddr_t addr, size_t len, uint32_t prot, MapFlags flags, int fd,
                                          offset_t offset) {
  if (has(flags, MapFlags::low32)) return set_errno(EINVAL);
  const FileRef file{fd};
  if (!file && (fd != NO_FILE || !has(flags, MapFlags::anon))) return set_errno(EBADF);
  const int error = smmap_common(&addr, len, user_prot(prot), flags | MapFlags::low32, file.get(), offset);
  return error != 0 ? set_errno(error) : int(uintptr_t(addr));
}

}  // namespace

int as_place_and_map(as* space, caddr_t* addr, size_t len, offset_t offset, MapFlags flags, seg_create_t create,
                     void* args) {
  return place_and_map(space, addr, len, offset, flags, create, args);
}

int segvn_map(vnode* vp, offset_t offset, as* space, caddr_t* addr, size_t len, Prot prot, Prot maxprot, MapFlags flags,
              cred* cr) {
  return map_segvn(vp, offset, space, addr, len, prot, maxprot, flags, cr);
}

int smmap32(caddr_t addr, size_t len, uint32_t prot, MapFlags flags, int fd, int32_t offset) {
  return map_low(addr, len, prot, flags, fd, offset);
}

int smmaplf32(caddr_t addr, size_t len, uint32_t prot, MapFlags flags, int fd, uint32_t offhi, uint32_t offlo) {
  return map_low(addr, len, prot, flags, fd, offset_t(uint64_t{offhi} << 32 | offlo));
}

int munmap(caddr_t addr, size_t len) {
  if (!is_aligned(addr, PAGESIZE) || len == 0 || !is_valid_range(addr, len)) return set_errno(EINVAL);
  forget_sync_objects(addr, len);
  return as_unmap(curproc()->p_as, addr, len) == 0 ? 0 : set_errno(EINVAL);
}

int mprotect(caddr_t addr, size_t len, uint32_t prot) {
  if (len == 0) return set_errno(EINVAL);
  if (int error = check_range(addr, len, user_prot(prot), MapFlags::none)) return set_errno(error);
  return syscall_result(as_setprot(curproc()->p_as, addr, len, user_prot(prot)));
}
