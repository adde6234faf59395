// The records in a directory's blocks.
#include <fs/fbuf.h>
#include <os/lib/string.h>

#include "ext2.h"

namespace ext2 {
namespace {

// Ends a scan without an error.
constexpr int FOUND = -1;

// One block of a directory, in memory for a scope.
class Block : Immovable {
 public:
  // The bound on inode numbers is copied here for is_sound. A failed read is kept in error_ and
  // comes out of scan, so callers need no check of their own before scanning.
  Block(Inode& directory, u_offset_t offset, seg_rw access) : access_{access}, inodes_{directory.volume->super.inodes} {
    error_ = fbread(&directory.vnode, offset, BLOCK_SIZE, access, &piece_);
  }
  // When the read failed, piece_ was not set by this class and there is nothing to release.
  ~Block() {
    if (error_ == 0) fbrelse(piece_, access_);
  }

  // Calls visit(record, its offset in the block, the record before it or null) until that gives something but 0.
  template <typename Visit>
  int scan(Visit visit) const {
    if (error_ != 0) return error_;
    DirectoryRecord* previous = nullptr;
    // The step uses the length is_sound has accepted, which is at least 8, so the loop moves on
    // each time and ends exactly at BLOCK_SIZE. A visitor that changes a record's length has to
    // end the scan, since the new length would be used to find the next record.
    for (size_t at = 0; at < BLOCK_SIZE; at += previous->length) {
      auto* const record = reinterpret_cast<DirectoryRecord*>(piece_->fb_addr + at);
      if (!is_sound(record, BLOCK_SIZE - at)) return EIO;
      if (int result = visit(*record, at, previous)) return result;
      previous = record;
    }
    return 0;
  }

 private:
  // The room is tested first, as the fields may not be read when fewer than 8 bytes are left. A
  // name of 5 characters needs 8 + 5 = 13 bytes, rounded up to 16, so a shorter record that claims
  // such a name is refused. An inode of 0 passes, as it marks an unused record.
  bool is_sound(const DirectoryRecord* record, size_t room) const {
    if (room < sizeof *record || record->length > room || record->length % 4 != 0) return false;
    return record->name_length < MAXNAMELEN && DirectoryRecord::length_for(record->name_length) <= record->length &&
           record->inode <= inodes_;
  }

