// UserPtr<T>: an address in the current process. It cannot be dereferenced, only copied from and to.
//
// Each copy returns 0 or EFAULT. A record that goes out must start zeroed (`T record{};`), so that no padding carries
// kernel bytes. As a class it is passed by hidden reference on this ABI: `sysent`'s adapters make it from a word.
#pragma once

#include <os/copy.h>
#include <os/types.h>

template <typename T>
class UserPtr {
  using Value = std::conditional_t<std::is_void_v<T>, char, std::remove_const_t<T>>;

 public:
  constexpr UserPtr() = default;
  constexpr UserPtr(nullptr_t) {}
  constexpr explicit UserPtr(uintptr_t address) : address_(address) {}
  explicit UserPtr(const void* address) : address_(reinterpret_cast<uintptr_t>(address)) {}

  template <typename U>
    requires std::is_convertible_v<U*, T*>
  constexpr UserPtr(UserPtr<U> other) : address_(other.address()) {}

  constexpr uintptr_t address() const { return address_; }
  caddr_t caddr() const { return reinterpret_cast<caddr_t>(address_); }  // for uio and the address-space calls
  constexpr explicit operator bool() const { return address_ != 0; }
  constexpr bool operator==(const UserPtr&) const = default;
  constexpr UserPtr operator+(size_t count) const { return UserPtr(address_ + count * sizeof(Value)); }

  template <typename U>
  constexpr UserPtr<U> as() const {
    return UserPtr<U>(address_);
  }

  [[nodiscard]] int read(Value& value) const { return read(&value, 1); }
  [[nodiscard]] int write(const Value& value) const {
    static_assert(!std::is_const_v<T>);
    return copyout_record<sizeof(Value)>(&value, caddr()) != 0 ? EFAULT : 0;
  }

  // `count` elements; bytes, for a pointer to void.
  [[nodiscard]] int read(std::remove_const_t<T>* values, size_t count) const {
    return too_many(count) || copyin(caddr(), values, count * sizeof(Value)) != 0 ? EFAULT : 0;
  }

  [[nodiscard]] int write(const T* values, size_t count) const {
    static_assert(!std::is_const_v<T>);
    return too_many(count) || copyout(values, caddr(), count * sizeof(Value)) != 0 ? EFAULT : 0;
  }

  // Also ENAMETOOLONG. `*length` counts the terminator.
  [[nodiscard]] int read_string(char* buffer, size_t size, size_t* length = nullptr) const {
    return copyinstr(caddr(), buffer, size, length);
  }

 private:
  static constexpr bool too_many(size_t count) { return count > SIZE_MAX / sizeof(Value); }

  uintptr_t address_ = 0;
};
