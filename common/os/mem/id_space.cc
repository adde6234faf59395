// Id spaces and 32-bit ids.
//
// An arena cannot hold 0, so id n is address n + 1. A 32-bit id is the address of a small aligned object that holds the
// pointer, with a check on that address in the bits that its alignment leaves free.
#include <kplt/segkmem.h>
#include <os/log/cmn_err.h>
#include <os/mem/id_space.h>
#include <os/mem/kmem.h>

namespace {

constexpr size_t ID32_ALIGN = 32;

kmem_cache_t* id32_cache;

void* address_of(id_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id) + 1); }

uint32_t token_of(void** object) {
  const auto addr = reinterpret_cast<uintptr_t>(object);
  return addr + addr % (ID32_ALIGN - 1) + 1;
}

// Null if the check fails.
void** object_of(uint32_t token) {
  auto** object = reinterpret_cast<void**>(round_down(token, ID32_ALIGN));
  return token_of(object) == token ? object : nullptr;
}

}  // namespace

id_space_t* id_space_create(const char* name, id_t low, id_t high) {
  return vmem_create(name, address_of(low), high - low, 1, nullptr, nullptr, nullptr, 0, AllocFlags::sleep);
}

void id_space_destroy(id_space_t* isp) { vmem_destroy(isp); }

id_t id_alloc(id_space_t* isp) { return reinterpret_cast<uintptr_t>(vmem_alloc(isp, 1, AllocFlags::next_fit)) - 1; }

void id_free(id_space_t* isp, id_t id) { vmem_free(isp, address_of(id), 1); }

void id32_init() {
  vmem_t* arena =
      vmem_create("id32", nullptr, 0, PAGESIZE, segkmem_alloc, segkmem_free, heap32_arena, 0, AllocFlags::sleep);
  id32_cache = kmem_cache_create("id32_cache", ID32_ALIGN, ID32_ALIGN, nullptr, nullptr, nullptr, nullptr, arena);
}

uint32_t id32_alloc(void* ptr, AllocFlags flags) {
  void** object = kmem_cache_new<void*>(id32_cache, flags);
  if (object == nullptr) return 0;
  *object = ptr;
  return token_of(object);
}

void id32_free(uint32_t token) {
  if (void** object = object_of(token)) return kmem_cache_free(id32_cache, object);
  cmn_err(Severity::warning, "id32_free(%x): bad ID rejected\n", token);
}

void* id32_lookup(uint32_t token) {
  if (void** object = object_of(token)) return *object;
  cmn_err(Severity::warning, "id32_lookup(%x): bad ID rejected\n", token);
  return nullptr;
}
