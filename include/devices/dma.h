// Direct memory access, as drivers see it. The requests built here are served by a nexus above the node.
//
// The current interface allocates a handle and then binds objects to it; the old one (ddi_dma_*_setup) maps an
// object in one step and is walked with control calls. A handle belongs to one driver instance, which serialises
// its own calls on it.
#pragma once

#include <devices/helpers.h>
#include <devices/registers.h>

// Results, besides DEV_OK and DEV_FAILED.
constexpr int DMA_PARTIAL = 1;  // mapped, but in several windows
constexpr int DMA_NO_RESOURCES = -1;
constexpr int DMA_NO_MAPPING = -2;
constexpr int DMA_TOO_BIG = -3;
constexpr int DMA_BAD_ATTRIBUTES = -8;
constexpr int DMA_IN_USE = -9;

enum class DmaFlags : uint32_t {
  none = 0,
  to_device = 0x1,
  from_device = 0x2,
  partial = 0x8,  // in a request: windows are acceptable; in a handle: the mapping has windows
  consistent = 0x10,
  streaming = 0x40,
  wide_bus = 0x2000,  // the upper half of dmai_burstsizes holds the 64-bit burst sizes
};
KIVRA_FLAG_SET(DmaFlags);

// What to do when resources are short: one of these two, or a routine to call back when they may be free.
constexpr ResourceCallback* DMA_NO_WAIT = nullptr;
static ResourceCallback* const DMA_SLEEP = reinterpret_cast<ResourceCallback*>(1);

struct ddi_dma_lim {
  uint32_t dlim_addr_lo;
  uint32_t dlim_addr_hi;
  uint32_t dlim_cntr_max;
  uint32_t dlim_burstsizes;
  uint32_t dlim_minxfer;
  uint32_t dlim_dmaspeed;
};
using ddi_dma_lim_t = ddi_dma_lim;

struct ddi_dma_attr {
  uint32_t dma_attr_version = 0;
  uint64_t dma_attr_addr_lo = 0;
  uint64_t dma_attr_addr_hi = 0;
  uint64_t dma_attr_count_max = 0;
  uint64_t dma_attr_align = 0;
  uint32_t dma_attr_burstsizes = 0;
  uint32_t dma_attr_minxfer = 0;
  uint64_t dma_attr_maxxfer = 0;
  uint64_t dma_attr_seg = 0;
  int dma_attr_sgllen = 0;
  uint32_t dma_attr_granular = 0;
  uint32_t dma_attr_flags = 0;
};
using ddi_dma_attr_t = ddi_dma_attr;

enum class ddi_dma_atyp_t : int { DMA_OTYP_VADDR, DMA_OTYP_PAGES, DMA_OTYP_PADDR };
using enum ddi_dma_atyp_t;

struct ddi_dma_obj_t {
  uint32_t dmao_size;
  ddi_dma_atyp_t dmao_type;
  union {
    struct {
      caddr_t v_addr;
      as* v_as;       // null for the kernel
      page** v_priv;  // the locked pages, if they are known
    } virt_obj;
    struct {
      page* pp_pp;
      uint32_t pp_offset;
    } pp_obj;
    struct {
      uint32_t p_addr;
      uint32_t p_memtype;
    } phys_obj;
  } dmao_obj;
};

struct ddi_dma_req {
  ddi_dma_lim_t* dmar_limits;  // old interface only
  DmaFlags dmar_flags;
  ResourceCallback* dmar_fp;
  void* dmar_arg;
  ddi_dma_obj_t dmar_object;
};

// A piece of a mapping, as the device addresses it.
struct ddi_dma_cookie {
  uint64_t dmac_laddress;
  size_t dmac_size;
  uint32_t dmac_type;

  uint32_t address() const { return static_cast<uint32_t>(dmac_laddress); }
};
using ddi_dma_cookie_t = ddi_dma_cookie;

