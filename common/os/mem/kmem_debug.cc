// The checks on tagged buffers, and the report when one fails.
//
// A tag follows each buffer. Its state word catches double frees, and its redzone writes past the end; the free pattern
// catches writes after a free. kmem_alloc puts a guard byte right after the size that was asked for, and keeps that
// size in the low half of the redzone. The checks run with none of the cache's locks held.
#include <kplt/absent/debugger.h>
#include <kplt/atomic.h>
#include <kplt/kobj.h>
#include <kplt/time.h>
#include <os/guards.h>
#include <os/log/cmn_err.h>
#include <os/ranges.h>

#include "kmem_impl.h"
#include "vmem_impl.h"

uint32_t kmem_mtbf;
int kmem_panic = 1;
KmemPanicInfo kmem_panic_info;

namespace {

constexpr uintptr_t TAG_ALLOCATED = 0xa110c8ed;
constexpr uintptr_t TAG_FREE = 0xf4eef4ee;
constexpr uint8_t GUARD_BYTE = 0xbb;

// A size is stored in a form that few other words have.
constexpr uint32_t SIZE_MULTIPLIER = 251;
constexpr uint32_t encode_size(size_t size) { return SIZE_MULTIPLIER * size + 1; }
constexpr size_t decode_size(uint32_t word) { return word / SIZE_MULTIPLIER; }
constexpr bool is_encoded_size(uint32_t word) { return word % SIZE_MULTIPLIER == 1; }

uintptr_t state_of(const kmem_buftag_t* tag) { return tag->bt_bxstat ^ reinterpret_cast<uintptr_t>(tag->bt_bufctl); }

void set_state(kmem_buftag_t* tag, uintptr_t state) {
  tag->bt_bxstat = reinterpret_cast<uintptr_t>(tag->bt_bufctl) ^ state;
}

bool control_matches(const kmem_cache_t* cp, const kmem_buftag_t* tag, const void* buf) {
  return !has(cp->cache_flags, KmemFlags::hashed) || tag->bt_bufctl->bc_addr == buf;
}

uint64_t& first_word(void* buf) { return *static_cast<uint64_t*>(buf); }

// Replaces one pattern by another. At a word that is not the old one it puts everything back, and returns that word.
void* verify_and_copy_pattern(uint64_t old_pattern, uint64_t new_pattern, void* buf, size_t size) {
  auto* words = static_cast<uint64_t*>(buf);
  for (size_t i = 0; i < size / sizeof(uint64_t); i++) {
    if (words[i] != old_pattern) {
      copy_pattern(old_pattern, buf, i * sizeof(uint64_t));
      return &words[i];
    }
    words[i] = new_pattern;
  }
  return nullptr;
}

void remember_caller(const kmem_cache_t* cp, kmem_buftag_t* tag, caddr_t caller) {
  if (!has(cp->cache_flags, KmemFlags::lite) || kmem_lite_count == 0) return;
  caddr_t* history = static_cast<kmem_buftag_lite_t*>(tag)->bt_history;
  for (int i = kmem_lite_count - 1; i > 0; i--) history[i] = history[i - 1];
  history[0] = caller;
}

// For a size class the caller would always be kmem_alloc or kmem_free, which remember their own.
void remember_cache_caller(const kmem_cache_t* cp, kmem_buftag_t* tag, caddr_t caller) {
  if (!has(cp->cache_cflags, CacheFlags::size_class)) remember_caller(cp, tag, caller);
}

// Checks that a free buffer still holds the free pattern, and takes the pattern off.
bool remove_free_pattern(kmem_cache_t* cp, void* buf, bool constructed) {
  if (!constructed) {
    return verify_and_copy_pattern(KMEM_FREE_PATTERN, KMEM_UNINITIALIZED_PATTERN, buf, cp->cache_verify) == nullptr;
  }
  if (first_word(buf) != KMEM_FREE_PATTERN) return false;
  first_word(buf) = cp->cache_constructor != nullptr ? tag_of(cp, buf)->bt_redzone : KMEM_UNINITIALIZED_PATTERN;
  return true;
}

// Makes sure that the object is constructed; on failure, that it is not.
bool construct_or_fail(kmem_cache_t* cp, void* buf, AllocFlags flags, bool constructed) {
  const uint32_t period = kmem_mtbf | cp->cache_mtbf;
  if (period != 0 && !may_sleep(flags) && !has(flags, AllocFlags::must_succeed) && inject_failure(period)) {
    kmem_log_event(kmem_failure_log, cp, nullptr, nullptr);
    if (constructed && cp->cache_destructor != nullptr) cp->cache_destructor(buf, cp->cache_private);
    return false;
  }
  return constructed || cp->cache_constructor == nullptr || cp->cache_constructor(buf, cp->cache_private, flags) == 0;
}

Verdict withhold(KmemError error, kmem_cache_t* cp, void* buf) {
  kmem_error(error, cp, buf);
  return Verdict::corrupt;
}

bool refuse(KmemError error, kmem_cache_t* cp, void* buf) {
  kmem_error(error, cp, buf);
  return false;
}

// ---- The report

void find_slab_anywhere(KmemPanicInfo& info) {
  const bool ring_held = mutex_owned(&kmem_cache_lock);
  if (!ring_held) mutex_enter(&kmem_cache_lock);
  for (kmem_cache_t& cache : ring_after<&kmem_cache_t::cache_prev>(kmem_null_cache)) {
    info.kmp_slab = kmem_findslab(&cache, info.kmp_buffer);
    if (info.kmp_slab == nullptr) continue;
    info.kmp_realcache = &cache;
    break;
  }
  if (!ring_held) mutex_exit(&kmem_cache_lock);
}

// Nothing is trusted here: the tag may hold anything.
kmem_bufctl_t* find_sound_control(kmem_cache_t* cp, void* buf) {
  kmem_bufctl_t* bcp = kmem_find_control(cp, buf);
  if (bcp == nullptr && has(cp->cache_flags, KmemFlags::tagged)) bcp = tag_of(cp, buf)->bt_bufctl;
  const bool sound =
      // NOLINTNEXTLINE(clang-analyzer-core.NullDereference): no slab holds address zero, so null stops the search
      is_aligned(bcp, KMEM_ALIGN) && kmem_findslab(cp->cache_bufctl_cache, bcp) != nullptr && bcp->bc_addr == buf;
  return sound ? bcp : nullptr;
}

// Finds out whose memory the buffer really is, which may show a more basic fault than the one noticed.
KmemPanicInfo diagnose(KmemError error, kmem_cache_t* given, void* buf) {
  KmemPanicInfo info{gethrtime(), error, buf, buf, given, given, kmem_findslab(given, buf), nullptr};
  if (info.kmp_slab == nullptr) {
    find_slab_anywhere(info);
    info.kmp_error = info.kmp_slab != nullptr ? KmemError::wrong_cache : KmemError::bad_address;
    if (info.kmp_slab == nullptr) return info;
  }

  kmem_cache_t* cp = info.kmp_realcache;
  const size_t offset = static_cast<char*>(buf) - info.kmp_slab->slab_base;
  info.kmp_realbuf = static_cast<char*>(buf) - offset % cp->cache_chunksize;
  if (info.kmp_realbuf != buf && cp == given) info.kmp_error = KmemError::bad_base;
  if (has(cp->cache_flags, KmemFlags::hashed)) {
    info.kmp_bufctl = find_sound_control(cp, info.kmp_realbuf);
    if (info.kmp_bufctl == nullptr) info.kmp_error = KmemError::bad_control;
  }
  return info;
}

void describe_modification(const kmem_cache_t* cp, void* buf) {
  void* word = verify_pattern(KMEM_FREE_PATTERN, buf, cp->cache_verify);
  if (word == nullptr) word = buf;
  printf("buffer modified after being freed\n");
  printf("modification occurred at offset 0x%lx (0x%llx replaced by 0x%llx)\n",
         static_cast<char*>(word) - static_cast<char*>(buf), KMEM_FREE_PATTERN, first_word(word));
}

void describe(const KmemPanicInfo& info) {
  const kmem_buftag_t* tag = tag_of(info.kmp_realcache, info.kmp_realbuf);
  switch (info.kmp_error) {
    case KmemError::modified_after_free: return describe_modification(info.kmp_realcache, info.kmp_realbuf);
    case KmemError::redzone_violation: return printf("redzone violation: write past end of buffer\n");
    case KmemError::duplicate_free: return printf("duplicate free: buffer freed twice\n");
    case KmemError::bad_address: return printf("invalid free: buffer not in cache\n");
    case KmemError::bad_tag:
      printf("boundary tag corrupted\n");
      return printf("bcp ^ bxstat = %lx, should be %lx\n", state_of(tag), TAG_FREE);
    case KmemError::bad_control: return printf("bufctl corrupted\n");
    case KmemError::wrong_cache:
      printf("buffer freed to wrong cache\n");
      printf("buffer was allocated from %s,\n", info.kmp_realcache->cache_name);
      return printf("caller attempting free to %s.\n", info.kmp_cache->cache_name);
    case KmemError::wrong_size:
      return printf("bad free: free size (%u) != alloc size (%u)\n", decode_size(tag->bt_redzone >> 32),
                    decode_size(tag->bt_redzone));
    case KmemError::bad_base:
      return printf("bad free: free address (%p) != alloc address (%p)\n", info.kmp_buffer, info.kmp_realbuf);
  }
}

void describe_last_transaction(const KmemPanicInfo& info) {
  const auto* audit = static_cast<const kmem_bufctl_audit_t*>(info.kmp_bufctl);
  const hrtime_t age = info.kmp_timestamp - audit->bc_timestamp;
  printf("previous transaction on buffer %p:\n", info.kmp_realbuf);
  printf("thread=%p  time=T-%ld.%09ld  slab=%p  cache: %s\n", audit->bc_thread, static_cast<long>(age / NANOSEC),
         static_cast<long>(age % NANOSEC), info.kmp_slab, info.kmp_realcache->cache_name);
  for (int i = 0; i < min(audit->bc_depth, KMEM_STACK_DEPTH); i++) {
    size_t offset = audit->bc_stack[i];
    const char* symbol = kobj_getsymname(audit->bc_stack[i], &offset);
    printf("%s+%lx\n", symbol != nullptr ? symbol : "?", offset);
  }
}

}  // namespace

