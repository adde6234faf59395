// Multidata objects and their packet descriptors.
#include "records.h"

// A multidata object describes many packets whose headers lie in one buffer and whose payloads lie
// in another, and it travels as the contents of a message block. mmd_alloc makes the object
// together with its message, mmd_addpdesc adds packet descriptors taken from slabs, and
// mmd_getpdesc walks them. mmd_pd_slab_lock guards the slabs, the list of packets and the counts.
// The message decides how long it all lives: when the last reference to its data goes,
// mmd_esballoc_free frees packets, attributes, slabs and both buffers.
int pdslab_sz = 15;  // descriptors in a slab
CacheFlags mmd_kmem_flags, pdslab_kmem_flags;

namespace {

constexpr uint32_t MULTIDATA_MAGIC = 0x4d645461;
constexpr uint32_t DESCRIPTOR_MAGIC = 0x506b5464;

// The message's buffer is `proper` alone.
struct mmd_buf_info {
  // Kept beside the object because the message refers to this record until it is freed.
  frtn_t frp;
  multidata_t proper;
};

kmem_cache_t* mmd_cache;
kmem_cache_t* pd_slab_cache;

multidata_t* owner_of(const pdesc_t* packet) {
  ASSERT(packet->pd_magic == DESCRIPTOR_MAGIC);
  return packet->pd_slab->pds_mmd;
}

void count_regions(multidata_t* mmd, PacketRegions regions, int change) {
  if (has(regions, PacketRegions::header)) mmd->mmd_hbuf_ref += change;
  if (has(regions, PacketRegions::payload)) mmd->mmd_pbuf_ref += change;
}

// A packet leaves the counts once, however often it is removed.
void mark_removed(multidata_t* mmd, pdesc_t* packet) {
  if (std::exchange(packet->pd_removed, true)) return;
  count_regions(mmd, packet->pd_pdi.flags, -1);
  mmd->mmd_pd_cnt--;
}

// The descriptor's place is not used again while its slab belongs to this object. Its links are
// made to point to itself, so that a walk in mmd_getpdesc that goes on from it ends at once.
void mmd_destroy_pdesc(multidata_t* mmd, pdesc_t* packet) {
  mark_removed(mmd, packet);
  _remque(packet);
  packet->make_empty();
  mmd_destroy_pattbl(&packet->pd_pattbl);
}

void mmd_esballoc_free(void* object) {
  multidata_t* mmd = &static_cast<mmd_buf_info*>(object)->proper;
  while (!mmd->mmd_pd_q.is_empty()) mmd_destroy_pdesc(mmd, static_cast<pdesc_t*>(mmd->mmd_pd_q.ql_next));
  mmd_destroy_pattbl(&mmd->mmd_pattbl);
  // The slabs go only now, because the descriptors destroyed above lie in them. Each is put back
  // into the state that its constructor gave it, since a cached slab is not constructed again.
  for (; mmd->mmd_slab_cnt != 0; mmd->mmd_slab_cnt--) {
    auto* slab = static_cast<pdesc_slab_t*>(mmd->mmd_pd_slab_q.ql_next);
    _remque(slab);
    slab->pds_mmd = nullptr;
    slab->pds_used = 0;
    kmem_cache_free(pd_slab_cache, slab);
  }

  mmd->mmd_dp = nullptr;
  if (mmd->mmd_hbuf != nullptr) freeb(std::exchange(mmd->mmd_hbuf, nullptr));
  if (mmd->mmd_pbuf != nullptr) freeb(std::exchange(mmd->mmd_pbuf, nullptr));
  kmem_cache_free(mmd_cache, object);
}

int mmd_constructor(void* buffer, void*, AllocFlags) {
  auto* object = static_cast<mmd_buf_info*>(buffer);
  *object = {.frp = {mmd_esballoc_free, object}, .proper = {.mmd_magic = MULTIDATA_MAGIC}};
  object->proper.mmd_pd_slab_q.make_empty();
  object->proper.mmd_pd_q.make_empty();
  return 0;
}

void mmd_destructor(void* buffer, void*) {
  mutex_destroy(&static_cast<mmd_buf_info*>(buffer)->proper.mmd_pd_slab_lock);
}

int pdslab_constructor(void* buffer, void* size, AllocFlags) {
  auto* slab = static_cast<pdesc_slab_t*>(buffer);
  *slab = {{}, nullptr, 0, reinterpret_cast<size_t>(size)};
  return 0;
}

// An empty range is accepted anywhere inside, both ends included: within 100 to 200, the range 200
// to 200 passes and 190 to 210 does not.
bool lies_within(const uint8_t* start, const uint8_t* end, const uint8_t* outer_start, const uint8_t* outer_end) {
  return start != nullptr && outer_start <= start && start <= end && end <= outer_end;
}

bool lies_within(const uint8_t* start, const uint8_t* end, const mblk_t* buffer) {
  return buffer != nullptr && lies_within(start, end, buffer->b_rptr, buffer->b_wptr);
}

// For a header two nestings must hold: base and limit within the written part of the header
// buffer, and read and write pointers within base and limit. At least one region must be named in
// the flags, and one that is not named is not judged.
bool regions_are_sound(const multidata_t* mmd, const pdescinfo_t& info) {
  const bool header_sound = lies_within(info.hdr_base, info.hdr_lim, mmd->mmd_hbuf) &&
                            lies_within(info.hdr_rptr, info.hdr_wptr, info.hdr_base, info.hdr_lim);
  return has(info.flags, PacketRegions::both) && (header_sound || !has(info.flags, PacketRegions::header)) &&
         (lies_within(info.pld_rptr, info.pld_wptr, mmd->mmd_pbuf) || !has(info.flags, PacketRegions::payload));
}

// A region that the packet lacks has nothing to shrink from.
bool regions_shrink(const pdescinfo_t& from, const pdescinfo_t& to) {
  // A packet may give up a region but not gain one. For the header only base and limit must not
  // grow, so the read and write pointers may move outwards again between them. A payload of 1000
  // to 1500 may become 1100 to 1500 but not 1000 to 1600.
  return has_all(from.flags, to.flags & PacketRegions::both) &&
         (lies_within(to.hdr_base, to.hdr_lim, from.hdr_base, from.hdr_lim) || !has(to.flags, PacketRegions::header)) &&
         (lies_within(to.pld_rptr, to.pld_wptr, from.pld_rptr, from.pld_wptr) ||
          !has(to.flags, PacketRegions::payload));
}

void set_regions(multidata_t* mmd, pdesc_t* packet, const pdescinfo_t& info) {
  // A new descriptor has no flags yet, so nothing is taken off for it; an adjusted one gives up
  // its old regions before the new ones are counted.
  count_regions(mmd, packet->pd_pdi.flags, -1);
  packet->pd_pdi = info;
  packet->pd_pdi.flags &= PacketRegions::both;
  count_regions(mmd, info.flags, 1);
}

pdesc_slab_t* slab_with_room(multidata_t* mmd, AllocFlags flags) {
  if (mmd->mmd_slab_cnt != 0) {
    // Only the last slab can have room, as another is made only when it is full. With 15
    // descriptors to a slab, the sixteenth packet brings the second slab.
    auto* last = static_cast<pdesc_slab_t*>(mmd->mmd_pd_slab_q.ql_prev);
    if (last->pds_used < last->pds_sz) return last;
  }
  auto* slab = kmem_cache_new<pdesc_slab_t>(pd_slab_cache, flags);
  if (slab == nullptr) return nullptr;
  slab->pds_mmd = mmd;
  _insque(slab, mmd->mmd_pd_slab_q.ql_prev);
  mmd->mmd_slab_cnt++;
  return slab;
}

pdesc_t* mmd_addpdesc_int(multidata_t* mmd, const pdescinfo_t& info, AllocFlags flags) {
  MutexGuard guard{mmd->mmd_pd_slab_lock};
  pdesc_slab_t* slab = slab_with_room(mmd, flags);
  if (slab == nullptr) return nullptr;
  pdesc_t* packet = &slab->pds_free_desc()[slab->pds_used++];
  *packet = {{}, DESCRIPTOR_MAGIC, slab};
  set_regions(mmd, packet, info);
  mmd->mmd_pd_cnt++;
  // Insertion behind the last link puts the packet at the tail, so packets are walked in the order
  // in which they were added.
  _insque(packet, mmd->mmd_pd_q.ql_prev);
  return packet;
}

// The same regions of another object's buffers.
pdescinfo_t translated(const pdescinfo_t& info, const multidata_t* from, const multidata_t* to) {
  // A place keeps its distance from the buffer's read pointer: 1040 in a buffer read from 1000
  // becomes 5040 in one read from 5000. This suits copies made by copyb, which hold the same bytes
  // from the read pointer on.
  const auto move = [](uint8_t* place, const mblk_t* old_buffer, const mblk_t* new_buffer) {
    return new_buffer->b_rptr + (place - old_buffer->b_rptr);
  };
  pdescinfo_t moved{info.flags};
  if (has(info.flags, PacketRegions::header)) {
    moved.hdr_base = move(info.hdr_base, from->mmd_hbuf, to->mmd_hbuf);
    moved.hdr_rptr = move(info.hdr_rptr, from->mmd_hbuf, to->mmd_hbuf);
    moved.hdr_wptr = move(info.hdr_wptr, from->mmd_hbuf, to->mmd_hbuf);
    moved.hdr_lim = move(info.hdr_lim, from->mmd_hbuf, to->mmd_hbuf);
  }
  if (has(info.flags, PacketRegions::payload)) {
    moved.pld_rptr = move(info.pld_rptr, from->mmd_pbuf, to->mmd_pbuf);
    moved.pld_wptr = move(info.pld_wptr, from->mmd_pbuf, to->mmd_pbuf);
  }
  return moved;
}

bool copy_contents(multidata_t* from, multidata_t* to, AllocFlags flags) {
  if (!mmd_copy_pattbl(from->mmd_pattbl, to, nullptr, flags)) return false;
  pdescinfo_t info;
  // mmd_getpdesc passes over removed packets, so the copy does not have them.
  for (pdesc_t* packet = nullptr; (packet = mmd_getpdesc(from, packet, &info, true)) != nullptr;) {
    pdesc_t* copy = mmd_addpdesc_int(to, translated(info, from, to), flags);
    if (copy == nullptr || !mmd_copy_pattbl(packet->pd_pattbl, to, copy, flags)) return false;
  }
  return true;
}

// Makes copies of those of the two buffers that exist and are asked for, or none.
int copy_buffers(const multidata_t* mmd, mblk_t* (*copy)(mblk_t*), mblk_t** headers, mblk_t** payloads) {
  const auto copy_one = [=](mblk_t* buffer, mblk_t** result) {
    // A buffer that is not asked for or does not exist counts as success.
    return result == nullptr || buffer == nullptr || (*result = copy(buffer)) != nullptr;
  };
  if (headers != nullptr) *headers = nullptr;
  if (payloads != nullptr) *payloads = nullptr;
  if (copy_one(mmd->mmd_hbuf, headers) && copy_one(mmd->mmd_pbuf, payloads)) return 0;
  if (headers != nullptr) freemsg(std::exchange(*headers, nullptr));
  return ENOMEM;
}

}  // namespace

