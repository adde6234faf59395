// Intrusive lists: circular, through a sentinel in the list record.
#include <os/lib/list.h>

namespace {

// Links objects through a node embedded in each at the list's fixed offset, so no call allocates
// memory. The public calls turn objects into nodes with `node_of` and nodes back into objects with
// `object_of`, where the sentinel becomes null and so marks both ends. No lock is taken here.
list_node_t* node_of(const list_t* lp, const void* object) {
  return reinterpret_cast<list_node_t*>(reinterpret_cast<uintptr_t>(object) + lp->list_offset);
}

// Null for the sentinel.
void* object_of(const list_t* lp, list_node_t* node) {
  return node == &lp->list_head ? nullptr : reinterpret_cast<char*>(node) - lp->list_offset;
}

void link_after(list_node_t* prev, list_node_t* node) {
  // The new node takes its links first, because the last store overwrites `prev->list_next`.
  node->list_prev = prev;
  node->list_next = prev->list_next;
  prev->list_next->list_prev = node;
  prev->list_next = node;
}

}  // namespace

// The sentinel of an empty list points at itself, so the record must not be moved or copied
// afterwards.
void list_create(list_t* lp, size_t size, size_t offset) {
  ASSERT(offset + sizeof(list_node_t) <= size);
  *lp = {.list_size = size, .list_offset = offset, .list_head = {&lp->list_head, &lp->list_head}};
}

void list_destroy(list_t* lp) { lp->list_head = {}; }

void list_insert_head(list_t* lp, void* object) { link_after(&lp->list_head, node_of(lp, object)); }

void list_insert_tail(list_t* lp, void* object) { link_after(lp->list_head.list_prev, node_of(lp, object)); }

void list_insert_after(list_t* lp, void* object, void* added) { link_after(node_of(lp, object), node_of(lp, added)); }

void list_insert_before(list_t* lp, void* object, void* added) {
  link_after(node_of(lp, object)->list_prev, node_of(lp, added));
}

// Makes no search: the object must be on this list. Its links are cleared, so a walker has to
// fetch the next object before removing this one.
void list_remove(list_t* lp, void* object) {
  list_node_t* node = node_of(lp, object);
  node->list_prev->list_next = node->list_next;
  node->list_next->list_prev = node->list_prev;
  *node = {};
}

void* list_head(const list_t* lp) { return object_of(lp, lp->list_head.list_next); }

void* list_tail(const list_t* lp) { return object_of(lp, lp->list_head.list_prev); }

void* list_next(const list_t* lp, const void* object) { return object_of(lp, node_of(lp, object)->list_next); }

void* list_prev(const list_t* lp, const void* object) { return object_of(lp, node_of(lp, object)->list_prev); }
