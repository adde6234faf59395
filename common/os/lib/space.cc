// What the core keeps on behalf of modules that come and go: named words, the machine's Ethernet address, and the
// raster operations of a frame buffer that has none.
#include <os/guards.h>
#include <os/lib/format.h>
#include <os/lib/misc.h>
#include <os/lib/modhash.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>
#include <streams/autopush.h>
#include <streams/pty.h>

extern "C" {
// Keeps a table of words under string keys and a single Ethernet address, both shared by all
// callers. space_init creates the table, so it must run before anything is stored, fetched or
// freed; the address has a lock of its own and needs no such call.
const char* space_hash_name = "space_hash";
size_t space_hash_nchains = 8;
}

const pixrectops mem_ops = {
    .pro_rop = mem_rop,
    .pro_putcolormap = mem_putcolormap,
    .pro_putattributes = mem_putattributes,
    .pro_nop = nullptr,
};

namespace {

mod_hash_t* space_hash;

kmutex_t localetheraddr_lock;
ether_addr local_address;
bool local_address_known;

}  // namespace

void space_init() {
  sad_initspace();
  pty_initspace();
  space_hash = mod_hash_create_strhash(space_hash_name, space_hash_nchains, mod_hash_null_valdtor);
}

int space_store(const char* key, uintptr_t value) {
  if (key == nullptr || *key == '\0') return -1;
  // The table gets its own copy, so the caller's key may go away. If the insertion is refused, the
  // copy is still ours to free.
  char* copy = string_dup(key);
  if (mod_hash_insert(space_hash, copy, reinterpret_cast<mod_hash_val_t>(value)) == 0) return 0;
  string_free(copy);
  return -1;
}

uintptr_t space_fetch(const char* key) {
  return key != nullptr ? reinterpret_cast<uintptr_t>(mod_hash_lookup<void>(space_hash, key)) : 0;
}

void space_free(const char* key) {
  if (key != nullptr) mod_hash_destroy(space_hash, key);
}

// The first hint is kept and later ones are ignored. The result is false only while no address is
// known and none is offered.
bool localetheraddr(const ether_addr* hint, ether_addr* result) {
  MutexGuard guard{localetheraddr_lock};
  if (!local_address_known) {
    if (hint == nullptr) return false;
    local_address = *hint;
    local_address_known = true;
    cmn_err(Severity::plain, "?Ethernet address = %s\n", ether_sprintf(hint));
  }
  if (result != nullptr) *result = local_address;
  return true;
}

char* ether_sprintf(const ether_addr* addr) {
  // One buffer serves all callers, and the next call overwrites it. Six pairs of digits, five
  // colons and the terminator take 18 bytes.
  static char text[3 * ETHER_ADDRESS_SIZE];
  const uint8_t* b = addr->ether_addr_octet;
  return sprintf(text, "%x:%x:%x:%x:%x:%x", b[0], b[1], b[2], b[3], b[4], b[5]);
}

int mem_rop() { return -1; }

int mem_putcolormap() { return -1; }

int mem_putattributes() { return -1; }