// Allocated and filled by the nexus.
struct ddi_dma_impl {
  uint32_t dmai_mapping;
  uint32_t dmai_size;
  off_t dmai_offset;
  uint32_t dmai_minxfer;
  uint32_t dmai_burstsizes;
  uint32_t dmai_ndvmapages;
  uint32_t dmai_pool;
  DmaFlags dmai_rflags;
  bool dmai_inuse;
  uint32_t dmai_nwin;
  uint32_t dmai_winsize;
  void* dmai_nexus_private;
  void* dmai_iopte;
  uint32_t* dmai_sbi;
  void* dmai_minfo;
  dev_info_t* dmai_rdip;
  ddi_dma_obj_t dmai_object;
  ddi_dma_attr_t dmai_attr;
  ddi_dma_cookie_t* dmai_cookie;  // the next one to hand out
  int (*dmai_fault_check)(ddi_dma_impl*);
  void (*dmai_fault_notify)(ddi_dma_impl*);
  int dmai_fault;
};
using ddi_dma_impl_t = ddi_dma_impl;
using ddi_dma_handle_t = ddi_dma_impl_t*;
using ddi_dma_win_t = ddi_dma_handle_t;  // windows and segments are handles too
using ddi_dma_seg_t = ddi_dma_handle_t;

enum class DmaControl : int {
  DDI_DMA_FREE = 0,
  DDI_DMA_HTOC = 2,
  DDI_DMA_KVADDR = 3,
  DDI_DMA_MOVWIN = 4,
  DDI_DMA_REPWIN = 5,
  DDI_DMA_COFF = 7,
  DDI_DMA_NEXTWIN = 8,
  DDI_DMA_NEXTSEG = 9,
  DDI_DMA_SEGTOC = 10,
  DDI_DMA_SET_SBUS64 = 19,
};
using enum DmaControl;

enum class DmaSync : uint32_t { for_device = 0, for_processor = 1 };

// The DMA entries of a nexus: `dip` is the nexus asked, `rdip` the node the request is for.
using DmaMapEntry = int(dev_info_t* dip, dev_info_t* rdip, ddi_dma_req* request, ddi_dma_handle_t* handlep);
using DmaAllocEntry = int(dev_info_t* dip, dev_info_t* rdip, ddi_dma_attr_t* attributes, ResourceCallback* wait,
                          void* arg, ddi_dma_handle_t* handlep);
using DmaHandleEntry = int(dev_info_t* dip, dev_info_t* rdip, ddi_dma_handle_t handle);
using DmaBindEntry = int(dev_info_t* dip, dev_info_t* rdip, ddi_dma_handle_t handle, ddi_dma_req* request,
                         ddi_dma_cookie_t* cookie, uint32_t* cookies);
using DmaFlushEntry = int(dev_info_t* dip, dev_info_t* rdip, ddi_dma_handle_t handle, off_t offset, size_t length,
                          DmaSync direction);
using DmaWindowEntry = int(dev_info_t* dip, dev_info_t* rdip, ddi_dma_handle_t handle, uint32_t window, off_t* offset,
                           size_t* length, ddi_dma_cookie_t* cookie, uint32_t* cookies);
// What the three pointers point at depends on the request.
using DmaControlEntry = int(dev_info_t* dip, dev_info_t* rdip, ddi_dma_handle_t handle, DmaControl request,
                            void* offset, void* length, void* object, uint32_t flags);

