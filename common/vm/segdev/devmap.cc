// What a driver does to a devmap handle: saying what is behind it, and loading and unloading its translations.
#include <kplt/devices.h>
#include <kplt/page.h>

#include <optional>

#include "internal.h"

namespace {

constexpr int REFUSED = -1;

using Backing = std::optional<DevmapBacking>;

constexpr DevmapBacking NOTHING{.dh_pfn = PFN_INVALID};

bool protection_fits(const devmap_handle_t* dhp, Prot maxprot) {
  return has_all(dhp->dh_orig_maxprot & maxprot, dhp->dh_prot);
}

bool may_set_up(const devmap_handle_t* dhp, Prot maxprot, DevmapFlags flags) {
  return !has(dhp->dh_flags, DevmapFlags::set_up) && protection_fits(dhp, maxprot) &&
         (!has(flags, DevmapFlags::invalid) || has(flags, DevmapFlags::allow_remap));
}

bool may_remap(const devmap_handle_t* dhp, Prot maxprot, DevmapFlags flags) {
  return has_all(dhp->dh_flags, DevmapFlags::set_up | DevmapFlags::allow_remap) && !any(flags) &&
         protection_fits(dhp, maxprot);
}

Backing device_backing(const devmap_handle_t* dhp, dev_info_t* dip, uint32_t rnumber, offset_t roff, size_t len,
                       Prot maxprot, const ddi_device_acc_attr_t* attributes) {
  if (roff < 0 || roff > INT32_MAX || len > INT32_MAX) return {};
  ddi_acc_handle_t access = impl_acc_hdl_alloc(nullptr, nullptr);
  if (access == nullptr) return {};
  ScopeExit free{[=] { impl_acc_hdl_free(access); }};

  ddi_acc_hdl_t* handle = impl_acc_hdl_get(access);
  handle->ah_vers = ACCESS_VERSION;
  handle->ah_dip = dip;
  handle->ah_rnumber = rnumber;
  handle->ah_offset = off_t(roff);
  handle->ah_len = len;
  if (attributes != nullptr) handle->ah_acc = *attributes;
  ddi_map_req_t request{.map_op = DDI_MO_MAP_LOCKED,
                        .map_obj = {.rnumber = int(rnumber)},
                        .map_flags = MapUse::device,
                        .map_prot = maxprot & dhp->dh_orig_maxprot,
                        .map_handlep = handle};
  caddr_t frame;
  if (ddi_map(dip, &request, off_t(roff), len, &frame) != DEV_OK) return {};
  return DevmapBacking{.dh_roff = round_down(roff, PAGESIZE),
                       .dh_pfn = reinterpret_cast<pfn_t>(frame),
                       .dh_hat_attr = handle->ah_hat_flags};
}

Backing memory_backing(ddi_umem_cookie_t cookie, offset_t offset, size_t len) {
  if (cookie == nullptr || offset < 0 || offset > cookie->size || len > cookie->size - offset) return {};
  return DevmapBacking{.dh_roff = round_down(offset, PAGESIZE), .dh_cookie = cookie};
}

void devmap_devmem_large_page_setup(devmap_handle_t* dhp) {
  uint_t szc = 0;
  if (dhp->dh_cookie == nullptr && !has(dhp->dh_flags, DevmapFlags::invalid | DevmapFlags::base_pages)) {
    const auto fits = [=](size_t size) {
      return size <= dhp->dh_len && is_aligned(dhp->dh_pfn - btop(uintptr_t(dhp->dh_uvaddr)), btop(size));
    };
    while (szc + 1 < page_num_pagesizes() && fits(page_get_pagesize(szc + 1))) szc++;
  }
  dhp->dh_mmulevel = szc;
  dhp->dh_flags =
      (dhp->dh_flags & ~DevmapFlags::large_pages) | (szc != 0 ? DevmapFlags::large_pages : DevmapFlags::none);
}

void set_backing(devmap_handle_t* dhp, const DevmapBacking& backing, Prot maxprot) {
  static_cast<DevmapBacking&>(*dhp) = backing;
  dhp->dh_maxprot = maxprot & dhp->dh_orig_maxprot;
  devmap_devmem_large_page_setup(dhp);
}

int set_up(devmap_handle_t* dhp, const Backing& backing, const devmap_callback_ctl* callbacks, size_t len, Prot maxprot,
           DevmapFlags flags) {
  if (!backing) return REFUSED;
  dhp->dh_flags = (flags & DevmapFlags::drivers_own) | DevmapFlags::set_up;
  dhp->dh_len = round_up(len, PAGESIZE);
  set_backing(dhp, has(flags, DevmapFlags::invalid) ? NOTHING : *backing, maxprot);
  if (callbacks != nullptr) dhp->dh_callbackops = *callbacks;
  if (is_missing(reinterpret_cast<OpenEntry*>(reinterpret_cast<void*>(dhp->dh_callbackops.devmap_access)))) {
    dhp->dh_callbackops.devmap_access = nullptr;
  }
  return 0;
}

// The handle's lock is held.
int remap(devmap_handle_t* dhp, const Backing& backing, Prot maxprot) {
  if (!backing) return REFUSED;
  if (dhp->dh_seg != nullptr) hat_unload(dhp->dh_seg->s_as->a_hat, dhp->dh_uvaddr, dhp->dh_len, HatUnload::other);
  dhp->dh_flags &= ~DevmapFlags::invalid;
  set_backing(dhp, *backing, maxprot);
  return 0;
}

// The user addresses of a range of device offsets, if it lies inside the handle.
std::optional<PageRange> range_in(const devmap_handle_t* dhp, offset_t offset, size_t len) {
  if (offset < dhp->dh_uoff || u_offset_t(offset) - dhp->dh_uoff >= dhp->dh_len) return {};
  const size_t distance = round_down(size_t(offset - dhp->dh_uoff), PAGESIZE);
  const size_t rest = dhp->dh_len - distance;
  if (len > rest) return {};
  return PageRange{dhp->dh_uvaddr + distance, len != 0 ? len : rest};
}

}  // namespace

