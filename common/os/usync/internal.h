// The machinery under user-level mutexes, condition variables and semaphores.
//
// An object's waiters sleep on its channel: its process and address, or for an object that may be shared, the identity
// of its memory. The channel's lock makes looking at the object and going to sleep one step, and guards the object's
// waiters byte. Order: a condition variable's or semaphore's channel lock, a mutex's, t_delay_lock, a sleep queue's
// lock.
#pragma once

#include <abi/synch.h>
#include <kplt/copy.h>
#include <os/guards.h>
#include <os/proc/proc.h>
#include <os/proc/syscall.h>
#include <os/usync/syscalls.h>
#include <vm/watch.h>

// Mutexes have channel locks of their own, so that a wait can release one with its condition variable's lock held.
enum class Pool : uint8_t { conditions = 0, mutexes = 1 };

// Is it all in user space, and aligned for the words in it?
bool is_user_object(const void* address, size_t size);

// An object in user memory, reached member by member. After a fault, loads give 0 and stores are dropped: test
// faulted() before anything that would be wrong on such a reading. Watchpoints are not looked at; see WatchOpening.
template <typename T>
class UserObject : Immovable {
 public:
  explicit UserObject(caddr_t address) : address_{address}, faulted_{!is_user_object(address, sizeof(T))} {}

  caddr_t address() const { return address_; }
  bool faulted() const { return faulted_; }
  int unless_faulted(int error) const { return faulted_ ? EFAULT : error; }
  void fail() { faulted_ = true; }

  template <typename M>
  M get(M T::*member) {
    Word<M> value = 0;
    faulted_ = faulted_ || fetch(address_of(member), &value) != 0;
    return M(value);
  }

  template <typename M>
  void put(M T::*member, std::type_identity_t<M> value) {
    faulted_ = faulted_ || store(address_of(member), Word<M>(value)) != 0;
  }

  template <typename M>
  caddr_t address_of(M T::*member) const {
    static constexpr T layout{};
    return address_ + (reinterpret_cast<const char*>(&(layout.*member)) - reinterpret_cast<const char*>(&layout));
  }

 private:
  template <typename M>
  using Word = std::conditional_t<sizeof(M) == 1, uint8_t, std::conditional_t<sizeof(M) == 2, uint16_t, uint32_t>>;

  static int fetch(caddr_t at, uint8_t* value) { return default_fuword8(at, value); }
  static int fetch(caddr_t at, uint16_t* value) { return default_fuword16(at, value); }
  static int fetch(caddr_t at, uint32_t* value) { return default_fuword32(at, value); }
  static int store(caddr_t at, uint8_t value) { return default_suword8(at, value); }
  static int store(caddr_t at, uint16_t value) { return default_suword16(at, value); }
  static int store(caddr_t at, uint32_t value) { return default_suword32(at, value); }

  const caddr_t address_;
  bool faulted_;
};

using UserMutex = UserObject<lwp_mutex_t>;

// Keeps an object writable for a scope even if its page is watched.
struct WatchOpening : OpenedPages {
  template <typename T>
  explicit WatchOpening(const UserObject<T>& object)
      : OpenedPages{object.address(), object.faulted() ? 0 : sizeof(T), S_WRITE} {}
};

// What came of waking one waiter.
struct Wakeup {
  bool woke;
  bool others;  // somebody is still asleep on the channel
};

struct Channel {
  lwpchan_t id;
  Pool pool;
  kmutex_t* lock;
};

extern "C" {

// The channel of the object whose type member is at `type_address`; false if no memory there can be shared.
bool get_lwpchan(caddr_t type_address, uint16_t type, Pool pool, Channel* channel);

// These four need the channel's lock.
void lwp_block(const Channel& channel);  // the thread then counts as asleep
Wakeup lwp_release(const Channel& channel);
void lwp_release_all(const Channel& channel);
bool iswanted(const Channel& channel);

// Marks a robust mutex that the current process holds and is about to lose sight of, and lets the next waiter have it.
void lwp_mutex_cleanup(caddr_t address, const Channel& channel, UserMutexState fate);

// Priority-inheritance mutexes. They return an error number.
int lwp_upimutex_lock(UserMutex& mutex, const Channel& channel, WatchOpening& opening, bool wait);
int lwp_upimutex_unlock(UserMutex& mutex, const Channel& channel);
}

// Finds the object's channel, or marks the object as faulted, and returns its type. Writing the type back makes sure
// that the memory is the process's own and no longer copy-on-write.
template <typename T>
auto find_channel(UserObject<T>& object, Channel* channel) {
  const auto type = object.get(&T::type);
  object.put(&T::type, type);
  const Pool pool = std::is_same_v<T, lwp_mutex_t> ? Pool::mutexes : Pool::conditions;
  if (!object.faulted() && !get_lwpchan(object.address_of(&T::type), uint16_t(type), pool, channel)) object.fail();
  return type;
}

// One sleep on a channel: announce, lwp_block, release the locks, sleep, conclude.
class ChannelSleep : Immovable {
 public:
  ChannelSleep();
  void sleep();
  bool was_interrupted();

 private:
  bool counted_;  // in the process's count of blocked LWPs
};

// Sleeps once on the channel, giving up its lock and the opening meanwhile. Returns 0 or EINTR.
int wait_on(const Channel& channel, WatchOpening& opening);

// Lets go of a plain mutex and wakes a waiter. The caller holds its channel's lock.
void hand_on(UserMutex& mutex, const Channel& channel);

// Time in these calls is charged to waiting for user locks.
void enter_lock_microstate();
