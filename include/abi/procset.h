// Naming processes: by one id, or as a set made of two.
#pragma once

#include <abi/types.h>

enum class idtype_t : uint32_t { pid, ppid, pgid, sid, cid, uid, gid, all, lwpid, taskid, projid };
enum class idop_t : uint32_t { difference, intersection, either, exclusive };

constexpr id_t P_MYID = -1;  // the caller's own id of that type

struct procset {
  idop_t p_op;
  idtype_t p_lidtype;
  id_t p_lid;
  idtype_t p_ridtype;
  id_t p_rid;
};
using procset_t = procset;
static_assert(sizeof(procset_t) == 20);

// The processes that have one id.
constexpr procset_t procset_of(idtype_t type, id_t id) {
  return {idop_t::intersection, type, id, idtype_t::all, P_MYID};
}
