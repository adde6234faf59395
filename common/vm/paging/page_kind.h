// The statistics tell anonymous pages, programs' pages and other files' pages apart.
#pragma once

#include <fs/vnode.h>
#include <kplt/cpu.h>
#include <kplt/page.h>

struct PageKind {
  uint32_t cpu_vminfo_t::*pushed;
  uint32_t cpu_vminfo_t::*freed;
};

inline PageKind kind_of(const page_t* pp) {
  const vnode_t* vp = pp->p_vnode;
  if (vp == nullptr || has(vp->v_flag, VnodeFlags::swapfs)) return {&cpu_vminfo_t::anonpgout, &cpu_vminfo_t::anonfree};
  if (has(vp->v_flag, VnodeFlags::executed)) return {&cpu_vminfo_t::execpgout, &cpu_vminfo_t::execfree};
  return {&cpu_vminfo_t::fspgout, &cpu_vminfo_t::fsfree};
}
