// The drivers' side of DMA: describes the object of a transfer, and hands the request to the nexus that serves the
// node. Nothing here takes a lock.
#include <fs/buf.h>
#include <kplt/devices.h>
#include <kplt/segkmem.h>
#include <os/proc/proc.h>

#include <bit>

namespace {

// For drivers that state no limits: the whole 32-bit address range, and transfers from one byte
// up.
constexpr ddi_dma_lim_t standard_limits = {
    .dlim_addr_lo = 0,
    .dlim_addr_hi = UINT32_MAX,
    .dlim_cntr_max = UINT32_MAX,
    .dlim_burstsizes = 1,
    .dlim_minxfer = 1,
    .dlim_dmaspeed = 0,
};

ddi_callback* dma_mem_list_id;  // the retries of ddi_dma_mem_alloc

const ddi_dma_lim_t* or_standard(const ddi_dma_lim_t* limits) { return limits != nullptr ? limits : &standard_limits; }

// A nexus that does DMA for itself is served by its own entry; every other node by the one that passes upward.
template <typename Entry>
Entry* entry_for(const dev_info_t* dip, Entry* bus_ops::*slot, Entry* upward) {
  // The slot is a pointer to member, so one template serves mapping, handles and windows. The node
  // must have a driver, as its operations are read without a test.
  const bus_ops* own = ddi_get_driver(dip)->devo_bus_ops;
  return own != nullptr && own->*slot != nullptr ? own->*slot : upward;
}

// A null space stands for the kernel's own.
ddi_dma_obj_t virtual_object(size_t length, caddr_t addr, as* space, page** locked = nullptr) {
  return {length, DMA_OTYP_VADDR, {.virt_obj = {addr, space, locked}}};
}

// Describes a buffer in one of three ways: by a kernel address, by its list of pages, or by an
// address in the space of the process it belongs to.
ddi_dma_obj_t buffer_object(const buf_t* bp) {
  caddr_t addr = bp->b_un.b_addr;
  // Tested first, because a remapped buffer is described by its address in the kernel even if it
  // also carries the page_io flag.
  if (has(bp->b_flags, BufFlags::remapped)) return virtual_object(bp->b_bcount, addr, nullptr);
  if (has(bp->b_flags, BufFlags::page_io)) {
    // The pages say where the data is, so only the offset within the first one is taken from the
    // address: 0x2345 gives 0x345 with 4 KB pages.
    return {bp->b_bcount, DMA_OTYP_PAGES, {.pp_obj = {bp->b_pages, reinterpret_cast<uintptr_t>(addr) & PAGEOFFSET}}};
  }
  // No process, or one that runs in the kernel's space, gives null.
  as* space = bp->b_proc != nullptr && bp->b_proc->p_as != &kas ? bp->b_proc->p_as : nullptr;
  return virtual_object(bp->b_bcount, addr, space, has(bp->b_flags, BufFlags::shadow) ? bp->b_shadow : nullptr);
}

// The nexus gets its own copy of the limits, which it may tighten.
int map_request(dev_info_t* dip, ddi_dma_req request, const ddi_dma_lim_t* limits, ddi_dma_handle_t* handlep) {
  // The copy lives only until this call returns, so the nexus must not keep the pointer. The
  // request is itself passed by value, which leaves the caller's pointer to its limits untouched.
  ddi_dma_lim_t copy = *or_standard(limits);
  request.dmar_limits = &copy;
  // The node is passed twice: first as the one being asked, which changes as a request goes up the
  // tree, then as the one the transfer is for, which does not.
  return entry_for(dip, &bus_ops::bus_dma_map, ddi_dma_map)(dip, dip, &request, handlep);
}

// Calls the bind function recorded in the node, with the node recorded beside it, instead of
// searching through entry_for. The request is a local copy that ends with the call.
int bind_request(ddi_dma_handle_t handle, ddi_dma_req request, ddi_dma_cookie_t* cookie, uint32_t* cookies) {
  dev_info_t* rdip = handle->dmai_rdip;
  return rdip->devi_bus_dma_bindfunc(rdip->devi_bus_dma_bindhdl, rdip, handle, &request, cookie, cookies);
}

// The three pointers are untyped, and the request decides what they mean: DDI_DMA_COFF passes a
// cookie in the place of the offset and gets the offset back through the object.
int control(ddi_dma_handle_t handle, DmaControl request, void* offset, void* length, void* object) {
  return ddi_dma_mctl(handle->dmai_rdip, handle->dmai_rdip, handle, request, offset, length, object, 0);
}

bool has_windows(ddi_dma_handle_t handle) { return has(handle->dmai_rflags, DmaFlags::partial); }
bool is_power_of_two(int value) { return std::has_single_bit(static_cast<uint32_t>(value)); }

void set_fault(ddi_dma_handle_t handle, bool faulted) {
  // Only a change is notified, so setting a fault twice calls the driver once. The new value is
  // stored before the call, so that the driver sees it.
  if ((handle->dmai_fault != 0) == faulted) return;
  handle->dmai_fault = faulted;
  if (handle->dmai_fault_notify != nullptr) handle->dmai_fault_notify(handle);
}

// The check for handles that have none of their own; zero means no fault.
int i_ddi_dma_fault_check(ddi_dma_handle_t handle) { return handle->dmai_fault; }

}  // namespace

