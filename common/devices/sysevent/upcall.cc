// Calling the event daemon through its door.
//
// door_lock guards the door's name and handle. An upcall is made without it, on a handle that the delivery thread has
// taken out for the time; if the name has changed meanwhile, the thread releases that handle instead of putting it
// back.
#include <kplt/absent/door_calls.h>
#include <os/guards.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>
#include <os/time/clock.h>

#include "event_queue.h"

namespace {

constexpr clock_t INTERRUPTED_PAUSE = 2;  // in ticks
constexpr clock_t FIRST_BUSY_PAUSE = 8;
constexpr clock_t LONGEST_BUSY_PAUSE = 128;
constexpr int MAX_REBIND_RETRIES = 4;

kmutex_t door_lock;
const char* logevent_door_upcall_filename;
door_handle_t event_door;
uint32_t door_generation;

template <typename... Args>
void debug_message(const char* format, Args... args) {
  if (log_event_debug) cmn_err(Severity::plain, format, args...);
}

class BorrowedDoor : Immovable {
 public:
  BorrowedDoor() {
    MutexGuard guard{door_lock};
    handle_ = std::exchange(event_door, nullptr);
    generation_ = door_generation;
  }

  ~BorrowedDoor() {
    MutexGuard guard{door_lock};
    if (generation_ == door_generation) {
      event_door = handle_;
    } else {
      release();
    }
  }

  bool is_open() const { return handle_ != nullptr; }

  // By the name that it has now.
  int log_event_upcall_lookup() {
    release();
    MutexGuard guard{door_lock};
    generation_ = door_generation;
    if (logevent_door_upcall_filename == nullptr) return ENOENT;
    const int error = door_ki_open(logevent_door_upcall_filename, &handle_);
    if (error != 0) handle_ = nullptr;
    return error;
  }

  int call(log_eventq_t* element) const {
    char* data = reinterpret_cast<char*>(&element->arg);
    const size_t size = offsetof(log_event_upcall_arg_t, buf) + element->size;
    door_arg_t arguments{.data_ptr = data, .data_size = size, .rbuf = data, .rsize = size};
    element->arg.retcode = 0;  // not the answer to an earlier try
    return door_ki_upcall(handle_, &arguments);
  }

 private:
  void release() {
    if (handle_ != nullptr) door_ki_rele(std::exchange(handle_, nullptr));
  }

  door_handle_t handle_;
  uint32_t generation_;
};

// The daemon may have been restarted behind the same name. Returns whether to call again.
bool rebind(BorrowedDoor& door, int retries) {
  debug_message("log_event_upcall: rebinding\n");
  if (const int error = door.log_event_upcall_lookup()) {
    debug_message("log_event_upcall: lookup error %d\n", error);
    return false;
  }
  const bool again = retries <= MAX_REBIND_RETRIES;
  debug_message(again ? "log_event_upcall: retrying upcall after lookup\n" : "log_event_upcall: ebadf\n");
  return again;
}

}  // namespace

void set_daemon_door(const char* path) {
  const char* name = string_dup(path);
  MutexGuard guard{door_lock};
  string_free(std::exchange(logevent_door_upcall_filename, name));
  door_generation++;
  if (event_door != nullptr) door_ki_rele(std::exchange(event_door, nullptr));
}

int log_event_upcall(log_eventq_t* element) {
  BorrowedDoor door;
  if (const int error = door.is_open() ? 0 : door.log_event_upcall_lookup()) {
    debug_message("log_event_upcall: event_door error (%d)\n", error);
    return error;
  }

  clock_t busy_pause = FIRST_BUSY_PAUSE;
  int times_busy = 0;
  int times_interrupted = 0;
  for (int retries = 0;; retries++) {
    switch (const int error = door.call(element)) {
      case 0:
        if (times_busy != 0 || times_interrupted != 0) {
          debug_message("upcall: eagain=%d eintr=%d nticks=%d\n", times_busy, times_interrupted, busy_pause);
        }
        return element->arg.retcode;
      case EINTR:
        times_interrupted++;
        delay(INTERRUPTED_PAUSE);
        break;
      case EAGAIN:
        times_busy++;
        delay(std::exchange(busy_pause, min(2 * busy_pause, LONGEST_BUSY_PAUSE)));
        break;
      case EBADF:
        if (!rebind(door, retries)) return EBADF;
        break;
      default: cmn_err(Severity::plain, "log_event_upcall: door_ki_upcall error %d\n", error); return error;
    }
  }
}
