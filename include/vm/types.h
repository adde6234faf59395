// The words that every layer of virtual memory shares: kinds of access, kinds of fault, and how a fault ended.
// Protections (Prot) and mapping flags (MapFlags) come from <abi/mman.h>.
#pragma once

#include <abi/mman.h>
#include <os/types.h>

struct as;
struct seg;
struct hat;
struct page;
struct vnode;
struct cred;

// The access that a fault or a page request is made for.
enum seg_rw : int {
  S_OTHER = 0,  // the kernel only wants the page present
  S_READ = 1,
  S_WRITE = 2,
  S_EXEC = 3,
  S_CREATE = 4,  // the caller fills the page, so it need not be read
};

enum fault_type : int {
  F_INVAL = 0,       // no translation
  F_PROT = 1,        // the translation denies the access
  F_SOFTLOCK = 2,    // bring the pages in and hold them, translations included
  F_SOFTUNLOCK = 3,  // undo F_SOFTLOCK
};

enum lock_type : int {
  L_PAGELOCK = 0,
  L_PAGEUNLOCK = 1,
  L_PAGERECLAIM = 2,  // the page-lock cache gives an idle list back
};

// How a fault ended. The low byte is the kind; an object error carries an error number above it.
enum class Fault : uint32_t {
  none = 0,
  object = 3,
  protection = 4,
  no_mapping = 5,
  unsupported = 6,
};
using faultcode_t = Fault;

constexpr bool failed(faultcode_t code) { return code != Fault::none; }
constexpr Fault fault_kind(faultcode_t code) { return Fault(uint32_t(code) & 0xff); }
constexpr int fault_errno(faultcode_t code) { return int(uint32_t(code) >> 8); }

// The fault code for the error of the object behind a mapping; no error gives Fault::none.
constexpr faultcode_t object_fault(int error) {
  return error == 0 ? Fault::none : Fault(uint32_t(error) << 8 | uint32_t(Fault::object));
}

// The protections of which an access needs at least one.
constexpr Prot needed_prot(seg_rw rw) {
  switch (rw) {
    case S_READ: return Prot::read;
    case S_WRITE: return Prot::write;
    case S_EXEC: return Prot::exec;
    default: return Prot::any_access;
  }
}

// Names the memory behind an address, alike in every address space that shares it.
struct memid {
  uint64_t val[2];
};
using memid_t = memid;