// ---- Handles and bindings

int ddi_dma_alloc_handle(dev_info_t* dip, const ddi_dma_attr_t* attributes, ResourceCallback* wait, void* arg,
                         ddi_dma_handle_t* handlep) {
  if (attributes == nullptr) return DMA_BAD_ATTRIBUTES;
  // The nexus is handed a copy that it may change, so the driver can use its attributes again for
  // another handle.
  ddi_dma_attr_t copy = *attributes;
  return entry_for(dip, &bus_ops::bus_dma_allochdl, ddi_dma_allochdl)(dip, dip, &copy, wait, arg, handlep);
}

// Unlike ddi_dma_mem_free this leaves the caller's variable set, and the handle in it must not be
// used again.
void ddi_dma_free_handle(ddi_dma_handle_t* handlep) {
  ddi_dma_handle_t handle = *handlep;
  ddi_dma_freehdl(handle->dmai_rdip, handle->dmai_rdip, handle);
}

int ddi_dma_buf_bind_handle(ddi_dma_handle_t handle, buf_t* bp, DmaFlags flags, ResourceCallback* wait, void* arg,
                            ddi_dma_cookie_t* cookie, uint32_t* cookies) {
  return bind_request(handle, {nullptr, flags, wait, arg, buffer_object(bp)}, cookie, cookies);
}

int ddi_dma_addr_bind_handle(ddi_dma_handle_t handle, as* space, caddr_t addr, size_t length, DmaFlags flags,
                             ResourceCallback* wait, void* arg, ddi_dma_cookie_t* cookie, uint32_t* cookies) {
  // An empty range has nothing to map and is refused before the nexus sees it.
  if (length == 0) return DMA_NO_MAPPING;
  return bind_request(handle, {nullptr, flags, wait, arg, virtual_object(length, addr, space)}, cookie, cookies);
}

// There is no check for the end. Binding already gives the first cookie, so after a count of 3
// this may be called twice.
void ddi_dma_nextcookie(ddi_dma_handle_t handle, ddi_dma_cookie_t* cookie) { *cookie = *handle->dmai_cookie++; }

int ddi_dma_numwin(ddi_dma_handle_t handle, uint32_t* windows) {
  // Only a partial binding has windows to count; for another, *windows is not written.
  if (!has_windows(handle)) return DEV_FAILED;
  *windows = handle->dmai_nwin;
  return DEV_OK;
}

int ddi_dma_getwin(ddi_dma_handle_t handle, uint32_t window, off_t* offset, size_t* length, ddi_dma_cookie_t* cookie,
                   uint32_t* cookies) {
  // The search for an entry starts at the node the handle was made for.
  dev_info_t* rdip = handle->dmai_rdip;
  return entry_for(rdip, &bus_ops::bus_dma_win, ddi_dma_win)(rdip, rdip, handle, window, offset, length, cookie,
                                                             cookies);
}

int ddi_check_dma_handle(ddi_dma_handle_t handle) {
  return (handle->dmai_fault_check != nullptr ? handle->dmai_fault_check : i_ddi_dma_fault_check)(handle);
}

void i_ddi_dma_set_fault(ddi_dma_handle_t handle) { set_fault(handle, true); }
void i_ddi_dma_clr_fault(ddi_dma_handle_t handle) { set_fault(handle, false); }

// ---- Attributes

