// Choosing the dump device, and writing to it.
//
// `dump_lock` guards the choice and the buffers. In a panic the writes go to the device's polled entry point.
#include "dump_device.h"

#include <abi/disk.h>
#include <devices/driver.h>
#include <fs/specfs.h>
#include <fs/vfs.h>
#include <kplt/boot.h>
#include <kplt/identity.h>
#include <kplt/memory.h>
#include <kplt/segkmem.h>
#include <os/guards.h>
#include <os/lib/bitmap.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>
#include <os/proc/cred.h>
#include <os/ranges.h>
#include <os/tunables.h>

kmutex_t dump_lock;
vnode_t* dumpvp;
char* dumppath;
offset_t dumpvp_size;
int dump_ioerr;
DumpSpace* dump_space;

extern "C" {
size_t dumpbuf_limit = 0x800000;
uint64_t dumpbuf_thresh = 0x40000000;  // with this much memory the buffer may be larger
size_t dumpbuf_mult = 8;
}

namespace {

constexpr uint32_t DUMP_MAGIC = 0xdefec8ed;
constexpr uint32_t DUMP_VERSION = 9;
constexpr u_offset_t LEAST_DEVICE_SIZE = 4 << 20;
constexpr size_t SECTOR_SIZE = 512;
constexpr FileFlags OPEN_MODE = FileFlags::read | FileFlags::write;

size_t dump_iosize;  // the largest transfer that the device takes
char* dumpbuf_start;
char* dumpbuf_cur;
char* dumpbuf_end;
size_t dumpbuf_size;
offset_t dumpvp_off;
offset_t dumpvp_limit;

// The buffer may have one byte for each page of memory, and on a large machine several.
size_t dumpbuf_iosize(size_t wanted) {
  const bool large = physmem >= dumpbuf_thresh / PAGESIZE;
  size_t size = min<uint64_t>(wanted, uint64_t{physmem} * (large ? dumpbuf_mult : 1));
  if (large && dumpbuf_limit != 0) size = min(size, dumpbuf_limit);
  return max(round_down(size, PAGESIZE), PAGESIZE);
}

void grow_buffer(size_t wanted) {
  const size_t size = dumpbuf_iosize(wanted);
  if (size <= dumpbuf_size) return;
  char* larger = kmem_new_array<char>(size);
  kmem_delete_array(std::exchange(dumpbuf_start, larger), std::exchange(dumpbuf_size, size));
  dumpbuf_cur = dumpbuf_start;
  dumpbuf_end = dumpbuf_start + size;
}

void dumpbuf_resize() { grow_buffer(min(dump_iosize, maxphys)); }

DumpSpace* create_space() {
  auto* space = kmem_new<DumpSpace>();
  dumphdr& header = space->header;
  header.dump_magic = DUMP_MAGIC;
  header.dump_version = DUMP_VERSION;
  header.dump_wordsize = 32;
  header.dump_pageshift = PAGESHIFT;
  header.dump_pagesize = PAGESIZE;
  header.dump_utsname = utsname;
  copy_string(header.dump_platform, platform, sizeof header.dump_platform);

  space->dump_cmap = static_cast<caddr_t>(vmem_alloc(heap_arena, PAGESIZE, AllocFlags::sleep));
  space->dump_uebuf = kmem_new_array<char>(PAGESIZE);
  space->dump_cbuf = kmem_new_array<char>(PAGESIZE);
  space->dump_pids = kmem_new_array<pid_t>(v.v_proc);
  grow_buffer(maxphys);
  return space;
}

void dumphdr_init() {
  if (dump_space == nullptr) dump_space = create_space();
  pgcnt_t frames = 0;
  for (const memlist& span : chain<&memlist::next>(phys_install)) frames += span.size >> PAGESHIFT;
  if (frames == dump_space->dump_bitmapsize) return;

  uint32_t* bitmap = kmem_new_array<uint32_t>(bitmap_words(frames));
  kmem_delete_array(std::exchange(dump_space->dump_bitmap, bitmap),
                    bitmap_words(std::exchange(dump_space->dump_bitmapsize, frames)));
}

void close_device(vnode_t* vp, FileFlags mode) { vp->v_op->vop_close(vp, mode, 1, 0, kcred); }

int check_suitable(vnode_t* vp, const vattr_t& attributes) {
  if (attributes.va_type == VBLK || attributes.va_type == VCHR) {
    const cb_ops* ops = cb_ops_of(attributes.va_rdev);
    if (ops == nullptr || is_nodev(ops->cb_dump)) return ENOTSUP;
    if (vfs_devismounted(attributes.va_rdev)) return EBUSY;
  } else if (!vn_can_dump(vp) || !has(vp->v_flag, VnodeFlags::swap | VnodeFlags::swap_like)) {
    return ENOTSUP;
  }
  return attributes.va_size < LEAST_DEVICE_SIZE ? ENOSPC : 0;
}

bool ask_driver(vnode_t* vp, int command, void* answer) {
  int result;
  return vp->v_op->vop_ioctl(vp, command, reinterpret_cast<intptr_t>(answer), FILE_KERNEL_CALLER, kcred, &result) == 0;
}

// 0 if the driver does not say.
size_t largest_transfer(dev_t dev) {
  vnode_t* vp = makespecvp(dev, VCHR);
  ScopeExit release{[&] { vn_rele(vp); }};
  if (vp->v_op->vop_open(&vp, FileFlags::read, kcred) != 0) return 0;
  ScopeExit close{[&] { close_device(vp, FileFlags::read); }};

  vtoc volume{};
  dk_cinfo controller{};
  const size_t sector =
      ask_driver(vp, DISK_GET_VOLUME, &volume) && volume.v_sectorsz != 0 ? volume.v_sectorsz : SECTOR_SIZE;
  return ask_driver(vp, DISK_GET_CONTROLLER, &controller) ? controller.dki_maxtransfer * sector : 0;
}

int write_buffer(size_t size) {
  if (dumpvp_off + size > dumpvp_limit) return ENOSPC;
  if (size == 0) return 0;
  if (panicstr != nullptr)
    return dumpvp->v_op->vop_dump(dumpvp, dumpbuf_start, dumpvp_off / SECTOR_SIZE, size / SECTOR_SIZE);
  return vn_rdwr(UIO_WRITE, dumpvp, dumpbuf_start, size, dumpvp_off, UIO_SYSSPACE, FileFlags::none, dumpvp_limit, kcred,
                 nullptr);
}

}  // namespace

