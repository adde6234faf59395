// A compressor of the Lempel-Ziv kind.
//
// The output is groups of up to eight items behind a byte whose bits, lowest first, say which are references. An item
// that is not one is a byte of the input. A reference is 16 bits: 6 of length, less 3, and 10 of distance backwards.
#include <os/lib/compress.h>

#include <bit>

namespace {

constexpr int GROUP_ITEMS = 8;
constexpr int DISTANCE_BITS = 10;
constexpr size_t DISTANCE_MASK = (1 << DISTANCE_BITS) - 1;
constexpr size_t SHORTEST_MATCH = 3;
constexpr size_t LONGEST_MATCH = SHORTEST_MATCH + (UINT16_MAX >> DISTANCE_BITS);
constexpr size_t LARGEST_GROUP = 1 + GROUP_ITEMS * sizeof(uint16_t);

// Remembers where each hash of three bytes was last seen. A wrong guess is found out, and costs only compression.
class Matcher {
 public:
  Matcher(const uint8_t* input, size_t size) : input_(input), size_(size) {}

  // The length of a match for the bytes at `at`, or 0.
  size_t find(size_t at, size_t* distance) {
    if (size_ - at < LONGEST_MATCH) return 0;
    const uint8_t* p = input_ + at;
    uint16_t& last = last_seen_[static_cast<uint8_t>((p[0] + 13) ^ (p[1] - 13) ^ p[2])];
    *distance = (at - std::exchange(last, at)) & DISTANCE_MASK;
    if (*distance == 0 || *distance > at) return 0;

    const uint8_t* earlier = p - *distance;
    size_t length = 0;
    while (length < LONGEST_MATCH && p[length] == earlier[length]) length++;
    return length >= SHORTEST_MATCH ? length : 0;
  }

 private:
  const uint8_t* input_;
  size_t size_;
  uint16_t last_seen_[UINT8_MAX + 1] = {};
};

size_t copy_as_it_is(const void* src, void* dst, size_t len) {
  memcpy(dst, src, len);
  return len;
}

}  // namespace

size_t compress(const void* src, void* dst, size_t len) {
  const auto* in = static_cast<const uint8_t*>(src);
  auto* out = static_cast<uint8_t*>(dst);
  Matcher matcher{in, len};
  size_t read = 0, written = 0;
  while (read < len) {
    if (written + LARGEST_GROUP >= len) return copy_as_it_is(src, dst, len);
    uint8_t& references = out[written++] = 0;
    for (int item = 0; item < GROUP_ITEMS && read < len; item++) {
      size_t distance;
      if (const size_t length = matcher.find(read, &distance)) {
        const uint16_t reference = (length - SHORTEST_MATCH) << DISTANCE_BITS | distance;
        references |= 1 << item;
        out[written++] = reference >> 8;
        out[written++] = reference;
        read += length;
      } else {
        out[written++] = in[read++];
      }
    }
  }
  return written;
}

size_t decompress(const void* src, void* dst, size_t srclen, size_t dstlen) {
  if (srclen >= dstlen) return copy_as_it_is(src, dst, dstlen);
  const auto* in = static_cast<const uint8_t*>(src);
  auto* out = static_cast<uint8_t*>(dst);
  size_t read = 0, written = 0;
  while (read < srclen && written < dstlen) {
    const uint8_t references = in[read++];
    for (int item = 0; item < GROUP_ITEMS && read < srclen && written < dstlen; item++) {
      if ((references >> item & 1) == 0) {
        out[written++] = in[read++];
        continue;
      }
      if (srclen - read < sizeof(uint16_t)) return written;
      const size_t reference = in[read] << 8 | in[read + 1];
      read += sizeof(uint16_t);
      const size_t distance = reference & DISTANCE_MASK;
      if (distance > written) return written;
      const size_t end = min(written + (reference >> DISTANCE_BITS) + SHORTEST_MATCH, dstlen);
      for (; written < end; written++) out[written] = out[written - distance];
    }
  }
  return written;
}

uint32_t checksum32(const void* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i < len; i++) sum = std::rotr(sum, 1) + static_cast<const uint8_t*>(data)[i];
  return sum;
}
