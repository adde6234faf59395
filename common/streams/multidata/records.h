// The records of a multidata object. mmd_pd_slab_lock guards its slabs, its queue of packets and the counts; each
// bucket of attributes has a lock of its own.
#pragma once

#include <os/guards.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>
#include <streams/multidata.h>

constexpr size_t MULTIDATA_ALIGNMENT = 64;

// A link of a ring that has a head.
struct ql_s {
  ql_s* ql_next;
  ql_s* ql_prev;

  void make_empty() { ql_next = ql_prev = this; }
  bool is_empty() const { return ql_next == this; }
};
using ql_t = ql_s;

inline void _insque(ql_t* element, ql_t* after) {
  ring_insert_before<&ql_s::ql_next, &ql_s::ql_prev>(after->ql_next, element);
}
inline void _remque(ql_t* element) { ring_remove<&ql_s::ql_next, &ql_s::ql_prev>(element); }

using patbkt_t = struct patbkt_s;
using pdesc_slab_t = struct pdesc_slab_s;

struct multidata_s {
  uint32_t mmd_magic;
  dblk_t* mmd_dp;  // of the message that holds it
  mblk_t* mmd_hbuf;
  mblk_t* mmd_pbuf;
  patbkt_t* mmd_pattbl;
  kmutex_t mmd_pd_slab_lock;
  ql_t mmd_pd_slab_q;
  ql_t mmd_pd_q;  // in the order they were added
  unsigned mmd_slab_cnt;
  unsigned mmd_pd_cnt;  // these three leave out removed packets
  unsigned mmd_hbuf_ref;
  unsigned mmd_pbuf_ref;

  bool is_shared() const { return read_once(mmd_dp->db_ref) > 1; }
};

struct pdesc_s : ql_t {
  uint32_t pd_magic;
  pdesc_slab_t* pd_slab;
  patbkt_t* pd_pattbl;
  pdescinfo_t pd_pdi;
  bool pd_removed;
};

// Its descriptors follow it. They are handed out in order, and never a second time.
struct pdesc_slab_s : ql_t {
  multidata_t* pds_mmd;
  unsigned pds_used;
  unsigned pds_sz;

  pdesc_t* pds_free_desc() { return reinterpret_cast<pdesc_t*>(this + 1); }
};

void init_attribute_tables();
void mmd_destroy_pattbl(patbkt_t** table);
bool mmd_copy_pattbl(patbkt_t* table, multidata_t* to, pdesc_t* to_packet, AllocFlags flags);
