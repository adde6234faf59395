// Reading the boot archive, which is in cpio's portable format: a header of hexadecimal fields, a name and the
// contents, each padded to four bytes. A damaged entry ends it.
#include <kplt/archive.h>
#include <os/lib/string.h>

#include "internal.h"

namespace {

using Field = char[8];

struct Header {
  char magic[6];
  Field inode, mode, uid, gid, links, mtime, size, device_major, device_minor, major, minor, name_size, checksum;
};
// Six characters of magic and thirteen fields of eight make 110. As all members are chars there is
// no padding, and the header can be laid over any offset.
static_assert(sizeof(Header) == 110);

constexpr size_t PADDING = 4;

const char* archive;
size_t archive_size;

uint32_t value_of(const Field& field) {
  uint32_t value = 0;
  // The mask makes lower-case digits work too: 'a' - 'A' + 10 is 42, or 0x2a, and its low four
  // bits are 10.
  for (const char digit : field) value = value << 4 | ((digit <= '9' ? digit - '0' : digit - 'A' + 10) & 0xf);
  return value;
}

}  // namespace

void archive_init(const char* start, size_t size) {
  archive = start;
  // With a size that is a multiple of the padding, a name that fits still fits once padded, so
  // archive_size - data_at below cannot wrap.
  archive_size = round_up(size, PADDING);
}

bool archive_next(ArchiveEntry* entry) {
  const size_t name_at = entry->next + sizeof(Header);
  if (name_at > archive_size) return false;
  const auto& header = *reinterpret_cast<const Header*>(archive + entry->next);
  const size_t name_size = value_of(header.name_size);
  // A name size of 0 wraps to the largest number here and is refused together with names that run
  // past the end.
  if (memcmp(header.magic, "070701", sizeof header.magic) != 0 || name_size - 1 >= archive_size - name_at) return false;

  const char* name = archive + name_at;
  const size_t data_at = round_up(name_at + name_size, PADDING);
  const size_t size = value_of(header.size);
  // The terminator is checked first because strcmp relies on it.
  if (name[name_size - 1] != '\0' || strcmp(name, "TRAILER!!!") == 0 || size > archive_size - data_at) return false;

  *entry = {
      .path = name,
      .mode = value_of(header.mode),
      .uid = uid_t(value_of(header.uid)),
      .gid = gid_t(value_of(header.gid)),
      .mtime = time_t(value_of(header.mtime)),
      .data = archive + data_at,
      .size = size,
      .major = value_of(header.major),
      .minor = value_of(header.minor),
      .next = round_up(data_at + size, PADDING),
  };
  return true;
}

// Searches from the first entry on each call. After a failure, entry holds the last one read, if
// there was one.
bool archive_find(const char* path, ArchiveEntry* entry) {
  while (*path == '/') path++;
  *entry = {};
  while (archive_next(entry)) {
    if (strcmp(entry->path, path) == 0) return true;
  }
  return false;
}