extern "C" {

int ddi_dma_alloc_handle(dev_info_t* dip, const ddi_dma_attr_t* attributes, ResourceCallback* wait, void* arg,
                         ddi_dma_handle_t* handlep);
void ddi_dma_free_handle(ddi_dma_handle_t* handlep);
int ddi_dma_mem_alloc(ddi_dma_handle_t handle, size_t length, const ddi_device_acc_attr_t* access, DmaFlags mode,
                      ResourceCallback* wait, void* arg, caddr_t* addrp, size_t* real_length,
                      ddi_acc_handle_t* memoryp);
void ddi_dma_mem_free(ddi_acc_handle_t* memoryp);
int ddi_dma_buf_bind_handle(ddi_dma_handle_t handle, buf* bp, DmaFlags flags, ResourceCallback* wait, void* arg,
                            ddi_dma_cookie_t* cookie, uint32_t* cookies);
int ddi_dma_addr_bind_handle(ddi_dma_handle_t handle, as* space, caddr_t addr, size_t length, DmaFlags flags,
                             ResourceCallback* wait, void* arg, ddi_dma_cookie_t* cookie, uint32_t* cookies);
void ddi_dma_nextcookie(ddi_dma_handle_t handle, ddi_dma_cookie_t* cookie);  // no more than the bind reported
int ddi_dma_numwin(ddi_dma_handle_t handle, uint32_t* windows);
int ddi_dma_getwin(ddi_dma_handle_t handle, uint32_t window, off_t* offset, size_t* length, ddi_dma_cookie_t* cookie,
                   uint32_t* cookies);
int ddi_dma_get_attr(ddi_dma_handle_t handle, ddi_dma_attr_t* attributes);
void ddi_dma_attr_merge(ddi_dma_attr_t* attributes, const ddi_dma_attr_t* modifier);  // the stricter of each
int ddi_dma_burstsizes(ddi_dma_handle_t handle);
int ddi_dma_devalign(ddi_dma_handle_t handle, uint32_t* alignment, uint32_t* min_transfer);
int ddi_iomin(dev_info_t* dip, int initial, bool streaming);

int ddi_check_dma_handle(ddi_dma_handle_t handle);  // non-zero after a fault
void i_ddi_dma_set_fault(ddi_dma_handle_t handle);
void i_ddi_dma_clr_fault(ddi_dma_handle_t handle);

// The old interface. Null limits mean the standard ones.
int ddi_dma_setup(dev_info_t* dip, ddi_dma_req* request, ddi_dma_handle_t* handlep);
int ddi_dma_addr_setup(dev_info_t* dip, as* space, caddr_t addr, size_t length, DmaFlags flags, ResourceCallback* wait,
                       void* arg, const ddi_dma_lim_t* limits, ddi_dma_handle_t* handlep);
int ddi_dma_buf_setup(dev_info_t* dip, buf* bp, DmaFlags flags, ResourceCallback* wait, void* arg,
                      const ddi_dma_lim_t* limits, ddi_dma_handle_t* handlep);
int ddi_dma_free(ddi_dma_handle_t handle);
int ddi_dma_htoc(ddi_dma_handle_t handle, off_t offset, ddi_dma_cookie_t* cookie);
int ddi_dma_kvaddrp(ddi_dma_handle_t handle, off_t offset, size_t length, caddr_t* addrp);
int ddi_dma_movwin(ddi_dma_handle_t handle, off_t* offset, size_t* length, ddi_dma_cookie_t* cookie);
int ddi_dma_curwin(ddi_dma_handle_t handle, off_t* offset, size_t* length);
int ddi_dma_coff(ddi_dma_handle_t handle, ddi_dma_cookie_t* cookie, off_t* offset);
int ddi_dma_nextwin(ddi_dma_handle_t handle, ddi_dma_win_t window, ddi_dma_win_t* next);
int ddi_dma_nextseg(ddi_dma_win_t window, ddi_dma_seg_t segment, ddi_dma_seg_t* next);
int ddi_dma_segtocookie(ddi_dma_seg_t segment, off_t* offset, off_t* length, ddi_dma_cookie_t* cookie);
int ddi_dma_set_sbus64(ddi_dma_handle_t handle, uint32_t burst_sizes);
int ddi_iopb_alloc(dev_info_t* dip, const ddi_dma_lim_t* limits, size_t length, caddr_t* addrp);
void ddi_iopb_free(caddr_t addr);
int ddi_mem_alloc(dev_info_t* dip, const ddi_dma_lim_t* limits, size_t length, bool may_sleep, caddr_t* addrp,
                  size_t* real_length);
void ddi_mem_free(caddr_t addr);

// The platform's routines that pass a request up to the nexus that serves `dip`. A driver unbinds and synchronises
// with ddi_dma_unbindhdl and ddi_dma_flush, naming its own node twice.
DmaMapEntry ddi_dma_map;
DmaAllocEntry ddi_dma_allochdl;
DmaHandleEntry ddi_dma_freehdl, ddi_dma_unbindhdl;
DmaBindEntry ddi_dma_bindhdl;
DmaFlushEntry ddi_dma_flush;
DmaWindowEntry ddi_dma_win;
DmaControlEntry ddi_dma_mctl;

// The entries of a nexus that has no DMA.
DmaMapEntry ddi_no_dma_map;
DmaAllocEntry ddi_no_dma_allochdl;
DmaHandleEntry ddi_no_dma_freehdl, ddi_no_dma_unbindhdl;
DmaBindEntry ddi_no_dma_bindhdl;
DmaFlushEntry ddi_no_dma_flush;
DmaWindowEntry ddi_no_dma_win;
DmaControlEntry ddi_no_dma_mctl;

}  // extern "C"
