// Multidata: many packets in one message. They lie in a header buffer and a payload buffer, each packet described by
// its regions of the two, and carry typed attributes, of their own or in common.
//
// The object lives in its message, and goes with it. While the message is shared, removals only hide what they remove,
// for other holders may be looking at it.
#pragma once

#include <streams/message.h>

struct multidata_s;
struct pattr_s;
struct pdesc_s;
using multidata_t = multidata_s;
using pattr_t = pattr_s;
using pdesc_t = pdesc_s;

enum class PacketRegions : uint32_t { none = 0, header = 0x1, payload = 0x2, both = 0x3 };
KIVRA_FLAG_SET(PacketRegions);

struct pdescinfo_s {
  PacketRegions flags;
  uint8_t* hdr_base;  // the header may grow as far as hdr_base and hdr_lim
  uint8_t* hdr_rptr;
  uint8_t* hdr_wptr;
  uint8_t* hdr_lim;
  uint8_t* pld_rptr;
  uint8_t* pld_wptr;
};
using pdescinfo_t = pdescinfo_s;

struct pattrinfo_s {
  uint32_t type;
  size_t len;
  void* buf;
};
using pattrinfo_t = pattrinfo_s;

struct mbufinfo_s {
  uint8_t* hbuf_rptr;
  uint8_t* hbuf_wptr;
  uint8_t* pbuf_rptr;
  uint8_t* pbuf_wptr;
};
using mbufinfo_t = mbufinfo_s;

extern "C" {

void mmd_init();  // from streams_msg_init

// ---- The object. One of the two buffers may be null; on success they are the object's.

int mmd_alloc(mblk_t* headers, mblk_t* payloads, mblk_t** message, multidata_t** mmd, AllocFlags flags);
mblk_t* mmd_copy(mblk_t* message, AllocFlags flags);  // deep
multidata_t* mmd_getmultidata(mblk_t* message);       // null for any other kind of message
int mmd_getregions(multidata_t* mmd, mbufinfo_t* info);
int mmd_dupbufs(multidata_t* mmd, mblk_t** headers, mblk_t** payloads);
// The number of packets, and of those that have a header and a payload.
unsigned mmd_getcnt(multidata_t* mmd, unsigned* with_header, unsigned* with_payload);

// ---- Packets. A region outside its buffer is EFAULT; a packet that has been removed, ENOENT.

int mmd_addpdesc(multidata_t* mmd, const pdescinfo_t* info, pdesc_t** packet, AllocFlags flags);
void mmd_rempdesc(pdesc_t* packet);
int mmd_adjpdesc(pdesc_t* packet, const pdescinfo_t* info);  // regions can only shrink
int mmd_getpdescinfo(pdesc_t* packet, pdescinfo_t* info);
int mmd_transform(pdesc_t* packet, mblk_t** message);  // an ordinary message with a copy of the packet

// The packet after or before `from`; without one, the first or last. `info` may be null.
pdesc_t* mmd_getpdesc(multidata_t* mmd, pdesc_t* from, pdescinfo_t* info, bool forward);
pdesc_t* mmd_getfirstpdesc(multidata_t* mmd, pdescinfo_t* info);
pdesc_t* mmd_getlastpdesc(multidata_t* mmd, pdescinfo_t* info);
pdesc_t* mmd_getnextpdesc(pdesc_t* packet, pdescinfo_t* info);
pdesc_t* mmd_getprevpdesc(pdesc_t* packet, pdescinfo_t* info);

// ---- Attributes, of a packet or (without one) of the object. Both calls set info->buf to the attribute's data.

int mmd_addpattr(multidata_t* mmd, pdesc_t* packet, pattrinfo_t* info, pattr_t** attribute, AllocFlags flags);
pattr_t* mmd_getpattr(multidata_t* mmd, pdesc_t* packet, pattrinfo_t* info);
void mmd_rempattr(pattr_t* attribute);

}  // extern "C"
