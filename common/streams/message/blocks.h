// The steps that every kind of data block goes through when it is made, handed out and taken back.
#pragma once

#include <kplt/cpu.h>
#include <os/debug/ftrace.h>
#include <os/mem/kmem.h>
#include <streams/flow_trace.h>

constexpr size_t DBLK_ALIGN = 64;

// Gives a new cache object its message block and the state that it keeps while cached. False when memory is short.
bool construct_data_block(dblk_t* dbp, void* cache, dblk_free_t lastfree, AllocFlags kmflags);
void destruct_data_block(dblk_t* dbp);

// The empty data message of a block fresh from its cache.
inline mblk_t* hand_out(dblk_t* dbp) {
  dbp->db_ref = 1;
  dbp->db_type = MSGT_DATA;
  dbp->db_flags = {};
  dbp->db_struioflag = {};

  mblk_t* mp = dbp->db_mblk;
  mp->b_next = mp->b_prev = mp->b_cont = nullptr;
  mp->b_rptr = mp->b_wptr = dbp->db_base;
  mp->b_band = 0;
  mp->b_ftflag = 0;
  mp->b_flag = {};
  return mp;
}

// Makes a block fit to be cached again.
inline void take_back(dblk_t* dbp) {
  if (dbp->db_fthdr != nullptr) [[unlikely]]
    str_ftflow(dbp);
  dbp->db_uid = NO_DATA_OWNER;
  dbp->db_projid = NO_DATA_OWNER;
}

inline mblk_t* trace_call(const char* event, mblk_t* mp) {
  // ftrace_enabled, read inline: every block that is made or freed asks it.
  if (has(curcpu()->cpu_ftrace.ftd_state, FtraceState::enabled)) [[unlikely]]
    ftrace_1(event, reinterpret_cast<uintptr_t>(mp));
  return mp;
}