  seg_rw access_;
  InodeNumber inodes_;
  fbuf* piece_;
  int error_;
};

// Finds the first record that `matches`, and the offset of its block. ENOENT when there is none.
template <typename Match>
int search(Inode& directory, u_offset_t* block, Match matches) {
  // On success *block stays at the block with the match, which edit then opens again for writing.
  for (*block = 0; *block < directory.size; *block += BLOCK_SIZE) {
    const int result = Block{directory, *block, S_READ}.scan(
        [&](DirectoryRecord& record, size_t, DirectoryRecord*) { return matches(record) ? FOUND : 0; });
    // FOUND is negative, so it cannot be confused with an error number from the scan.
    if (result != 0) return result == FOUND ? 0 : result;
  }
  return ENOENT;
}

// Calls change(record, the one before it or null) on the first record that `matches`. Only its block is made dirty.
template <typename Match, typename Change>
int edit(Inode& directory, Match matches, Change change) {
  u_offset_t block;
  if (int error = search(directory, &block, matches)) return error;
  // The block is gone through again with write access, and the predicate must pick the same record
  // as before. That holds because the caller has tree_lock; if nothing matches this time, the
  // result is EIO.
  const int result =
      Block{directory, block, S_WRITE}.scan([&](DirectoryRecord& record, size_t, DirectoryRecord* previous) {
        if (!matches(record)) return 0;
        change(record, previous);
        return FOUND;
      });
  return result == FOUND ? 0 : result != 0 ? result : EIO;
}

// An unused record may still carry its old name, so the inode is tested too. Stored names have no
// NUL, which is why the lengths are compared before the bytes.
bool has_name(DirectoryRecord& record, const char* name, size_t length) {
  return record.inode != 0 && record.name_length == length && memcmp(record.name(), name, length) == 0;
}

// An unused record counts as 0 bytes, so add_entry can take all of it.
size_t used_by(const DirectoryRecord& record) {
  return record.inode != 0 ? DirectoryRecord::length_for(record.name_length) : 0;
}

// The caller provides room for the header and the name. `length` may be far more than these need,
// as the last record of a block also covers the rest of it.
void fill(void* place, size_t length, InodeNumber number, const char* name) {
  auto* const record = static_cast<DirectoryRecord*>(place);
  record->inode = number;
  record->length = length;
  record->name_length = strlen(name);
  memcpy(record->name(), name, record->name_length);
}

}  // namespace

int find_entry(Inode& directory, const char* name, InodeNumber* result) {
  const size_t length = strlen(name);
  u_offset_t block;
  // *result is overwritten for each record looked at, so it means something only when 0 is
  // returned.
  return search(directory, &block, [&](DirectoryRecord& record) {
    *result = record.inode;
    return has_name(record, name, length);
  });
}

int add_entry(Inode& directory, const char* name, InodeNumber number, cred_t* cr) {
  const size_t needed = DirectoryRecord::length_for(strlen(name));
  // This cannot go below zero, since is_sound has made sure that the name fits its record. A
  // record of 40 bytes with a 5-character name uses 16 and has 24 to spare.
  const auto has_room = [=](const DirectoryRecord& record) { return record.length - used_by(record) >= needed; };
  const auto split = [=](DirectoryRecord& record, DirectoryRecord*) {
    const size_t kept = used_by(record);
    // The spare part is worked out before the length is cut. The two lengths add up to the old
    // one, so the block stays exactly filled. For an unused record `kept` is 0, and fill then
    // overwrites that same record with its full length.
    const size_t spare = record.length - kept;
    record.length = kept;
    fill(reinterpret_cast<char*>(&record) + kept, spare, number, name);
  };
  // Only ENOENT, meaning that no block has enough room in one record, leads on to a new block.
  if (int error = edit(directory, has_room, split); error != ENOENT) return error;
  if (directory.size + BLOCK_SIZE > SMALL_OFFSET_MAX) return ENOSPC;

  alignas(DirectoryRecord) char first[DirectoryRecord::length_for(MAXNAMELEN)] = {};
  // The record claims the whole new block, though only its first `needed` bytes are handed to
  // append_block.
  fill(first, BLOCK_SIZE, number, name);
  return append_block(directory, first, needed, directory.size + BLOCK_SIZE, cr);
}

int change_entry(Inode& directory, const char* name, InodeNumber number) {
  const size_t length = strlen(name);
  return edit(
      directory, [=](DirectoryRecord& record) { return has_name(record, name, length); },
      [=](DirectoryRecord& record, DirectoryRecord* previous) {
        record.inode = number;
        // Removal joins the record to the one before it: 16 and 24 bytes become one record of 40.
        // The first record of a block has none before it and stays as an unused one.
        if (number == 0 && previous != nullptr) previous->length = previous->length + record.length;
      });
}

int start_directory(Inode& directory, InodeNumber parent, cred_t* cr) {
  // Both names take 12 bytes, as 8 + 1 and 8 + 2 round up to the same. The second record gets the
  // other 4084 bytes of the block, so 24 bytes describe all of it.
  constexpr size_t SHORT = DirectoryRecord::length_for(2);
  alignas(DirectoryRecord) char records[2 * SHORT] = {};
  fill(records, SHORT, directory.number, ".");
  fill(records + SHORT, BLOCK_SIZE - SHORT, parent, "..");
  return append_block(directory, records, sizeof records, BLOCK_SIZE, cr);
}

int check_empty(Inode& directory) {
  u_offset_t block;
  // The search is for a real entry, so its results are turned round: ENOENT means empty, and a
  // match means EEXIST.
  const int error = search(directory, &block, [](DirectoryRecord& record) {
    return record.inode != 0 && !has_name(record, ".", 1) && !has_name(record, "..", 2);
  });
  return error == ENOENT ? 0 : error == 0 ? EEXIST : error;
}

// A reader's offset may by now lie inside a record, so each block is gone through from its start.
int read_directory(vnode_t* vp, uio_t* uio, cred_t*, bool* at_end) {
  Inode& directory = inode_of(vp);
  if (!is_directory(directory)) return ENOTDIR;
  if (uio->_uio_offset < 0) return EINVAL;

  ReadGuard guard{directory.volume->tree_lock};
  const u_offset_t start = uio->_uio_offset;
  // A directory that has lost its last link but is still open reads as empty.
  const u_offset_t end = directory.links != 0 ? directory.size : 0;
  DirectoryReader reader{uio};
  int error = 0;
  for (u_offset_t block = round_down(start, BLOCK_SIZE); block < end && error == 0; block += BLOCK_SIZE) {
    error = Block{directory, block, S_READ}.scan([&](DirectoryRecord& record, size_t at, DirectoryRecord*) {
      // With a start of 4100, the record at 4096 is skipped and one at 4108 is the first to be
      // given. Each entry is passed on with the offset just after its record, from which a later
      // call can resume.
      if (record.inode == 0 || block + at < start) return 0;
      return reader.add(record.inode, record.name(), record.name_length, block + at + record.length);
    });
  }
  *at_end = error == 0;
  // A nonzero result from add ends both loops and leaves *at_end false, as a read error does.
  return reader.result(error);
}

}  // namespace ext2