void mmd_init() {
  // slab_with_room relies on a new slab having at least one free place.
  pdslab_sz = max(pdslab_sz, 1);
  mmd_cache = kmem_cache_create("multidata", sizeof(mmd_buf_info), MULTIDATA_ALIGNMENT, mmd_constructor, mmd_destructor,
                                nullptr, nullptr, nullptr, mmd_kmem_flags);
  pd_slab_cache = kmem_cache_create("multidata_pdslab", sizeof(pdesc_slab_t) + pdslab_sz * sizeof(pdesc_t),
                                    MULTIDATA_ALIGNMENT, pdslab_constructor, nullptr, nullptr,
                                    reinterpret_cast<void*>(pdslab_sz), nullptr, pdslab_kmem_flags);
  init_attribute_tables();
}

// ---- The object

int mmd_alloc(mblk_t* headers, mblk_t* payloads, mblk_t** result, multidata_t** mmd, AllocFlags flags) {
  if ((headers == nullptr && payloads == nullptr) || result == nullptr) return EINVAL;
  auto* object = kmem_cache_new<mmd_buf_info>(mmd_cache, flags);
  if (object == nullptr) return ENOMEM;
  multidata_t& proper = object->proper;
  mblk_t* message = desballoc(reinterpret_cast<uint8_t*>(&proper), sizeof proper, BlockPriority::high, &object->frp);
  if (message == nullptr) {
    // No message was made that could run the free routine, so the object, still as constructed,
    // goes straight back to its cache. The caller keeps its buffers.
    kmem_cache_free(mmd_cache, object);
    return ENOMEM;
  }

  message->set_type(MSGT_MULTIDATA);
  message->b_wptr += sizeof proper;
  proper.mmd_dp = message->b_datap;
  // From here on the object owns both buffers, and they are freed with it.
  proper.mmd_hbuf = headers;
  proper.mmd_pbuf = payloads;
  *result = message;
  if (mmd != nullptr) *mmd = &proper;
  return 0;
}