int ddi_dma_get_attr(ddi_dma_handle_t handle, ddi_dma_attr_t* attributes) {
  if (attributes == nullptr) return DEV_FAILED;
  *attributes = handle->dmai_attr;
  return DEV_OK;
}

// Narrows the attributes to what both sides accept: lower bounds and alignments take the larger
// value, upper bounds the smaller.
void ddi_dma_attr_merge(ddi_dma_attr_t* attributes, const ddi_dma_attr_t* modifier) {
  ddi_dma_attr_t& a = *attributes;
  const ddi_dma_attr_t& b = *modifier;
  a.dma_attr_addr_lo = max(a.dma_attr_addr_lo, b.dma_attr_addr_lo);
  a.dma_attr_addr_hi = min(a.dma_attr_addr_hi, b.dma_attr_addr_hi);
  a.dma_attr_count_max = min(a.dma_attr_count_max, b.dma_attr_count_max);
  a.dma_attr_align = max(a.dma_attr_align, b.dma_attr_align);
  // Each bit is a burst size, and only those that both support remain: 0x3c and 0x0f leave 0x0c,
  // bursts of 4 and 8.
  a.dma_attr_burstsizes &= b.dma_attr_burstsizes;
  // For powers of two this picks the larger minimum. With 16 and 4 the mask keeps 16; with 4 and 8
  // it leaves 0, so 8 is taken.
  const uint32_t large_enough = a.dma_attr_minxfer & ~(b.dma_attr_minxfer - 1);
  a.dma_attr_minxfer = large_enough != 0 ? large_enough : b.dma_attr_minxfer;
  a.dma_attr_maxxfer = min(a.dma_attr_maxxfer, b.dma_attr_maxxfer);
  a.dma_attr_seg = min(a.dma_attr_seg, b.dma_attr_seg);
  // Compared as unsigned, -1 is 4294967295, so 17 merged with -1 stays 17.
  a.dma_attr_sgllen = min<uint32_t>(a.dma_attr_sgllen, b.dma_attr_sgllen);  // a negative length is no limit
  a.dma_attr_granular = max(a.dma_attr_granular, b.dma_attr_granular);
}

int ddi_dma_burstsizes(ddi_dma_handle_t handle) { return handle != nullptr ? handle->dmai_burstsizes : 0; }

int ddi_dma_devalign(ddi_dma_handle_t handle, uint32_t* alignment, uint32_t* min_transfer) {
  constexpr int WIDE_BURST_SHIFT = 16;
  constexpr uint32_t WIDE_BURSTS = 0xff << WIDE_BURST_SHIFT;
  if (handle == nullptr || alignment == nullptr || min_transfer == nullptr) return DEV_FAILED;
  uint32_t bursts = handle->dmai_burstsizes;
  // Sizes for wide transfers sit 16 bits up and are moved down to be read like the others. Sizes
  // of 0x700038 on a wide bus become 0x70, whose lowest bit 16 gives an alignment of 32; without
  // the flag the lowest bit is 8 and the alignment 16.
  if (has(handle->dmai_rflags, DmaFlags::wide_bus) && (bursts & WIDE_BURSTS) != 0) bursts >>= WIDE_BURST_SHIFT;
  *alignment = bursts != 0 ? 2 * (bursts & -bursts) : 1;  // twice the smallest burst
  *min_transfer = handle->dmai_minxfer;
  return DEV_OK;
}

// Zero is the failure value. An initial value of 0 asks for the default, 4 when streaming and 1
// otherwise.
int ddi_iomin(dev_info_t* dip, int initial, bool streaming) {
  int minimum = initial != 0 ? initial : streaming ? 4 : 1;
  if (!is_power_of_two(minimum)) return 0;
  // The nexus may raise the minimum through the pointer, so the result is checked again for being
  // a power of two.
  const int result = ddi_ctlops(dip, dip, DDI_CTLOPS_IOMIN, reinterpret_cast<void*>(streaming), &minimum);
  return result == DEV_OK && is_power_of_two(minimum) ? minimum : 0;
}

// ---- Memory

