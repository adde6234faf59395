// Multidata: packets in two buffers, their attributes, copies and removals.
#include <kplt/kstat.h>
#include <streams/multidata.h>
#include <tests/check.h>

namespace {

// Lays sixteen packets over a buffer of headers and a buffer of payloads, then checks what the
// multidata calls make of them. Each test starts from a Batch, which describes packet i by
// regions(i) and gives it an attribute that holds i. The bytes of the buffers count upwards, so a
// byte's value tells where it came from. Freeing the message is all the clean-up a Batch does.
constexpr int PACKETS = 16;  // one more than a slab holds
constexpr size_t HEADER = 4, PAYLOAD = 8;
constexpr uint32_t NUMBER = 7;

// Byte k holds first + k. The payloads start at 100 and take 128 bytes, so they end at 227 without
// wrapping.
mblk_t* counting_buffer(size_t size, uint8_t first) {
  mblk_t* buffer = allocb(size);
  while (buffer->length() < size) *buffer->b_wptr++ = first++;
  return buffer;
}

struct Batch : Immovable {
  mblk_t* message;
  multidata_t* mmd;
  pdesc_t* packets[PACKETS];

  Batch() {
    CHECK_EQ(mmd_alloc(counting_buffer(PACKETS * HEADER, 0), counting_buffer(PACKETS * PAYLOAD, 100), &message, &mmd,
                       AllocFlags::sleep),
             0);
    for (int i = 0; i < PACKETS; i++) {
      const pdescinfo_t info = regions(i);
      CHECK_EQ(mmd_addpdesc(mmd, &info, &packets[i], AllocFlags::sleep), 0);
      pattrinfo_t attribute{NUMBER, sizeof i};
      CHECK_EQ(mmd_addpattr(mmd, packets[i], &attribute, nullptr, AllocFlags::sleep), 0);
      // The call above pointed buf at the room it set aside, so the index can be written only now.
      memcpy(attribute.buf, &i, sizeof i);
    }
  }
  ~Batch() { freemsg(message); }

  // Reading starts one byte into the header: packet 1 has its header at bytes 4 to 7 but reads
  // from 5, and has its payload at bytes 8 to 15.
  pdescinfo_t regions(int i) const {
    mbufinfo_t buffers;
    mmd_getregions(mmd, &buffers);
    uint8_t *header = buffers.hbuf_rptr + i * HEADER, *payload = buffers.pbuf_rptr + i * PAYLOAD;
    return {PacketRegions::both, header, header + 1, header + HEADER, header + HEADER, payload, payload + PAYLOAD};
  }

  bool counts_are(unsigned all, unsigned headers, unsigned payloads) const {
    unsigned with_header, with_payload;
    return mmd_getcnt(mmd, &with_header, &with_payload) == all && with_header == headers && with_payload == payloads;
  }
};

uint64_t objects_in_use() {
  uint64_t total = 0, count;
  for (const char* cache : {"multidata", "multidata_pdslab", "multidata_pattbl"}) {
    if (CHECK_EQ(kstat_read_named("kplt", -1, cache, "buf_inuse", &count), 0)) total += count;
  }
  return total;
}

}  // namespace