void copy_pattern(uint64_t pattern, void* buf, size_t size) {
  auto* words = static_cast<uint64_t*>(buf);
  for (uint64_t* end = words + size / sizeof(uint64_t); words != end; words++) *words = pattern;
}

// The first word that differs, or null.
void* verify_pattern(uint64_t pattern, void* buf, size_t size) {
  auto* words = static_cast<uint64_t*>(buf);
  for (uint64_t* end = words + size / sizeof(uint64_t); words != end; words++) {
    if (*words != pattern) return words;
  }
  return nullptr;
}

void kmem_tag_init(kmem_cache_t* cp, void* buf, kmem_bufctl_t* bcp) {
  kmem_buftag_t* tag = tag_of(cp, buf);
  tag->bt_redzone = KMEM_REDZONE_PATTERN;
  tag->bt_bufctl = bcp;
  set_state(tag, TAG_FREE);
  copy_pattern(KMEM_FREE_PATTERN, buf, cp->cache_verify);
}

// `construct` says that the buffer comes from a slab, not a magazine.
Verdict kmem_cache_alloc_debug(kmem_cache_t* cp, void* buf, AllocFlags flags, bool construct, caddr_t caller) {
  kmem_buftag_t* tag = tag_of(cp, buf);
  if (state_of(tag) != TAG_FREE) return withhold(KmemError::bad_tag, cp, buf);
  set_state(tag, TAG_ALLOCATED);
  if (!control_matches(cp, tag, buf)) return withhold(KmemError::bad_control, cp, buf);

  // The full pattern leaves nothing of an object, even in a magazine.
  const bool patterned = has(cp->cache_flags, KmemFlags::free_pattern);
  const bool constructed = !construct && (!patterned || has(cp->cache_flags, KmemFlags::lite));
  if (patterned && !remove_free_pattern(cp, buf, constructed)) return withhold(KmemError::modified_after_free, cp, buf);
  tag->bt_redzone = KMEM_REDZONE_PATTERN;

  if (!construct_or_fail(cp, buf, flags, constructed)) {
    atomic_add_64(&cp->cache_alloc_fail, 1);
    kmem_tag_init(cp, buf, tag->bt_bufctl);
    kmem_slab_free(cp, buf);
    return Verdict::failed;
  }
  if (has(cp->cache_flags, KmemFlags::audit)) kmem_audit(tag->bt_bufctl);
  remember_cache_caller(cp, tag, caller);
  return Verdict::good;
}

