// Replies of data-link drivers, and the records that transport providers share.

#include <os/guards.h>
#include <os/mem/kmem.h>
#include <streams/dlpi.h>
#include <streams/head.h>
#include <streams/ioctl.h>
#include <streams/tpi.h>

namespace {

constexpr size_t ERROR_ADDRESS_MAX = 80;

tpi_provinfo_t* tpi_provinfo_table[16];
int tpi_hashshift;
kmutex_t tpi_provinfo_lock;  // guards the table and the key buffer
const module_info** key_buffer;
size_t key_capacity;

// Answers with a record and an address behind it. The request is overwritten only when it has no part in the address.
template <typename Record>
void reply(queue_t* wq, mblk_t* request, const Record& record, const void* address = nullptr, size_t length = 0) {
  const auto* bytes = static_cast<const uint8_t*>(address);
  bool holds_address = false;
  for (const mblk_t* bp = request; bp != nullptr; bp = bp->b_cont) {
    holds_address |= bytes >= bp->b_datap->db_base && bytes < bp->b_datap->db_lim;
  }

  mblk_t* mp = mexchange(wq, holds_address ? nullptr : request, sizeof record + length, MSGT_PCPROTO, NO_PRIMITIVE);
  if (mp != nullptr) {
    memcpy(mp->b_rptr, &record, sizeof record);
    memcpy(mp->b_rptr + sizeof record, address, length);
  }
  if (holds_address) freemsg(request);
  if (mp != nullptr) qreply(wq, mp);
}

// Fills the key buffer with what lies below wq, and returns its length in bytes.
size_t tpi_makekey(queue_t* wq) {
  if (key_buffer == nullptr) {
    key_capacity = nstrpush + 1;
    key_buffer = kmem_new_array<const module_info*>(key_capacity);
  }
  StreamClaim claim{wq};
  size_t count = 0;
  for (; SAMESTR(wq) && count < key_capacity; wq = wq->q_next) key_buffer[count++] = wq->q_next->q_qinfo->qi_minfo;
  return count * sizeof *key_buffer;
}

}  // namespace

tpi_provinfo_t tpi_nullprov;

void dlbindack(queue_t* wq, mblk_t* mp, int32_t sap, const void* address, size_t length, uint32_t max_conind,
               uint32_t xidtest) {
  reply(wq, mp, link_bind_ack{LinkPrimitive::bind_ack, sap, length, sizeof(link_bind_ack), max_conind, xidtest},
        address, length);
}

void dlokack(queue_t* wq, mblk_t* mp, uint32_t correct_primitive) {
  reply(wq, mp, link_ok_ack{LinkPrimitive::ok_ack, correct_primitive});
}

void dlerrorack(queue_t* wq, mblk_t* mp, uint32_t error_primitive, uint32_t link_error, uint32_t system_error) {
  reply(wq, mp, link_error_ack{LinkPrimitive::error_ack, error_primitive, link_error, system_error});
}

void dluderrorind(queue_t* wq, mblk_t* mp, const void* address, size_t length, uint32_t link_error,
                  uint32_t system_error) {
  length = min(length, ERROR_ADDRESS_MAX);
  const link_unit_data_error record{LinkPrimitive::unit_data_error, length, sizeof record, system_error, link_error};
  reply(wq, mp, record, address, length);
}

void dlphysaddrack(queue_t* wq, mblk_t* mp, const void* address, size_t length) {
  const link_physical_address_ack record{LinkPrimitive::physical_address_ack, length, sizeof record};
  reply(wq, mp, record, address, length);
}

void tpi_init() {
  mutex_init(&tpi_provinfo_lock);
  tpi_hashshift = 5;
}

tpi_provinfo_t* tpi_findprov(queue_t* q) {
  MutexGuard guard{tpi_provinfo_lock};
  const size_t length = tpi_makekey(WR(q));
  if (length == 0) return &tpi_nullprov;

  const uintptr_t hash = reinterpret_cast<uintptr_t>(key_buffer[0]) >> tpi_hashshift;
  tpi_provinfo_t** link = &tpi_provinfo_table[hash % count_of(tpi_provinfo_table)];
  for (; *link != nullptr; link = &(*link)->tpi_next) {
    if ((*link)->tpi_keylen == length && memcmp((*link)->tpi_key, key_buffer, length) == 0) return *link;
  }

  auto* record = kmem_new<tpi_provinfo_t>();
  record->tpi_key = kmem_new_array<const module_info*>(length / sizeof *key_buffer);
  memcpy(record->tpi_key, key_buffer, length);
  record->tpi_keylen = length;
  return *link = record;
}

mblk_t* tpi_ack_alloc(mblk_t* mp, size_t size, MessageType type, int32_t primitive) {
  mblk_t* ack = reallocb(mp, size, false);
  if (ack == nullptr) {
    freemsg(mp);
    return nullptr;
  }
  freemsg(unlinkb(ack));
  ack->set_type(type);
  ack->b_wptr = ack->b_rptr + size;
  memcpy(ack->b_rptr, &primitive, sizeof primitive);
  return ack;
}
