// Small helpers that the whole file layer shares.
#pragma once

#include <fs/vnode.h>
#include <kplt/memory.h>
#include <os/mem/kmem.h>

// A stale handle means that the file went away under a name that may still be good: start again from the name.
template <typename Attempt>
[[gnu::always_inline]] inline int retry_while_stale(Attempt attempt) {
  int error;
  do {
    error = attempt();
  } while (error == ESTALE);
  return error;
}

// Whether a table whose length a user chose can be had at all. Asking for more would overflow or sleep for ever.
template <typename Entry>
bool table_fits(uint32_t length) {
  return uint64_t{length} * sizeof(Entry) <= uint64_t{physmem} * PAGESIZE / 4;
}

VnodeRef hold_current_directory();

// vn_remove for a system call that names its path with a user's address: the call's result, its error set.
int remove_for_call(uintptr_t path_address, rm what);

// Moves a hold to the root of whatever is mounted on its vnode.
inline int traverse(VnodeRef& vp) {
  if (vp->v_vfsmountedhere == nullptr) return 0;
  vnode_t* top = vp.hand_over();
  const int error = traverse(&top);
  vp.reset(top);
  return error;
}

// Receives what vop_getsecattr returns, and frees it.
struct AclResult : vsecattr, Immovable {
  explicit AclResult(AclMask wanted) : vsecattr{.vsa_mask = wanted} {}
  ~AclResult() {
    if (vsa_aclentp != nullptr) kmem_delete_array(vsa_aclentp, vsa_aclcnt);
    if (vsa_dfaclentp != nullptr) kmem_delete_array(vsa_dfaclentp, vsa_dfaclcnt);
  }
};