int devmap_devmem_setup(devmap_cookie_t dhp, dev_info_t* dip, const devmap_callback_ctl* callbacks, uint32_t rnumber,
                        offset_t roff, size_t len, Prot maxprot, DevmapFlags flags,
                        const ddi_device_acc_attr_t* attributes) {
  if (!may_set_up(dhp, maxprot, flags)) return REFUSED;
  const Backing backing =
      has(flags, DevmapFlags::invalid) ? NOTHING : device_backing(dhp, dip, rnumber, roff, len, maxprot, attributes);
  return set_up(dhp, backing, callbacks, len, maxprot, flags);
}

int devmap_umem_setup(devmap_cookie_t dhp, dev_info_t*, const devmap_callback_ctl* callbacks, ddi_umem_cookie_t cookie,
                      offset_t offset, size_t len, Prot maxprot, DevmapFlags flags, const ddi_device_acc_attr_t*) {
  if (!may_set_up(dhp, maxprot, flags)) return REFUSED;
  return set_up(dhp, memory_backing(cookie, offset, len), callbacks, len, maxprot, flags);
}

// Whatever length the driver gives, the whole handle must find room in what it names.
int devmap_devmem_remap(devmap_cookie_t dhp, dev_info_t* dip, uint32_t rnumber, offset_t roff, size_t len, Prot maxprot,
                        DevmapFlags flags, const ddi_device_acc_attr_t* attributes) {
  if (!may_remap(dhp, maxprot, flags)) return REFUSED;
  HandleGuard guard{dhp};
  const size_t reach = max(len, dhp->dh_len - PAGEOFFSET);  // a register set may end within its last page
  return remap(dhp, device_backing(dhp, dip, rnumber, roff, reach, maxprot, attributes), maxprot);
}

int devmap_umem_remap(devmap_cookie_t dhp, dev_info_t*, ddi_umem_cookie_t cookie, offset_t offset, size_t len,
                      Prot maxprot, DevmapFlags flags, const ddi_device_acc_attr_t*) {
  if (!may_remap(dhp, maxprot, flags) || !memory_backing(cookie, offset, len)) return REFUSED;
  HandleGuard guard{dhp};
  return remap(dhp, memory_backing(cookie, round_down(offset, PAGESIZE), dhp->dh_len), maxprot);
}

int devmap_load(devmap_cookie_t dhp, offset_t offset, size_t len, fault_type type, seg_rw rw) {
  HandleGuard guard{dhp};
  const auto range = range_in(dhp, offset, len);
  if (!range) return raw(object_fault(EINVAL));
  return raw(segdev_faultpages(dhp->dh_seg->s_as->a_hat, dhp->dh_seg, range->base, range->len, type, rw, dhp));
}

int devmap_unload(devmap_cookie_t dhp, offset_t offset, size_t len) {
  auto range = range_in(dhp, offset, len);
  if (!range) return raw(object_fault(EINVAL));
  if (dhp->has_large_pages()) range = PageRange{dhp->dh_uvaddr, dhp->dh_len};
  hat_unload(dhp->dh_seg->s_as->a_hat, range->base, range->len, HatUnload::other);
  return 0;
}

int devmap_default_access(devmap_cookie_t dhp, void*, offset_t offset, size_t len, fault_type type, seg_rw rw) {
  return type == DEVMAP_PROT ? raw(Fault::protection) : devmap_load(dhp, offset, len, type, rw);
}
