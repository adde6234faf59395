// A first-in, first-out view of a head pointer, a tail pointer and a link member, the shape of most STREAMS lists.
#pragma once

#include <os/types.h>

template <typename T, T* T::*Link>
class FifoList {
 public:
  FifoList(T*& head, T*& tail) : head_{head}, tail_{tail} {}

  bool empty() const { return head_ == nullptr; }

  void push(T* element) {
    element->*Link = nullptr;
    (empty() ? head_ : tail_->*Link) = element;
    tail_ = element;
  }

  T* pop() {
    T* first = head_;
    if (first != nullptr) unlink(nullptr, first);
    return first;
  }

  // Returns whether it was there.
  bool remove(const T* wanted) {
    T* previous = nullptr;
    for (T* element = head_; element != nullptr; previous = element, element = element->*Link) {
      if (element != wanted) continue;
      unlink(previous, element);
      return true;
    }
    return false;
  }

 private:
  void unlink(T* previous, T* element) {
    (previous == nullptr ? head_ : previous->*Link) = element->*Link;
    if (tail_ == element) tail_ = previous;
    element->*Link = nullptr;
  }

  T*& head_;
  T*& tail_;
};
