// The vnode segment driver, which maps nearly all user memory: a range of a file, shared or copy-on-write, or anonymous
// memory. Make one with as_map(space, addr, size, segvn_create, &args).
#pragma once

#include <kplt/mem_policy.h>
#include <kplt/mutex.h>
#include <kplt/rwlock.h>
#include <vm/anon.h>
#include <vm/seg.h>

// Whose placement policy a new piece of anonymous memory adopts.
enum class PolicyHeir : uint32_t {
  none = 0,
  below = 1,  // the heap grows up from its neighbour
  above = 2,  // the stack grows down from its neighbour
};

extern "C" {

// The state of one page of a segment, once its pages differ.
struct vpage {
  Prot nvp_prot;
  uint8_t nvp_advice;

  static constexpr uint8_t ADVICE_MASK = 0x07;
  static constexpr uint8_t LOCKED = 0x80;  // locked in memory on behalf of this segment

  Advice advice() const { return Advice(nvp_advice & ADVICE_MASK); }
  void set_advice(Advice advice) { nvp_advice = (nvp_advice & ~ADVICE_MASK) | uint8_t(advice); }
  bool locked() const { return nvp_advice & LOCKED; }
  void set_locked(bool locked) { nvp_advice = locked ? nvp_advice | LOCKED : nvp_advice & ~LOCKED; }
};

struct segvn_crargs {
  vnode* vp = nullptr;
  struct cred* cred = nullptr;     // null: the calling thread's
  u_offset_t offset = 0;           // into the file, or into `amp`
  MapFlags type = MapFlags::none;  // shared or priv
  Prot prot = Prot::none;
  Prot maxprot = Prot::none;
  MapFlags flags = MapFlags::none;  // only no_reserve has an effect
  anon_map* amp = nullptr;          // existing anonymous memory to map
  uint_t szc = 0;
  PolicyHeir lgrp_mem_policy_flags = PolicyHeir::none;
};

struct segvn_data {
  krwlock_t lock;       // reader for faults and queries; writer to change protection, advice or locks
  kmutex_t segp_slock;  // held across a miss in the page-lock cache
  bool pageprot;        // protections are in `vpage`, not in `prot`
  Prot prot;
  Prot maxprot;
  MapFlags type;
  u_offset_t offset;    // the file offset of s_base
  vnode* vp;            // held; null for anonymous memory
  pgcnt_t anon_index;   // the slot of s_base
  anon_map* amp;        // null until needed
  struct vpage* vpage;  // null until needed, then one for each page
  struct cred* cred;
  size_t swresv;  // bytes of swap reserved
  Advice advice;
  bool pageadvice;  // advice is in `vpage`, not in `advice`
  MapFlags flags;
  ssize_t softlockcnt;  // pages held for I/O; under freemem_lock
  lgrp_mem_policy_info_t policy_info;
};

extern const seg_ops segvn_ops;

// Ready-made arguments for private zero-filled memory.
extern segvn_crargs* const zfod_argsp;
extern segvn_crargs* const kzfod_argsp;  // without user access
extern segvn_crargs* const stack_exec_argsp;
extern segvn_crargs* const stack_noexec_argsp;

extern int noexec_user_stack;
extern int segvn_anypgsz;

// Needs the kernel allocator.
void segvn_init();
int segvn_create(seg* sp, void* args);
// as_place_and_map for a file or, without one, for fresh anonymous memory.
int segvn_map(vnode* vp, offset_t offset, as* space, caddr_t* addr, size_t len, Prot prot, Prot maxprot, MapFlags flags,
              cred* cr);

inline SizeFallback segvn_size_fallback() { return segvn_anypgsz ? SizeFallback::any : SizeFallback::exact; }
}
