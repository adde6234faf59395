// Deadlock detection, in a graph whose vertices are lock owners. One of its edges stands for all the edges, in any lock
// graph, from one owner's requests to another's; a cycle is a deadlock. Only owners with edges are in it.
//
// flock_lock guards it all.
#include <os/mem/kmem.h>
#include <os/ranges.h>

#include "graph.h"

extern "C" {
uint32_t flk_proc_vertex_allocs, flk_proc_vertex_frees, flk_proc_edge_allocs, flk_proc_edge_frees;
}

namespace {

constexpr int SLOTS_AT_A_TIME = 100;

struct proc_vertex_t;

struct proc_edge_t {
  proc_edge_t* next;
  int refcount;
  proc_vertex_t* to_proc;
};

struct proc_vertex_t {
  pid_t pid;
  int32_t sysid;
  proc_edge_t* edges;
  int incount;
  proc_edge_t* p_sedge;  // where the search will go on from it
  proc_vertex_t* p_stack;
  uint32_t atime;  // the marks of the searches that last arrived at it, and left it for good
  uint32_t dtime;
  int index;
};

struct proc_graph {
  proc_vertex_t** slots;
  int gcount;
  int free;
  uint32_t mark;
} pgraph;

bool holds_owner_of(int index, const lock_descriptor_t* lock) {
  const proc_vertex_t* const vertex = pgraph.slots[index];
  return vertex != nullptr && vertex->pid == lock->l_flock.l_pid && vertex->sysid == lock->l_flock.l_sysid;
}

int free_slot() {
  if (pgraph.free == 0) {
    const auto old = KmemBuffer<proc_vertex_t*>::adopt(pgraph.slots, pgraph.gcount);
    pgraph.slots = kmem_new_array<proc_vertex_t*>(pgraph.gcount + SLOTS_AT_A_TIME);
    if (old) memcpy(pgraph.slots, old.get(), old.bytes());
    pgraph.gcount += SLOTS_AT_A_TIME;
    pgraph.free = SLOTS_AT_A_TIME;
  }
  int index = 0;
  while (pgraph.slots[index] != nullptr) index++;
  return index;
}

proc_vertex_t* flk_get_proc_vertex(lock_descriptor_t* lock) {
  if (lock->pvertex >= 0 && holds_owner_of(lock->pvertex, lock)) return pgraph.slots[lock->pvertex];
  for (lock->pvertex = 0; lock->pvertex < pgraph.gcount; lock->pvertex++) {
    if (holds_owner_of(lock->pvertex, lock)) return pgraph.slots[lock->pvertex];
  }

  auto* const vertex = kmem_new<proc_vertex_t>();
  flk_proc_vertex_allocs++;
  vertex->pid = lock->l_flock.l_pid;
  vertex->sysid = lock->l_flock.l_sysid;
  vertex->index = lock->pvertex = free_slot();
  pgraph.slots[vertex->index] = vertex;
  pgraph.free--;
  return vertex;
}

void flk_proc_release(proc_vertex_t* vertex) {
  if (vertex->edges != nullptr || vertex->incount != 0) return;
  pgraph.slots[vertex->index] = nullptr;
  pgraph.free++;
  flk_proc_vertex_frees++;
  kmem_delete(vertex);
}

proc_edge_t* find_edge(const proc_vertex_t* from, const proc_vertex_t* to) {
  for (proc_edge_t& link : chain<&proc_edge_t::next>(from->edges)) {
    if (link.to_proc == to) return &link;
  }
  return nullptr;
}

void count_edge(const edge_t* link) {
  proc_vertex_t* const from = flk_get_proc_vertex(link->from_vertex);
  proc_vertex_t* const to = flk_get_proc_vertex(link->to_vertex);
  if (proc_edge_t* existing = find_edge(from, to)) {
    existing->refcount++;
    return;
  }
  auto* const fresh = kmem_new<proc_edge_t>();
  flk_proc_edge_allocs++;
  *fresh = {from->edges, 1, to};
  from->edges = fresh;
  to->incount++;
}

void discount_edge(const edge_t* link) {
  proc_vertex_t* const from = flk_get_proc_vertex(link->from_vertex);
  proc_vertex_t* const to = flk_get_proc_vertex(link->to_vertex);
  proc_edge_t* const existing = find_edge(from, to);
  if (existing != nullptr && --existing->refcount == 0) {
    unlink_from_chain<&proc_edge_t::next>(from->edges, existing);
    to->incount--;
    flk_proc_edge_frees++;
    kmem_delete(existing);
  }
  flk_proc_release(to);
  flk_proc_release(from);
}

void flk_proc_graph_uncolor() {
  if (++pgraph.mark != 0) return;
  pgraph.mark = 1;
  for (int index = 0; index < pgraph.gcount; index++) {
    if (proc_vertex_t* vertex = pgraph.slots[index]) vertex->atime = vertex->dtime = 0;
  }
}

// A depth-first search: an edge to a vertex that is still on the stack closes a cycle.
bool leads_to_cycle(proc_vertex_t* start) {
  flk_proc_graph_uncolor();
  proc_vertex_t* top = nullptr;
  const auto push = [&](proc_vertex_t* vertex) {
    vertex->atime = pgraph.mark;
    vertex->p_sedge = vertex->edges;
    vertex->p_stack = std::exchange(top, vertex);
  };

  for (push(start); top != nullptr;) {
    if (top->p_sedge == nullptr) {
      std::exchange(top, top->p_stack)->dtime = pgraph.mark;
      continue;
    }
    proc_vertex_t* const next = std::exchange(top->p_sedge, top->p_sedge->next)->to_proc;
    if (next->atime != pgraph.mark) {
      push(next);
    } else if (next->dtime != pgraph.mark) {
      return true;
    }
  }
  return false;
}

}  // namespace

void flk_update_proc_graph(const edge_t* link, bool remove) {
  MutexGuard guard{flock_lock};
  remove ? discount_edge(link) : count_edge(link);
}

// Enters a new request's edges, of which it has at least one. If they make a cycle it loses them all.
bool flk_check_deadlock(lock_descriptor_t* request) {
  const auto for_each_edge = [=](auto visit) {
    for (edge_t& link : out_edges(*request)) visit(&link);
    for (edge_t& link : in_edges(*request)) visit(&link);
  };

  MutexGuard guard{flock_lock};
  for_each_edge(count_edge);
  proc_vertex_t* const owner = flk_get_proc_vertex(request);
  if (owner->incount == 0 || !leads_to_cycle(owner)) return false;

  for_each_edge([](edge_t* link) {
    discount_edge(link);
    flk_drop_edge(link);
  });
  return true;
}
