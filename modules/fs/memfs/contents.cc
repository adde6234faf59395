// The contents of regular files.
//
// Only a page that is kept may be written, so the others are mapped read-only and the first store to one comes back as
// a fault. That is where a full file system says ENOSPC.
//
// A file's index lists the pages that it keeps by page number, over its first INDEX_MOST pages, so that a read can find
// one without the page layer's look-up and lock. An entry is set under the node's lock by whoever keeps the page, while
// that holds the page's lock, and cleared under it by dispose before the page loses its name. Kept pages are locked in
// memory, so nothing but this file's discard_pages() frees them, and that runs under io_lock as writer or once the
// node is inactive. The index grows, and goes, only under io_lock as writer or with the node going. So for a reader,
// who holds io_lock, a listed page stays listed, named and filled with the file's data until the read ends.
#include <kplt/page.h>
#include <os/mem/kmem.h>
#include <vm/pvn.h>

#include "memfs.h"

namespace memfs {
namespace {

constexpr u_offset_t FILE_SIZE_MAX = LARGE_OFFSET_MAX;
const char zeros[512] = {};

bool is_kept(const page_t* pp) { return pp->p_fsdata != 0; }

// The index covers at most one page of entries: the first 4 MB of a file. It starts small, and doubles.
constexpr uint32_t INDEX_MOST = PAGESIZE / sizeof(page_t*);
constexpr uint32_t INDEX_LEAST = 16;

// The entry of the page at `offset`, if the index reaches it.
page_t** index_entry(const Node& node, u_offset_t offset) {
  const u_offset_t number = offset >> PAGESHIFT;
  return number < node.index_length ? &node.kept_index[number] : nullptr;
}

// io_lock is held as writer. Without memory to spare the index stays as it is, and reads find the pages it does not
// reach by the page layer's look-up.
void reach_in_index(Node& node, u_offset_t offset) {
  const u_offset_t number = offset >> PAGESHIFT;
  if (number < node.index_length || number >= INDEX_MOST) return;
  uint32_t length = max(node.index_length * 2, INDEX_LEAST);
  while (length <= number) length *= 2;
  page_t** const grown = kmem_new_array<page_t*>(length, AllocFlags::no_sleep);
  if (grown == nullptr) return;

  MutexGuard guard{node.lock};
  page_t** const old = std::exchange(node.kept_index, grown);
  const uint32_t old_length = std::exchange(node.index_length, length);
  if (old_length != 0) memcpy(grown, old, old_length * sizeof *old);
  guard.unlock();
  if (old != nullptr) kmem_delete_array(old, old_length);
}

// The page is locked.
int keep(Node& node, page_t* pp) {
  if (is_kept(pp)) return 0;
  AttributeChange change{node};
  if (is_kept(pp)) return 0;
  if (!charge(*node.mount, PAGESIZE)) return ENOSPC;
  if (!page_pp_lock(pp, false, false)) {
    refund(*node.mount, PAGESIZE);
    return ENOSPC;
  }
  pp->p_fsdata = 1;
  node.kept_pages++;
  if (page_t** entry = index_entry(node, pp->p_offset)) write_once(*entry, pp);
  return 0;
}

// How many bytes from `offset` on are still in the boot archive.
size_t left_in_origin(const Node& node, u_offset_t offset) {
  return offset < node.origin_size ? node.origin_size - offset : 0;
}

// Makes the page, or takes the one someone else has just made. Returns it share-locked. A truncation that this races
// with either has cut the origin by now or will find the page.
[[gnu::noinline]] page_t* make_page(Node& node, u_offset_t offset) {
  for (;;) {
    page_t* const pp =
        page_create_va(&node.vnode, offset, PAGESIZE, PageCreate::exclusive | PageCreate::wait, nullptr, nullptr);
    if (pp == nullptr) {
      if (page_t* made = page_lookup(&node.vnode, offset, SE_SHARED)) return made;
      continue;
    }

    MutexGuard guard{node.lock};
    const size_t copied = min(left_in_origin(node, offset), PAGESIZE);
    guard.unlock();
    if (copied != 0) memcpy(ppmapin(pp), node.origin + offset, copied);
    if (copied != PAGESIZE) pagezero(pp, copied, PAGESIZE - copied);
    pp->p_fsdata = 0;
    page_io_unlock(pp);
    page_downgrade(pp);
    return pp;
  }
}

// Returns it share-locked. Inline, so that a page the file has, as a fault on its text or a write into its last page
// finds, is looked up from the caller's frame: the look-up is leaf code, and such a fault's deepest frame is the
// caller's.
[[gnu::always_inline]] inline page_t* find_or_make_page(Node& node, u_offset_t offset) {
  if (page_t* pp = page_lookup(&node.vnode, offset, SE_SHARED)) return pp;
  return make_page(node, offset);
}

// Reads within a page that the file does not have: from the boot archive, or zeros. Out of line, so that the loop of a
// read over pages that the file has keeps its registers to itself.
[[gnu::noinline]] int read_unmade_piece(const Node& node, size_t length, uio_t* uio) {
  const u_offset_t offset = uio->_uio_offset;
  const size_t archived = left_in_origin(node, offset);
  const char* const source = archived != 0 ? node.origin + offset : zeros;
  return uiomove(const_cast<char*>(source), min(length, archived != 0 ? archived : sizeof zeros), UIO_READ, uio);
}

// The index as a reader sees it. The reader holds io_lock, so the array and its length stay as they are until it ends.
class ListedPages {
 public:
  explicit ListedPages(const Node& node)
      : node_{node}, entries_{node.kept_index}, end_{node.index_length << PAGESHIFT} {}

