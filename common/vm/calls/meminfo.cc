// The calls by which a process asks about its memory: what is resident, in which page sizes, and where.
#include <kplt/hat.h>
#include <kplt/lgrp.h>
#include <kplt/mem_policy.h>

#include <optional>

#include "internal.h"

namespace {

constexpr pgcnt_t MINCORE_BATCH = 128;
constexpr uint32_t ADDRESS_VALID = 0x1;

using Answer = std::optional<uint64_t>;

Answer locality_of(pfn_t pfn) {
  const lgrp_t* group = lgrp_pfn_to_lgrp(pfn);
  return group != nullptr ? Answer{group->lgrp_id} : std::nullopt;
}

Answer answer(MemQuery query, hat* hatp, caddr_t addr, pfn_t pfn) {
  switch (query) {
    case MemQuery::physical_address: return uint64_t{pfn} << PAGESHIFT | (uintptr_t(addr) & PAGEOFFSET);
    case MemQuery::locality: return locality_of(pfn);
    case MemQuery::page_size: {
      const ssize_t size = hat_getpagesize(hatp, addr);
      return size >= 0 ? Answer{size} : std::nullopt;
    }
    case MemQuery::replica_count: return 0;
    default: return std::nullopt;
  }
}

// Each of these fills one address's row of results, and returns its validity word.
uint32_t record(Answer value, size_t request, uint64_t* row) {
  if (!value) return 0;
  row[request] = *value;
  return ADDRESS_VALID | ADDRESS_VALID << (request + 1);
}

uint32_t describe_physical(uint64_t address, uint64_t* row) {
  const uint64_t frame = address >> PAGESHIFT;
  return frame == pfn_t(frame) ? record(locality_of(frame), 0, row) : 0;
}

uint32_t describe_virtual(caddr_t addr, const KmemBuffer<uint32_t>& requests, uint64_t* row) {
  as* space = curproc()->p_as;
  ReadGuard tree{space->a_lock};
  if (as_segat(space, addr) == nullptr) return 0;
  uint32_t validity = ADDRESS_VALID;
  const pfn_t pfn = hat_getpfnum(space->a_hat, addr);
  for (size_t i = 0; pfn != PFN_INVALID && i < requests.count(); i++) {
    validity |= record(answer(meminfo_query(requests[i]), space->a_hat, addr, pfn), i, row);
  }
  return validity;
}

}  // namespace

int mincore(caddr_t addr, size_t len, UserPtr<Residency> vec) {
  if (!is_aligned(addr, PAGESIZE) || ssize_t(len) <= 0) return set_errno(EINVAL);
  if (!is_valid_range(addr, len)) return set_errno(ENOMEM);

  for (size_t done = 0; done < len; done += ptob(MINCORE_BATCH)) {
    Residency batch[MINCORE_BATCH];
    size_t examined;
    const int result = as_incore(curproc()->p_as, addr + done, min(len - done, ptob(MINCORE_BATCH)), batch, &examined);
    if (int error = (vec + btop(done)).write(batch, btopr(examined))) return set_errno(error);
    if (result != 0) return set_errno(ENOMEM);
  }
  return 0;
}

int getpagesizes(UserPtr<size_t> sizes, int count) {
  if (count < 0 || (count == 0) == bool(sizes)) return set_errno(EINVAL);
  if (count == 0) return page_num_pagesizes();
  count = min(count, page_num_pagesizes());
  for (int szc = 0; szc < count; szc++) {
    if (int error = (sizes + szc).write(page_get_pagesize(szc))) return set_errno(error);
  }
  return count;
}

int meminfo(int count, UserPtr<meminfo_t> user) {
  if (count < 1) return set_errno(EINVAL);
  meminfo_t info;
  if (int error = user.read(info)) return set_errno(error);
  if (info.mi_info_count < 1 || info.mi_info_count > MEMINFO_MAX_REQUESTS) return set_errno(EINVAL);

  const KmemBuffer<uint64_t> addresses(min(count, MEMINFO_MAX_ADDRESSES));
  const KmemBuffer<uint32_t> requests(info.mi_info_count);
  if (UserPtr<const uint64_t>{info.mi_inaddr}.read(addresses.get(), addresses.count()) != 0 ||
      UserPtr<const uint32_t>{info.mi_info_req}.read(requests.get(), requests.count()) != 0) {
    return set_errno(EFAULT);
  }

  const auto results = KmemBuffer<uint64_t>::zeroed(addresses.count() * requests.count());
  const KmemBuffer<uint32_t> validity(addresses.count());
  const bool physical = meminfo_query(requests[0]) == MemQuery::physical_locality;
  for (size_t i = 0; i < addresses.count(); i++) {
    uint64_t* row = &results[i * requests.count()];
    validity[i] = physical ? describe_physical(addresses[i], row)
                           : describe_virtual(caddr_t(uintptr_t(addresses[i])), requests, row);
  }
  if (UserPtr<uint64_t>{info.mi_outdata}.write(results.get(), results.count()) != 0 ||
      UserPtr<uint32_t>{info.mi_validity}.write(validity.get(), validity.count()) != 0) {
    return set_errno(EFAULT);
  }
  return 0;
}