int dumpinit(vnode_t* vp, const char* name, bool justchecking) {
  ASSERT(mutex_owned(&dump_lock));
  dumphdr_init();
  vp = common_specvp(vp);
  if (vp == dumpvp) return 0;

  // Opening may exchange the vnode, and this hold with it.
  vn_hold(vp);
  ScopeExit release{[&] { vn_rele(vp); }};
  if (const int error = vp->v_op->vop_open(&vp, OPEN_MODE, kcred)) return error;
  ScopeExit close{[&] { close_device(vp, OPEN_MODE); }};

  vattr_t attributes{.va_mask = AttrMask::type | AttrMask::size | AttrMask::device};
  if (const int error = vp->v_op->vop_getattr(vp, &attributes, AttrFlags::none, kcred)) return error;
  if (const int error = check_suitable(vp, attributes); error != 0 || justchecking) return error;

  close.dismiss();
  release.dismiss();
  if (dumpvp != nullptr) dumpfini();
  dumppath = string_dup(name);
  dumpvp_size = round_down(attributes.va_size, DUMP_MARGIN);
  dumpvp = vp;
  dump_iosize = vp->v_type == VBLK ? largest_transfer(attributes.va_rdev) : 0;
  dumpbuf_resize();
  cmn_err(Severity::plain, "?dump on %s size %llu MB\n", name, dumpvp_size >> 20);
  return 0;
}

void dumpfini() {
  ASSERT(mutex_owned(&dump_lock));
  vnode_t* vp = std::exchange(dumpvp, nullptr);
  dumpvp_size = 0;
  string_free(std::exchange(dumppath, nullptr));
  close_device(vp, OPEN_MODE);
  vn_rele(vp);
}

void dump_resize() {
  MutexGuard guard{dump_lock};
  dumphdr_init();
  dumpbuf_resize();
}

void dumpvp_seek(offset_t offset, offset_t limit) {
  dumpbuf_cur = dumpbuf_start;
  dumpvp_off = offset;
  dumpvp_limit = limit;
}

void dumpvp_write(const void* data, size_t len) {
  for (auto* from = static_cast<const char*>(data); len != 0;) {
    const size_t piece = min<size_t>(len, dumpbuf_end - dumpbuf_cur);
    bcopy(from, dumpbuf_cur, piece);
    dumpbuf_cur += piece;
    from += piece;
    len -= piece;
    if (dumpbuf_cur == dumpbuf_end) dumpvp_flush();
  }
}

offset_t dumpvp_flush() {
  const size_t size = round_up<size_t>(dumpbuf_cur - dumpbuf_start, PAGESIZE);
  const int error = write_buffer(size);
  if (dump_ioerr == 0) dump_ioerr = error;
  dumpbuf_cur = dumpbuf_start;
  dump_made_progress();
  return dumpvp_off += size;
}