mblk_t* mmd_copy(mblk_t* message, AllocFlags flags) {
  multidata_t* from = mmd_getmultidata(message);
  mblk_t *headers, *payloads, *copy;
  multidata_t* to;
  if (from == nullptr || copy_buffers(from, copyb, &headers, &payloads) != 0) return nullptr;
  if (mmd_alloc(headers, payloads, &copy, &to, flags) != 0) {
    // mmd_alloc takes over the buffers only when it succeeds, so here they still have to be freed
    // one by one.
    freemsg(headers);
    freemsg(payloads);
    return nullptr;
  }

  if (const dblk_t* source = message->b_datap; has(source->db_struioflag, STRUIOF_INHERITED)) {
    to->mmd_dp->db_struioflag = source->db_struioflag;
    to->mmd_dp->db_struiobase = source->db_struiobase;
    to->mmd_dp->db_struiolim = source->db_struiolim;
    to->mmd_dp->db_struioptr = source->db_struioptr;
  }
  if (copy_contents(from, to, flags)) return copy;
  // One call is enough: the copy owns its buffers by now, and the packets and attributes copied so
  // far go with it.
  freemsg(copy);
  return nullptr;
}

multidata_t* mmd_getmultidata(mblk_t* message) {
  if (message->type() != MSGT_MULTIDATA) return nullptr;
  ASSERT(message->as<multidata_t>().mmd_magic == MULTIDATA_MAGIC);
  return &message->as<multidata_t>();
}