// False after a report: the buffer must not be freed.
bool kmem_cache_free_debug(kmem_cache_t* cp, void* buf, caddr_t caller) {
  if (!is_aligned(buf, KMEM_ALIGN)) return refuse(KmemError::bad_address, cp, buf);
  kmem_buftag_t* tag = tag_of(cp, buf);
  if (state_of(tag) == TAG_FREE) return refuse(KmemError::duplicate_free, cp, buf);
  // The report tells an overwritten tag from a buffer that never had one.
  if (state_of(tag) != TAG_ALLOCATED) return refuse(KmemError::redzone_violation, cp, buf);
  set_state(tag, TAG_FREE);
  if (!control_matches(cp, tag, buf)) return refuse(KmemError::bad_control, cp, buf);
  if (tag->bt_redzone != KMEM_REDZONE_PATTERN) return refuse(KmemError::redzone_violation, cp, buf);

  if (has(cp->cache_flags, KmemFlags::audit)) kmem_audit_free(cp, tag->bt_bufctl);
  remember_cache_caller(cp, tag, caller);
  if (!has(cp->cache_flags, KmemFlags::free_pattern)) return true;

  if (has(cp->cache_flags, KmemFlags::lite)) {
    tag->bt_redzone = first_word(buf);
  } else if (cp->cache_destructor != nullptr) {
    cp->cache_destructor(buf, cp->cache_private);
  }
  copy_pattern(KMEM_FREE_PATTERN, buf, cp->cache_verify);
  return true;
}

