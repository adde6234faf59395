// Memory placement on a machine with one locality group: see <kplt/mem_policy.h>.
#include <kplt/lgrp.h>
#include <kplt/mem_policy.h>
#include <kplt/page.h>

// Answers placement requests on a machine where placement makes no difference: advice becomes a
// policy, memory of any address belongs to the root group, and the two migration calls do nothing.
lgrp_mem_policy_t lgrp_mem_default_policy = LGRP_MEM_POLICY_DEFAULT;
int lgrp_keep_policies;

namespace {

lgrp_mem_policy_info_t shared_policy;

}  // namespace

lgrp_mem_policy_t lgrp_madv_to_policy(Advice advice, size_t size, MapFlags type) {
  if (advice == Advice::place_near_next) return LGRP_MEM_POLICY_NEXT;
  return advice == Advice::place_spread ? LGRP_MEM_POLICY_SPREAD : lgrp_mem_policy_default(size, type);
}

bool lgrp_privm_policy_set(lgrp_mem_policy_t policy, lgrp_mem_policy_info_t* info, size_t) {
  // The exchange hands back the old policy, so true means that nothing changed and false that a
  // new policy has just been stored.
  return std::exchange(info->mem_policy, policy) == policy;
}

// Stores nothing: true means that the request already equals the one record which all shared
// memory has in common.
bool lgrp_shm_policy_set(lgrp_mem_policy_t policy, anon_map*, pgcnt_t, vnode*, u_offset_t, size_t) {
  return policy == shared_policy.mem_policy;
}

lgrp_mem_policy_info_t* lgrp_shm_policy_get(anon_map*, pgcnt_t, vnode*, u_offset_t) { return &shared_policy; }

// A frame that is not memory has no group, so callers must expect null.
lgrp_t* lgrp_pfn_to_lgrp(pfn_t pfn) { return pf_is_memory(pfn) ? lgrp_root : nullptr; }

void page_mark_migrate(seg*, caddr_t, size_t, anon_map*, pgcnt_t, vnode*, u_offset_t) {}
void page_migrate(seg*, caddr_t, size_t, anon_map*, pgcnt_t, vnode*, u_offset_t, MapFlags, bool) {}