int ddi_dma_mem_alloc(ddi_dma_handle_t handle, size_t length, const ddi_device_acc_attr_t* access, DmaFlags mode,
                      ResourceCallback* wait, void* arg, caddr_t* addrp, size_t* real_length,
                      ddi_acc_handle_t* memoryp) {
  *memoryp = impl_acc_hdl_alloc(wait, arg);
  // The access handle comes first because the memory allocation below fills it in.
  if (*memoryp == nullptr) return DEV_FAILED;
  ddi_acc_hdl_t* hp = impl_acc_hdl_get(*memoryp);
  hp->ah_vers = ACCESS_VERSION;
  hp->ah_xfermodes = mode;
  hp->ah_acc = *access;

  const bool streaming = mode != DmaFlags::consistent;
  // Only streaming memory may come out longer than asked, so only then is the real length
  // requested; consistent memory reports the length asked for.
  if (i_ddi_mem_alloc(handle->dmai_rdip, &handle->dmai_attr, length, wait == DMA_SLEEP, streaming, access, addrp,
                      streaming ? real_length : nullptr, hp) != DEV_OK) {
    impl_acc_hdl_free(std::exchange(*memoryp, nullptr));
    // DMA_SLEEP and DMA_NO_WAIT are markers and not functions to call. A real callback is queued
    // until ddi_dma_mem_free has given memory back.
    if (wait != DMA_SLEEP && wait != DMA_NO_WAIT) ddi_set_callback(wait, arg, &dma_mem_list_id);
    return DEV_FAILED;
  }
  if (!streaming) *real_length = length;
  // Address and mode stay in the access handle, since ddi_dma_mem_free is given nothing else to
  // find the memory by.
  hp->ah_len = *real_length;
  hp->ah_addr = *addrp;
  return DEV_OK;
}

void ddi_dma_mem_free(ddi_acc_handle_t* memoryp) {
  const ddi_acc_hdl_t* hp = impl_acc_hdl_get(*memoryp);
  // Must come before the handle is freed, as the address and mode are read from it. The mode tells
  // which kind of memory is going back.
  i_ddi_mem_free(hp->ah_addr, hp->ah_xfermodes != DmaFlags::consistent);
  impl_acc_hdl_free(std::exchange(*memoryp, nullptr));
  // Runs after the memory is released, so that a waiting driver can find it when it tries again.
  // The look without a lock spares the call when nobody waits.
  if (read_once(dma_mem_list_id) != nullptr) ddi_run_callback(&dma_mem_list_id);
}

int ddi_iopb_alloc(dev_info_t* dip, const ddi_dma_lim_t* limits, size_t length, caddr_t* addrp) {
  // Neither sleeps nor streams, so it can fail at once when memory is short.
  return i_ddi_mem_alloc_lim(dip, or_standard(limits), length, false, false, nullptr, addrp, nullptr, nullptr);
}

int ddi_mem_alloc(dev_info_t* dip, const ddi_dma_lim_t* limits, size_t length, bool may_sleep, caddr_t* addrp,
                  size_t* real_length) {
  return i_ddi_mem_alloc_lim(dip, or_standard(limits), length, may_sleep, true, nullptr, addrp, real_length, nullptr);
}

// The flag must match the one used for allocating, so memory from ddi_iopb_alloc goes back here
// and memory from ddi_mem_alloc through ddi_mem_free.
void ddi_iopb_free(caddr_t addr) { i_ddi_mem_free(addr, false); }
void ddi_mem_free(caddr_t addr) { i_ddi_mem_free(addr, true); }

// ---- The old interface

int ddi_dma_setup(dev_info_t* dip, ddi_dma_req* request, ddi_dma_handle_t* handlep) {
  // The request is passed on by value, so the driver's own is not changed by the nexus.
  return map_request(dip, *request, request->dmar_limits, handlep);
}

int ddi_dma_addr_setup(dev_info_t* dip, as* space, caddr_t addr, size_t length, DmaFlags flags, ResourceCallback* wait,
                       void* arg, const ddi_dma_lim_t* limits, ddi_dma_handle_t* handlep) {
  if (length == 0) return DMA_NO_MAPPING;
  return map_request(dip, {nullptr, flags, wait, arg, virtual_object(length, addr, space)}, limits, handlep);
}

int ddi_dma_buf_setup(dev_info_t* dip, buf_t* bp, DmaFlags flags, ResourceCallback* wait, void* arg,
                      const ddi_dma_lim_t* limits, ddi_dma_handle_t* handlep) {
  return map_request(dip, {nullptr, flags, wait, arg, buffer_object(bp)}, limits, handlep);
}