int mmd_getregions(multidata_t* mmd, mbufinfo_t* info) {
  if (mmd == nullptr || info == nullptr) return EINVAL;
  *info = {};
  if (const mblk_t* headers = mmd->mmd_hbuf) {
    info->hbuf_rptr = headers->b_rptr;
    info->hbuf_wptr = headers->b_wptr;
  }
  if (const mblk_t* payloads = mmd->mmd_pbuf) {
    info->pbuf_rptr = payloads->b_rptr;
    info->pbuf_wptr = payloads->b_wptr;
  }
  return 0;
}

int mmd_dupbufs(multidata_t* mmd, mblk_t** headers, mblk_t** payloads) {
  // These duplicates share their data with the object's buffers, unlike the copies that mmd_copy
  // makes.
  return mmd != nullptr ? copy_buffers(mmd, dupb, headers, payloads) : EINVAL;
}

unsigned mmd_getcnt(multidata_t* mmd, unsigned* with_header, unsigned* with_payload) {
  if (mmd == nullptr) return EINVAL;
  MutexGuard guard{mmd->mmd_pd_slab_lock};
  if (with_header != nullptr) *with_header = mmd->mmd_hbuf_ref;
  if (with_payload != nullptr) *with_payload = mmd->mmd_pbuf_ref;
  return mmd->mmd_pd_cnt;
}

// ---- Packets

