// An intrusive, doubly linked list. Arguments and results are the caller's records, which embed a list_node_t.
// It has no lock of its own.
#pragma once

#include <os/types.h>

struct list_node {
  list_node* list_next;
  list_node* list_prev;
};
using list_node_t = list_node;

struct list {
  size_t list_size;
  size_t list_offset;  // of the node in a record
  list_node_t list_head;
};
using list_t = list;

extern "C" {

void list_create(list_t* lp, size_t size, size_t offset);
void list_destroy(list_t* lp);
void list_insert_head(list_t* lp, void* object);
void list_insert_tail(list_t* lp, void* object);
void list_insert_after(list_t* lp, void* object, void* added);
void list_insert_before(list_t* lp, void* object, void* added);
void list_remove(list_t* lp, void* object);
void* list_head(const list_t* lp);
void* list_tail(const list_t* lp);
void* list_next(const list_t* lp, const void* object);
void* list_prev(const list_t* lp, const void* object);

}  // extern "C"

inline bool list_is_empty(const list_t* lp) { return lp->list_head.list_next == &lp->list_head; }

// for (T& record : list_of<T>(&list)). The body may remove the record it is given.
template <typename T>
class list_of {
 public:
  explicit list_of(const list_t* lp) : list_(lp) { step_to(list_head(lp)); }

  list_of begin() const { return *this; }
  std::nullptr_t end() const { return nullptr; }
  bool operator!=(std::nullptr_t) const { return current_ != nullptr; }
  T& operator*() const { return *static_cast<T*>(current_); }
  void operator++() { step_to(next_); }

 private:
  void step_to(void* record) {
    current_ = record;
    next_ = record != nullptr ? list_next(list_, record) : nullptr;
  }

  const list_t* list_;
  void* current_;
  void* next_;
};
