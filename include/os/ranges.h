// Range-for over intrusive lists:
//
//   for (proc_t& child : chain<&proc::p_sibling>(p->p_child)) ...
//   for (kthread_t& t : ring<&kthread_t::t_forw>(p->p_tlist)) ...
//   for (kmem_cache_t& cache : ring_after<&kmem_cache_t::cache_next>(kmem_null_cache)) ...
#pragma once

#include <os/types.h>

namespace ranges_detail {

struct End {};

// Follows `Link` from `first` until it reaches `last`, or null. With `ReadAhead` the link is read before the body runs.
template <typename T, auto Link, bool ReadAhead>
class Walk {
 public:
  Walk(T* first, T* last) : last_(last) { arrive(first); }

  Walk begin() const { return *this; }
  End end() const { return {}; }

  T& operator*() const { return *current_; }
  bool operator!=(End) const { return current_ != nullptr; }
  void operator++() {
    T* next = ReadAhead ? next_ : current_->*Link;
    arrive(next == last_ ? nullptr : next);
  }

 private:
  void arrive(T* element) {
    current_ = element;
    if (ReadAhead && element != nullptr) next_ = element->*Link;
  }

  T* current_;
  T* next_ = nullptr;
  T* last_;
};

}  // namespace ranges_detail

// A list that ends in null.
template <auto Link, typename T>
auto chain(T* first) {
  return ranges_detail::Walk<T, Link, false>(first, nullptr);
}

// The same, when the body may unlink or free the element it is given.
template <auto Link, typename T>
auto chain_removable(T* first) {
  return ranges_detail::Walk<T, Link, true>(first, nullptr);
}

// A circular list without a head record, once round from `first`, which may be null.
template <auto Link, typename T>
auto ring(T* first) {
  return ranges_detail::Walk<T, Link, false>(first, first);
}

// A circular list through a head record of its own, which the walk leaves out.
template <auto Link, typename T>
auto ring_after(T& head) {
  T* first = head.*Link;
  return ranges_detail::Walk<T, Link, false>(first == &head ? nullptr : first, &head);
}

// The same, when the body may unlink or free the element it is given.
template <auto Link, typename T>
auto ring_after_removable(T& head) {
  T* first = head.*Link;
  return ranges_detail::Walk<T, Link, true>(first == &head ? nullptr : first, &head);
}

// Takes `element` out of the singly linked list at `head`. Returns whether it was there.
template <auto Link, typename T>
bool unlink_from_chain(T*& head, const T* element) {
  for (T** link = &head; *link != nullptr; link = &((*link)->*Link)) {
    if (*link != element) continue;
    *link = element->*Link;
    return true;
  }
  return false;
}

namespace ranges_detail {

template <typename>
struct MemberOf;

template <typename Class, typename Member>
struct MemberOf<Member Class::*> {
  using type = Class;
};

}  // namespace ranges_detail

// Doubly linked rings, by the two links of their records: puts `element` in just before `position`.
template <auto Next, auto Prev, typename T = typename ranges_detail::MemberOf<decltype(Next)>::type>
void ring_insert_before(std::type_identity_t<T>* position, std::type_identity_t<T>* element) {
  element->*Next = position;
  element->*Prev = position->*Prev;
  (position->*Prev)->*Next = element;
  position->*Prev = element;
}

// Takes `element` out of its ring; its own links are left as they were.
template <auto Next, auto Prev, typename T = typename ranges_detail::MemberOf<decltype(Next)>::type>
void ring_remove(std::type_identity_t<T>* element) {
  (element->*Prev)->*Next = element->*Next;
  (element->*Next)->*Prev = element->*Prev;
}
