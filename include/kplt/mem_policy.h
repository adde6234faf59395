// Where memory is placed. This machine has one locality group, so every policy gives the same pages and nothing ever
// migrates; policies are only remembered, because segments merge when theirs agree.
#pragma once

#include <vm/types.h>

struct anon_map;
struct lgrp_t;

enum lgrp_mem_policy_t : int {
  LGRP_MEM_POLICY_DEFAULT = 0,
  LGRP_MEM_POLICY_NEXT = 1,  // near the next thread to touch it
  LGRP_MEM_POLICY_SPREAD = 2,
};

extern "C" {

struct lgrp_mem_policy_info {
  lgrp_mem_policy_t mem_policy;
  int mem_reserved;
};
using lgrp_mem_policy_info_t = lgrp_mem_policy_info;

extern lgrp_mem_policy_t lgrp_mem_default_policy;

extern int lgrp_keep_policies;  // tunable: record placement advice, although it cannot bring any memory nearer

// Is placement advice acted on?
inline bool lgrp_optimizations() { return lgrp_keep_policies != 0; }

inline lgrp_mem_policy_t lgrp_mem_policy_default(size_t /*size*/, MapFlags /*type*/) { return lgrp_mem_default_policy; }
lgrp_mem_policy_t lgrp_madv_to_policy(Advice advice, size_t size, MapFlags type);

// The setters say whether that was the policy already.
bool lgrp_privm_policy_set(lgrp_mem_policy_t policy, lgrp_mem_policy_info_t* info, size_t size);
bool lgrp_shm_policy_set(lgrp_mem_policy_t policy, anon_map* amp, pgcnt_t index, vnode* vp, u_offset_t offset,
                         size_t size);
lgrp_mem_policy_info_t* lgrp_shm_policy_get(anon_map* amp, pgcnt_t index, vnode* vp, u_offset_t offset);

// Bracket the shared use of an anon map or a file.
inline void lgrp_shm_policy_init(anon_map* /*amp*/, vnode* /*vp*/) {}
inline void lgrp_shm_policy_fini(anon_map* /*amp*/, vnode* /*vp*/) {}

lgrp_t* lgrp_pfn_to_lgrp(pfn_t pfn);  // null for a frame that is not memory

void page_mark_migrate(seg* sp, caddr_t addr, size_t len, anon_map* amp, pgcnt_t index, vnode* vp, u_offset_t offset);
void page_migrate(seg* sp, caddr_t addr, size_t len, anon_map* amp, pgcnt_t index, vnode* vp, u_offset_t offset,
                  MapFlags type, bool soft_locked);
}