void kmem_mark_size(kmem_cache_t* cp, void* buf, size_t size, caddr_t caller) {
  kmem_buftag_t* tag = tag_of(cp, buf);
  tag->bt_redzone = KMEM_REDZONE_PATTERN << 32 | encode_size(size);
  static_cast<uint8_t*>(buf)[size] = GUARD_BYTE;  // at most the redzone's first byte
  remember_caller(cp, tag, caller);
}

// False after a report: the buffer must not be freed.
bool kmem_check_size(kmem_cache_t* cp, void* buf, size_t size, caddr_t caller) {
  if (buf == nullptr || !is_aligned(buf, KMEM_ALIGN)) return refuse(KmemError::bad_address, cp, buf);
  kmem_buftag_t* tag = tag_of(cp, buf);
  const auto stored = static_cast<uint32_t>(tag->bt_redzone);
  if (stored != encode_size(size)) {
    if (first_word(buf) == KMEM_FREE_PATTERN) return refuse(KmemError::duplicate_free, cp, buf);
    if (!is_encoded_size(stored)) return refuse(KmemError::redzone_violation, cp, buf);
    tag->bt_redzone = uint64_t{encode_size(size)} << 32 | stored;
    return refuse(KmemError::wrong_size, cp, buf);
  }
  if (static_cast<uint8_t*>(buf)[size] != GUARD_BYTE) return refuse(KmemError::redzone_violation, cp, buf);
  tag->bt_redzone = KMEM_REDZONE_PATTERN;
  remember_caller(cp, tag, caller);
  return true;
}

void kmem_error(KmemError error, kmem_cache_t* cp, void* buf) {
  kmem_logging = 0;  // keep the evidence
  const KmemPanicInfo info = kmem_panic_info = diagnose(error, cp, buf);

  printf("kernel memory allocator: ");
  describe(info);
  printf("buffer=%p  bufctl=%p  cache: %s\n", buf, info.kmp_bufctl, cp->cache_name);
  if (info.kmp_bufctl != nullptr && has(info.kmp_realcache->cache_flags, KmemFlags::audit)) {
    describe_last_transaction(info);
  }

  if (kmem_panic > 0) panic("kernel heap corruption detected");
  if (kmem_panic == 0) debug_enter(nullptr);
  kmem_logging = 1;
}
