// Held<T>: one counted reference, released at the end of its scope.
//
// A type takes part by declaring, beside itself and with C++ linkage:
//   void take_hold(T*);
//   void drop_hold(T*);
#pragma once

#include <os/types.h>

template <typename T>
class [[nodiscard]] Held {
 public:
  Held() = default;
  Held(Held&& other) : object_(other.hand_over()) {}
  Held& operator=(Held&& other) {
    reset(other.hand_over());
    return *this;
  }
  [[gnu::always_inline]] ~Held() {
    if (object_ != nullptr) drop_hold(object_);
  }

  // Takes over a reference that the caller already has.
  static Held adopt(T* object) { return Held(object); }

  // Takes a new one.
  static Held share(T* object) {
    if (object != nullptr) take_hold(object);
    return Held(object);
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Gives the reference to the caller.
  T* hand_over() { return std::exchange(object_, nullptr); }

  // Releases what it holds, and adopts `object`.
  void reset(T* object = nullptr) {
    if (T* old = std::exchange(object_, object)) drop_hold(old);
  }

  // For a function that returns a held object through a pointer.
  T** out() {
    reset();
    return &object_;
  }

 private:
  explicit Held(T* object) : object_(object) {}

  T* object_ = nullptr;
};