int mmd_addpdesc(multidata_t* mmd, const pdescinfo_t* info, pdesc_t** packet, AllocFlags flags) {
  if (mmd == nullptr || info == nullptr || packet == nullptr) return EINVAL;
  if (!regions_are_sound(mmd, *info)) return EFAULT;
  *packet = mmd_addpdesc_int(mmd, *info, flags);
  return *packet != nullptr ? 0 : ENOMEM;
}

void mmd_rempdesc(pdesc_t* packet) {
  multidata_t* mmd = owner_of(packet);
  MutexGuard guard{mmd->mmd_pd_slab_lock};
  // Other holders of a shared object may still have a pointer to the descriptor, so it is only
  // marked and stays on the list.
  mmd->is_shared() ? mark_removed(mmd, packet) : mmd_destroy_pdesc(mmd, packet);
}

int mmd_adjpdesc(pdesc_t* packet, const pdescinfo_t* info) {
  if (packet == nullptr || info == nullptr) return EINVAL;
  multidata_t* mmd = owner_of(packet);
  MutexGuard guard{mmd->mmd_pd_slab_lock};
  // A removed packet has already left the counts, and set_regions would take it off a second time.
  if (packet->pd_removed) return ENOENT;
  if (!regions_are_sound(mmd, *info) || !regions_shrink(packet->pd_pdi, *info)) return EFAULT;
  set_regions(mmd, packet, *info);
  return 0;
}

int mmd_getpdescinfo(pdesc_t* packet, pdescinfo_t* info) {
  if (packet == nullptr || info == nullptr) return EINVAL;
  MutexGuard guard{owner_of(packet)->mmd_pd_slab_lock};
  if (packet->pd_removed) return ENOENT;
  *info = packet->pd_pdi;
  return 0;
}

int mmd_transform(pdesc_t* packet, mblk_t** result) {
  pdescinfo_t info;
  if (result == nullptr) return EINVAL;
  if (const int error = mmd_getpdescinfo(packet, &info)) return error;
  const size_t header_size = has(info.flags, PacketRegions::header) ? info.hdr_wptr - info.hdr_rptr : 0;
  const size_t payload_size = has(info.flags, PacketRegions::payload) ? info.pld_wptr - info.pld_rptr : 0;
  // Header and payload are joined in one buffer: 40 bytes of header and 1000 of payload give a
  // message of 1040. Without memory the result is null.
  mblk_t* message = *result = allocb(header_size + payload_size, BlockPriority::high);
  if (message == nullptr) return ENOMEM;
  if (header_size != 0) message->append(info.hdr_rptr, header_size);
  if (payload_size != 0) message->append(info.pld_rptr, payload_size);
  return 0;
}

pdesc_t* mmd_getpdesc(multidata_t* mmd, pdesc_t* from, pdescinfo_t* info, bool forward) {
  MutexGuard guard{mmd->mmd_pd_slab_lock};
  const auto step = forward ? &ql_t::ql_next : &ql_t::ql_prev;
  // The list is a ring through the object's own link, so starting from that link gives the first
  // packet or, going backwards, the last.
  const ql_t* start = from != nullptr ? from : &mmd->mmd_pd_q;
  for (ql_t* link = start->*step; link != &mmd->mmd_pd_q && link != start; link = link->*step) {
    auto* packet = static_cast<pdesc_t*>(link);
    // A packet removed from a shared object is still linked: it is passed over here, yet a walk
    // can go on from it.
    if (packet->pd_removed) continue;
    if (info != nullptr) *info = packet->pd_pdi;
    return packet;
  }
  return nullptr;
}

pdesc_t* mmd_getfirstpdesc(multidata_t* mmd, pdescinfo_t* info) { return mmd_getpdesc(mmd, nullptr, info, true); }
pdesc_t* mmd_getlastpdesc(multidata_t* mmd, pdescinfo_t* info) { return mmd_getpdesc(mmd, nullptr, info, false); }
pdesc_t* mmd_getnextpdesc(pdesc_t* packet, pdescinfo_t* info) {
  return mmd_getpdesc(owner_of(packet), packet, info, true);
}
pdesc_t* mmd_getprevpdesc(pdesc_t* packet, pdescinfo_t* info) {
  return mmd_getpdesc(owner_of(packet), packet, info, false);
}