int ddi_dma_free(ddi_dma_handle_t handle) { return control(handle, DDI_DMA_FREE, nullptr, nullptr, nullptr); }

int ddi_dma_htoc(ddi_dma_handle_t handle, off_t offset, ddi_dma_cookie_t* cookie) {
  // The address is that of the parameter, so the nexus can read the offset only during the call.
  return control(handle, DDI_DMA_HTOC, &offset, nullptr, cookie);
}

int ddi_dma_kvaddrp(ddi_dma_handle_t handle, off_t offset, size_t length, caddr_t* addrp) {
  return control(handle, DDI_DMA_KVADDR, &offset, &length, addrp);
}

int ddi_dma_movwin(ddi_dma_handle_t handle, off_t* offset, size_t* length, ddi_dma_cookie_t* cookie) {
  return control(handle, DDI_DMA_MOVWIN, offset, length, cookie);
}

int ddi_dma_curwin(ddi_dma_handle_t handle, off_t* offset, size_t* length) {
  // Without windows this fails here, and the nexus is not asked.
  return has_windows(handle) ? control(handle, DDI_DMA_REPWIN, offset, length, nullptr) : DEV_FAILED;
}

int ddi_dma_coff(ddi_dma_handle_t handle, ddi_dma_cookie_t* cookie, off_t* offset) {
  return control(handle, DDI_DMA_COFF, cookie, nullptr, offset);
}

int ddi_dma_nextwin(ddi_dma_handle_t handle, ddi_dma_win_t window, ddi_dma_win_t* next) {
  return control(handle, DDI_DMA_NEXTWIN, &window, nullptr, next);
}

int ddi_dma_nextseg(ddi_dma_win_t window, ddi_dma_seg_t segment, ddi_dma_seg_t* next) {
  // The window serves as a handle too, which is how control finds the node; a segment does the
  // same in ddi_dma_segtocookie.
  return control(window, DDI_DMA_NEXTSEG, &window, &segment, next);
}

int ddi_dma_segtocookie(ddi_dma_seg_t segment, off_t* offset, off_t* length, ddi_dma_cookie_t* cookie) {
  return control(segment, DDI_DMA_SEGTOC, offset, length, cookie);
}

int ddi_dma_set_sbus64(ddi_dma_handle_t handle, uint32_t burst_sizes) {
  // The burst sizes travel in the place of the length.
  return control(handle, DDI_DMA_SET_SBUS64, nullptr, &burst_sizes, nullptr);
}

// ---- The entries of a nexus without DMA

int ddi_no_dma_map(dev_info_t*, dev_info_t*, ddi_dma_req*, ddi_dma_handle_t*) { return DMA_NO_MAPPING; }
// These are for the slots of a nexus's bus_ops. A filled slot keeps entry_for from passing the
// request upward, so it fails here instead of reaching a parent that does DMA.
int ddi_no_dma_freehdl(dev_info_t*, dev_info_t*, ddi_dma_handle_t) { return DEV_FAILED; }
int ddi_no_dma_unbindhdl(dev_info_t*, dev_info_t*, ddi_dma_handle_t) { return DEV_FAILED; }
int ddi_no_dma_flush(dev_info_t*, dev_info_t*, ddi_dma_handle_t, off_t, size_t, DmaSync) { return DEV_FAILED; }

int ddi_no_dma_allochdl(dev_info_t*, dev_info_t*, ddi_dma_attr_t*, ResourceCallback*, void*, ddi_dma_handle_t*) {
  // The same answer that ddi_dma_alloc_handle gives when there are no attributes.
  return DMA_BAD_ATTRIBUTES;
}

int ddi_no_dma_bindhdl(dev_info_t*, dev_info_t*, ddi_dma_handle_t, ddi_dma_req*, ddi_dma_cookie_t*, uint32_t*) {
  // The same answer as for an empty range, so a driver handles both alike.
  return DMA_NO_MAPPING;
}

int ddi_no_dma_win(dev_info_t*, dev_info_t*, ddi_dma_handle_t, uint32_t, off_t*, size_t*, ddi_dma_cookie_t*,
                   uint32_t*) {
  return DEV_FAILED;
}

int ddi_no_dma_mctl(dev_info_t*, dev_info_t*, ddi_dma_handle_t, DmaControl, void*, void*, void*, uint32_t) {
  return DEV_FAILED;
}