  // The offset where the index ends: it reaches no further than a word can count.
  uint32_t end() const { return end_; }

  // A page that the index lists, which the reader may copy without its lock: it stays the file's, as the index's rules
  // say (at the top). Null for any other page.
  [[gnu::always_inline]] page_t* find(u_offset_t start) const { return start < end_ ? at(uint32_t(start)) : nullptr; }

  // The same, for a start below end().
  [[gnu::always_inline]] page_t* at(uint32_t start) const {
    ASSERT(rw_read_held(&node_.io_lock) && node_.kept_index == entries_ && start < end_);
    page_t* const pp = read_once(entries_[start >> PAGESHIFT]);
    ASSERT(pp == nullptr || (pp->p_vnode == &node_.vnode && pp->p_offset == start && is_kept(pp)));
    return pp;
  }

 private:
  const Node& node_;
  page_t* const* const entries_;
  const uint32_t end_;  // in bytes
};

// Reads within one page, without making it.
int read_piece(Node& node, const ListedPages& listed, size_t length, UioFiller& out) {
  const u_offset_t offset = out.uio()->_uio_offset;
  const u_offset_t start = round_down(offset, PAGESIZE);
  if (node.kept_pages == 0) return read_unmade_piece(node, length, out.uio());
  if (page_t* const pp = listed.find(start)) return out.move(ppmapin(pp) + (offset - start), length);
  page_t* const pp = page_lookup(&node.vnode, start, SE_SHARED);
  if (pp == nullptr) return read_unmade_piece(node, length, out.uio());
  const int error = out.move(ppmapin(pp) + (offset - start), length);
  page_unlock(pp);
  return error;
}

// Copies the pages that the index lists, as long as they follow one another from the read's offset, into a checked
// segment, counting what went in registers, and advances the uio by that once. The index ends below 4 MB, so the
// offsets of such a run are words.
[[gnu::always_inline]] inline int read_listed_run(const Node& node, const ListedPages& listed, UioFiller& out) {
  uio_t* const uio = out.uio();
  const u_offset_t first = uio->_uio_offset;
  const uint32_t end = min<u_offset_t>(min<u_offset_t>(node.size, first + uio->uio_resid), listed.end());
  if (first >= end) return 0;
  uint32_t offset = first;
  int error = 0;
  do {
    const uint32_t start = round_down(offset, PAGESIZE);
    page_t* const pp = listed.at(start);
    if (pp == nullptr) break;
    const uint32_t length = min(start + PAGESIZE, end) - offset;
    error = out.copy_at(offset - uint32_t(first), ppmapin(pp) + (offset - start), length);
    if (error != 0) break;
    offset += length;
  } while (offset < end);
  if (offset != uint32_t(first)) uio_advance(uio, offset - uint32_t(first));
  return error;
}

int write_piece(Node& node, size_t length, uio_t* uio) {
  const u_offset_t offset = uio->_uio_offset;
  const u_offset_t start = round_down(offset, PAGESIZE);
  reach_in_index(node, start);
  page_t* const pp = find_or_make_page(node, start);
  int error = keep(node, pp);
  if (error == 0) error = uiomove(ppmapin(pp) + (offset - start), length, UIO_WRITE, uio);
  page_unlock(pp);
  return error;
}

size_t left_in_page(u_offset_t offset) { return PAGESIZE - offset % PAGESIZE; }

// Beyond the end, the last page may hold what was cut off, or what someone stored through a mapping.
void clear_tail(Node& node, u_offset_t end) {
  if (is_aligned(end, PAGESIZE)) return;
  if (page_t* pp = page_lookup(&node.vnode, round_down(end, PAGESIZE), SE_SHARED)) {
    pagezero(pp, end % PAGESIZE, left_in_page(end));
    page_unlock(pp);
  }
}

// Inline, so that a write reads the clock from its own frame: that is the deepest point of a write to a page it has.
[[gnu::always_inline]] inline void note_write(Node& node, u_offset_t size, cred_t* cr) {
  AttributeChange change{node};
  node.size = size;
  node.origin_size = min<u_offset_t>(node.origin_size, size);
  node.owner.note_write(cr);
  node.changed = node.modified = time_now();
}

int get_page(vnode_t* vp, u_offset_t offset, size_t, Prot* prot, page_t** list, size_t, seg*, caddr_t, seg_rw access,
             cred_t*) {
  Node& node = node_of(vp);
  const auto within_file = [&] {
    MutexGuard guard{node.lock};
    return offset < node.size;
  };
  list[0] = nullptr;
  if (!within_file()) return EFAULT;

  // Asked again once the page is locked: from then on a truncation waits for it.
  page_t* const pp = find_or_make_page(node, offset);
  const bool writing = access == S_WRITE || access == S_CREATE;
  if (int error = !within_file() ? EFAULT : writing ? keep(node, pp) : 0) {
    page_unlock(pp);
    return error;
  }
  if (writing) note_modification(node, time_now());
  if (prot != nullptr && !is_kept(pp)) *prot &= ~Prot::write;
  list[0] = pp;
  list[1] = nullptr;
  return 0;
}

}  // namespace

int read(vnode_t* vp, uio_t* uio, FileFlags, cred_t*) {
  Node& node = node_of(vp);
  if (int error = admit_read(vp, node.owner.mode, uio)) return error;

  UioFiller out{uio};
  const ListedPages listed{node};
  const auto more = [&] { return uio->uio_resid > 0 && static_cast<u_offset_t>(uio->_uio_offset) < node.size; };
  while (more()) {
    if (out.is_checked() && node.kept_pages != 0) {
      if (int error = read_listed_run(node, listed, out)) return error;
      if (!more()) break;
    }
    const size_t length = min<u_offset_t>(left_in_page(uio->_uio_offset), node.size - uio->_uio_offset);
    if (int error = read_piece(node, listed, length, out)) return error;
  }
  note_access(node);
  return 0;
}

int write(vnode_t* vp, uio_t* uio, FileFlags io, cred_t* cr) {
  Node& node = node_of(vp);
  size_t length;
  if (int error = admit_write(vp, node.owner.mode, uio, io, node.size, FILE_SIZE_MAX, &length)) return error;

  const offset_t start = uio->_uio_offset;
  const offset_t end = start + length;
  if (static_cast<u_offset_t>(start) > node.size) clear_tail(node, node.size);
  int error = 0;
  while (error == 0 && uio->_uio_offset < end) {
    error = write_piece(node, min<u_offset_t>(left_in_page(uio->_uio_offset), end - uio->_uio_offset), uio);
  }

  const bool wrote = uio->_uio_offset != start;
  if (wrote) note_write(node, max<u_offset_t>(node.size, uio->_uio_offset), cr);
  if (error != 0) discard_pages(node, node.size);  // part of a piece may have arrived beyond the end
  return wrote && error == ENOSPC ? 0 : error;
}

int resize(Node& node, u_offset_t size, cred_t* cr) {
  if (int error = admit_resize(&node.vnode, node.owner.mode, node.size, size, FILE_SIZE_MAX)) return error;
  const u_offset_t old_size = node.size;
  if (size > old_size) clear_tail(node, old_size);
  note_write(node, size, cr);
  if (size < old_size) discard_pages(node, size);
  return 0;
}

namespace {

constexpr BufFlags DISCARDING = BufFlags::invalidate | BufFlags::truncate;

// From within a page: what is left of it is cleared, and the pages after it go.
[[gnu::noinline]] void discard_pages_within(Node& node, u_offset_t from) {
  clear_tail(node, from);
  pvn_vplist_dirty(&node.vnode, round_up(from, PAGESIZE), nullptr, DISCARDING, kcred);
}

}  // namespace

// Leaf code when `from` is on a page, as it is when a file goes: it calls nothing but in a tail call, so the removal of
// a file that has no pages reaches the page layer's test for them, which is leaf code too, with no register window.
void discard_pages(Node& node, u_offset_t from) {
  if (!is_aligned(from, PAGESIZE)) [[unlikely]]
    return discard_pages_within(node, from);
  pvn_vplist_dirty(&node.vnode, from, nullptr, DISCARDING, kcred);
}

int get_pages(vnode_t* vp, u_offset_t offset, size_t length, Prot* prot, page_t** list, size_t list_bytes, seg* sp,
              caddr_t address, seg_rw access, cred_t* cr) {
  if (list == nullptr) return 0;  // there is no device to read ahead from
  if (prot != nullptr) *prot = Prot::all;
  return pvn_getpages(get_page, vp, offset, length, prot, list, list_bytes, sp, address, access, cr);
}

// Nobody frees a page that is locked in memory, so a kept page comes here only when its file loses it.
void dispose(vnode_t* vp, page_t* pp, BufFlags flags, bool dont_need, cred_t* cr) {
  if (is_kept(pp)) {
    ASSERT(!has(flags, BufFlags::free));
    Node& node = node_of(vp);
    AttributeChange change{node};
    node.kept_pages--;
    if (page_t** entry = index_entry(node, pp->p_offset)) write_once(*entry, static_cast<page_t*>(nullptr));
    refund(*node.mount, PAGESIZE);
  }
  fs_dispose(vp, pp, flags, dont_need, cr);
}

void free_index(Node& node) {
  ASSERT(node.kept_pages == 0);
  if (node.kept_index != nullptr) kmem_delete_array(node.kept_index, node.index_length);
}

}  // namespace memfs
