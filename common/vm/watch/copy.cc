// The user-copy operations of a process that has watched areas: what the kernel reads and writes on its behalf hits
// watchpoints just as its own instructions do.
#include <kplt/copy.h>
#include <os/thread/lwp.h>
#include <vm/physio.h>
#include <vm/watch.h>

namespace {

// The first watchpoint that an access would hit.
struct Hit {
  caddr_t addr;
  size_t len = 0;  // to the end of the area
  bool after = false;
  int code = WATCH_NO_HIT;

  Hit(const void* user, size_t size, seg_rw rw) : addr{caddr_t(user)} {
    if (is_watched(user, size, rw)) code = pr_is_watchpoint(&addr, &after, size, &len, rw);
  }

  explicit operator bool() const { return code != WATCH_NO_HIT; }
  bool is_before() const { return *this && !after; }

  // False if the copy must fail. The debugger may have changed the watchpoints by the time this returns.
  bool report() const {
    const bool go_on = sys_watchpoint(addr, code, after);
    return !std::exchange(curlwp()->lwp_sysabort, false) && go_on;
  }
};

template <typename Access>
int with_pages_open(const void* user, size_t size, seg_rw rw, Access access) {
  const OpenedPages opened{user, size, rw};
  return access();
}

template <typename Access>
int access_item(const void* user, size_t size, seg_rw rw, Access access) {
  for (;;) {
    const Hit hit{user, size, rw};
    const int result = hit.is_before() ? 0 : with_pages_open(user, size, rw, access);
    if (hit && !hit.report()) return -1;
    if (!hit.is_before()) return result;
  }
}

template <auto Fetch, typename T>
int watch_fetch(const void* user, T* value) {
  return access_item(user, sizeof(T), S_READ, [=] { return Fetch(user, value); });
}

template <auto Store, typename T>
int watch_store(void* user, T value) {
  return access_item(user, sizeof(T), S_WRITE, [=] { return Store(user, value); });
}

// How one piece of a copy went.
struct Moved {
  size_t bytes = 0;
  int error = 0;       // the copy fails with it
  bool ended = false;  // the piece held the end of a string
};

// The next piece of a copy: to the end of its page, but short of an area that traps before, and through one that traps
// after.
struct Piece {
  caddr_t at;
  size_t size;
  Hit hit;
  size_t lead;  // bytes before the watched area

  Piece(const void* user, size_t done, size_t limit, seg_rw rw)
      : at{caddr_t(uintptr_t(user) + done)},
        size{min(limit - done, PAGESIZE - (uintptr_t(at) & PAGEOFFSET))},
        hit{at, size, rw},
        lead{size_t(hit.addr - at)} {
    if (hit) size = hit.after ? min(limit - done, lead + hit.len) : lead;
  }

  // An area that traps before is hit once the bytes ahead of it are copied; one that traps after, once any of it is.
  bool is_hit_by(const Moved& moved) const {
    if (!hit) return false;
    return hit.after ? moved.bytes > lead : moved.error == 0 && !moved.ended;
  }
};

// Copies up to `limit` bytes a piece at a time, `copy(offset, size)` moving each. Answers `at_limit` if it went the
// whole way without an error or an end, and stores in *total the bytes moved.
template <typename Copy>
int copy_pieces(const void* user, size_t limit, seg_rw rw, int at_limit, size_t* total, Copy copy) {
  size_t done = 0;
  const auto finish = [&](int error) {
    if (total != nullptr) *total = done;
    return error;
  };
  while (done < limit) {
    const Piece piece{user, done, limit, rw};
    Moved moved;
    if (piece.size != 0) {
      const OpenedPages opened{piece.at, piece.size, rw};
      moved = copy(done, piece.size);
    }
    done += moved.bytes;
    if (piece.is_hit_by(moved) && !piece.hit.report()) return finish(EFAULT);
    if (moved.error != 0) return finish(moved.error);
    if (moved.ended) return finish(0);
  }
  return finish(at_limit);
}

// `Copy` (from, to, size) answers 0 or an error.
template <auto Copy>
int copy_block(const void* from, void* to, size_t len, seg_rw rw) {
  return copy_pieces(rw == S_READ ? from : to, len, rw, 0, nullptr, [=](size_t offset, size_t size) {
    const int error = Copy(reinterpret_cast<const void*>(uintptr_t(from) + offset),
                           reinterpret_cast<void*>(uintptr_t(to) + offset), size);
    return error == 0 ? Moved{size} : Moved{0, error};
  });
}

// `Copy` (from, to, size, &moved) answers 0 once it has copied the NUL, ENAMETOOLONG if it has not reached it yet, or
// another error. A string that does not end within the limit is too long.
template <auto Copy>
int copy_text(const char* from, char* to, size_t limit, size_t* copied, seg_rw rw) {
  return copy_pieces(rw == S_READ ? from : to, limit, rw, ENAMETOOLONG, copied, [=](size_t offset, size_t size) {
    size_t moved = 0;
    const int result = Copy(from + offset, to + offset, size, &moved);
    return Moved{moved, result == ENAMETOOLONG ? 0 : result, result == 0};
  });
}

int watch_xcopyin(const void* user, void* kernel, size_t len) {
  return copy_block<default_xcopyin>(user, kernel, len, S_READ);
}
int watch_xcopyout(const void* kernel, void* user, size_t len) {
  return copy_block<default_xcopyout>(kernel, user, len, S_WRITE);
}
int watch_copyin(const void* user, void* kernel, size_t len) { return watch_xcopyin(user, kernel, len) != 0 ? -1 : 0; }
int watch_copyout(const void* kernel, void* user, size_t len) {
  return watch_xcopyout(kernel, user, len) != 0 ? -1 : 0;
}

int watch_copyinstr(const char* user, char* kernel, size_t limit, size_t* copied) {
  return copy_text<default_copyinstr>(user, kernel, limit, copied, S_READ);
}

int watch_copyoutstr(const char* kernel, char* user, size_t limit, size_t* copied) {
  return copy_text<default_copyoutstr>(kernel, user, limit, copied, S_WRITE);
}

}  // namespace

const copyops_t watch_copyops = {
    .cp_copyin = watch_copyin,
    .cp_xcopyin = watch_xcopyin,
    .cp_copyout = watch_copyout,
    .cp_xcopyout = watch_xcopyout,
    .cp_copyinstr = watch_copyinstr,
    .cp_copyoutstr = watch_copyoutstr,
    .cp_fuword8 = watch_fetch<default_fuword8>,
    .cp_fuiword8 = watch_fetch<default_fuiword8>,
    .cp_fuword16 = watch_fetch<default_fuword16>,
    .cp_fuword32 = watch_fetch<default_fuword32>,
    .cp_fuiword32 = watch_fetch<default_fuiword32>,
    .cp_fuword64 = watch_fetch<default_fuword64>,
    .cp_suword8 = watch_store<default_suword8>,
    .cp_suiword8 = watch_store<default_suiword8>,
    .cp_suword16 = watch_store<default_suword16>,
    .cp_suword32 = watch_store<default_suword32>,
    .cp_suiword32 = watch_store<default_suiword32>,
    .cp_suword64 = watch_store<default_suword64>,
    .cp_physio = default_physio,
};