TEST("a copy has the packets and attributes that were not removed, and outlives its original") {
  const uint64_t before = objects_in_use();
  mblk_t* copy;
  {
    // The batch ends with this block, so the copy is read only after the original is freed.
    Batch batch;
    pattrinfo_t common{NUMBER, 0};
    CHECK_EQ(mmd_addpattr(batch.mmd, nullptr, &common, nullptr, AllocFlags::sleep), 0);
    // Packet 0 has had an attribute of this number since the Batch was made; the one just added
    // for the whole message does not clash with it.
    CHECK_EQ(mmd_addpattr(batch.mmd, batch.packets[0], &common, nullptr, AllocFlags::sleep), EEXIST);
    mmd_rempdesc(batch.packets[0]);
    copy = mmd_copy(batch.message, AllocFlags::sleep);
  }
  multidata_t* mmd = mmd_getmultidata(copy);
  pattrinfo_t attribute{NUMBER};
  CHECK(mmd_getpattr(mmd, nullptr, &attribute) != nullptr && attribute.len == 0 && attribute.buf == nullptr);

  // The walk goes backwards from packet 15, and packet 0 was removed, so i ends at 1.
  int i = PACKETS;
  for (pdesc_t* packet = mmd_getlastpdesc(mmd, nullptr); packet != nullptr;
       packet = mmd_getprevpdesc(packet, nullptr)) {
    i--;
    CHECK(mmd_getpattr(mmd, packet, &attribute) != nullptr && memcmp(attribute.buf, &i, sizeof i) == 0);
    mblk_t* flat;
    REQUIRE_EQ(mmd_transform(packet, &flat), 0);
    // For packet 1 that is 3 + 8 bytes, the first of them 5 and the last 115.
    CHECK(flat->length() == HEADER - 1 + PAYLOAD && flat->b_rptr[0] == i * HEADER + 1 &&
          flat->b_wptr[-1] == 100 + (i + 1) * PAYLOAD - 1);
    freemsg(flat);
  }
  CHECK_EQ(i, 1);
  freemsg(copy);
  CHECK_EQ(objects_in_use(), before);
}

TEST("regions must lie in their buffers and can only shrink, and the counts follow them") {
  Batch batch;
  const struct {
    const char* name;
    void (*spoil)(pdescinfo_t&);
  } rows[] = {
      {"no region", [](pdescinfo_t& info) { info.flags = PacketRegions::none; }},
      {"header past its buffer", [](pdescinfo_t& info) { info.hdr_lim++; }},
      {"header past its limit", [](pdescinfo_t& info) { info.hdr_wptr++; }},
      {"payload backwards", [](pdescinfo_t& info) { std::swap(info.pld_rptr, info.pld_wptr); }},
      {"no payload", [](pdescinfo_t& info) { info.pld_rptr = nullptr; }},
  };
  pdesc_t *last = batch.packets[PACKETS - 1], *added;
  for (const auto& row : rows) {
    // The last packet's header ends at byte 64, where its buffer ends, so one byte more is already
    // outside.
    pdescinfo_t info = batch.regions(PACKETS - 1);
    row.spoil(info);
    CHECK(mmd_addpdesc(batch.mmd, &info, &added, AllocFlags::sleep) == EFAULT && mmd_adjpdesc(last, &info) == EFAULT,
          row.name);
  }

  pdescinfo_t info = batch.regions(PACKETS - 1);
  // Byte 119 is inside the buffer but before this packet's payload, which may not grow. The next
  // try starts at 121 and so shrinks it.
  info.pld_rptr--;
  CHECK_EQ(mmd_adjpdesc(last, &info), EFAULT);
  info.pld_rptr += 2;
  // Without its flag the header is given up, so the removal below lowers the count of headers no
  // further.
  info.flags = PacketRegions::payload;
  CHECK(mmd_adjpdesc(last, &info) == 0 && batch.counts_are(16, 15, 16));
  mmd_rempdesc(last);
  CHECK(batch.counts_are(15, 15, 15));
}

TEST("removals from a shared message only hide, and count once") {
  Batch batch;
  mblk_t* twin = dupb(batch.message);
  pattrinfo_t attribute{NUMBER};
  mmd_rempattr(mmd_getpattr(batch.mmd, batch.packets[0], &attribute));
  CHECK(mmd_getpattr(batch.mmd, batch.packets[0], &attribute) == nullptr);

  mmd_rempdesc(batch.packets[1]);
  mmd_rempdesc(batch.packets[1]);
  pdescinfo_t info;
  CHECK(batch.counts_are(15, 15, 15) && mmd_getpdescinfo(batch.packets[1], &info) == ENOENT);
  CHECK_EQ(mmd_getnextpdesc(batch.packets[0], &info), batch.packets[2]);
  // A hidden packet still marks a place from which the walk can go on.
  CHECK_EQ(mmd_getnextpdesc(batch.packets[1], &info), batch.packets[2]);
  freemsg(twin);
  // The message is no longer shared, but this packet has been counted out already.
  mmd_rempdesc(batch.packets[1]);
  CHECK(batch.counts_are(15, 15, 15));
}
