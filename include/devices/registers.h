// Reaching a device's registers: mapping them, accessing them through handles, and probing addresses that may be empty.
#pragma once

#include <devices/driver.h>
#include <fs/uio.h>

struct ddi_acc_impl;
using ddi_acc_handle_t = ddi_acc_impl*;  // the platform's

// A range of addresses on a bus. At the root, the bus type holds the top four bits of the physical address.
struct regspec {
  uint32_t regspec_bustype;
  uint32_t regspec_addr;
  uint32_t regspec_size;
};
static_assert(sizeof(regspec) == 12);  // an entry of a "reg" property

enum class DeviceByteOrder : uint8_t { native = 0, little = 1, big = 2 };
enum class DeviceOrdering : uint8_t { strict = 0 };

constexpr uint16_t ACCESS_VERSION = 1;

struct ddi_device_acc_attr {
  uint16_t devacc_attr_version = ACCESS_VERSION;
  DeviceByteOrder devacc_attr_endian_flags = DeviceByteOrder::native;
  DeviceOrdering devacc_attr_dataorder = DeviceOrdering::strict;
};
using ddi_device_acc_attr_t = ddi_device_acc_attr;

enum class DmaFlags : uint32_t;  // <devices/dma.h>

// What an access handle knows; see impl_acc_hdl_get.
struct ddi_acc_hdl {
  int ah_vers;
  void* ah_bus_private;
  void* ah_platform_private;
  dev_info_t* ah_dip;
  uint32_t ah_rnumber;
  caddr_t ah_addr;
  off_t ah_offset;
  off_t ah_len;
  uint32_t ah_hat_flags;
  pfn_t ah_pfn;
  uint32_t ah_pnum;
  DmaFlags ah_xfermodes;
  ddi_device_acc_attr ah_acc;
};
using ddi_acc_hdl_t = ddi_acc_hdl;

enum class ddi_map_op_t : int {
  DDI_MO_MAP_UNLOCKED,
  DDI_MO_MAP_LOCKED,
  DDI_MO_MAP_HANDLE,
  DDI_MO_UNMAP,
  DDI_MO_UNLOCK
};
enum class ddi_map_type_t : int { DDI_MT_RNUMBER, DDI_MT_REGSPEC };
using enum ddi_map_op_t;
using enum ddi_map_type_t;

// Who the mapping is for. A mapping for the kernel yields an address; the others yield a page frame in its place.
enum class MapUse : int { user = 1, kernel = 2, device = 4 };

union ddi_map_obj_t {
  int rnumber;
  regspec* rp;
};

struct ddi_map_req {
  ddi_map_op_t map_op;
  ddi_map_type_t map_type = DDI_MT_RNUMBER;
  ddi_map_obj_t map_obj;
  MapUse map_flags = MapUse::kernel;
  Prot map_prot = Prot::read_write;
  ddi_acc_hdl_t* map_handlep = nullptr;
  int map_vers = 1;
};
using ddi_map_req_t = ddi_map_req;

// Why a mapping failed, besides DEV_FAILED.
constexpr int MAP_NO_SUCH_REGISTER = -2;
constexpr int MAP_OUT_OF_RANGE = -3;
constexpr int MAP_UNSUPPORTED = -4;
constexpr int MAP_NO_RESOURCES = -5;

using BusMapEntry = int(dev_info_t* dip, dev_info_t* rdip, ddi_map_req_t* request, off_t offset, off_t length,
                        caddr_t* addrp);

extern "C" {

// A length of 0 means the whole register set.
int ddi_regs_map_setup(dev_info_t* dip, uint32_t rnumber, caddr_t* addrp, offset_t offset, offset_t length,
                       const ddi_device_acc_attr_t* attributes, ddi_acc_handle_t* handlep);
void ddi_regs_map_free(ddi_acc_handle_t* handlep);
int ddi_map_regs(dev_info_t* dip, uint32_t rnumber, caddr_t* addrp, off_t offset, off_t length);
void ddi_unmap_regs(dev_info_t* dip, uint32_t rnumber, caddr_t* addrp, off_t offset, off_t length);
int ddi_map(dev_info_t* dip, ddi_map_req_t* request, off_t offset, off_t length, caddr_t* addrp);
int ddi_device_mapping_check(dev_t dev, const ddi_device_acc_attr_t* attributes, uint32_t rnumber, uint32_t* hat_flags);
int ddi_map_fault(dev_info_t* dip, hat* space, seg* segment, caddr_t addr, page* pp, pfn_t pfn, Prot prot, bool lock);
SegmapEntry ddi_segmap;

// For nexus drivers.
BusMapEntry ddi_bus_map;  // translates by the nexus's "ranges"
BusMapEntry nullbusmap;   // translates nothing
int ddi_apply_range(dev_info_t* dip, dev_info_t* rdip, regspec* registers);
const regspec* ddi_rnumber_to_regspec(dev_info_t* dip, int rnumber);

// Accesses in the handle's byte order, built by the platform. The repeating forms stay on one register unless
// `advance` is set.
uint8_t ddi_getb(ddi_acc_handle_t handle, const uint8_t* addr);
uint16_t ddi_getw(ddi_acc_handle_t handle, const uint16_t* addr);
uint32_t ddi_getl(ddi_acc_handle_t handle, const uint32_t* addr);
uint64_t ddi_getll(ddi_acc_handle_t handle, const uint64_t* addr);
void ddi_putb(ddi_acc_handle_t handle, uint8_t* addr, uint8_t value);
void ddi_putw(ddi_acc_handle_t handle, uint16_t* addr, uint16_t value);
void ddi_putl(ddi_acc_handle_t handle, uint32_t* addr, uint32_t value);
void ddi_putll(ddi_acc_handle_t handle, uint64_t* addr, uint64_t value);
}
template <class T>
using RepeatedGet = void(ddi_acc_handle_t handle, T* to, const T* device, size_t count, bool advance);
template <class T>
using RepeatedPut = void(ddi_acc_handle_t handle, const T* from, T* device, size_t count, bool advance);
extern "C" {
RepeatedGet<uint8_t> ddi_rep_getb;
RepeatedGet<uint16_t> ddi_rep_getw;
RepeatedGet<uint32_t> ddi_rep_getl;
RepeatedGet<uint64_t> ddi_rep_getll;
RepeatedPut<uint8_t> ddi_rep_putb;
RepeatedPut<uint16_t> ddi_rep_putw;
RepeatedPut<uint32_t> ddi_rep_putl;
RepeatedPut<uint64_t> ddi_rep_putll;

int ddi_check_acc_handle(ddi_acc_handle_t handle);  // DEV_FAILED while a nexus has declared a fault

// In units of `size` bytes; each address moves by its `advance` in units, so 0 stays on one register.
int ddi_device_zero(ddi_acc_handle_t handle, caddr_t addr, size_t count, ssize_t advance, uint32_t size);
int ddi_device_copy(ddi_acc_handle_t source, caddr_t from, ssize_t from_advance, ddi_acc_handle_t target, caddr_t to,
                    ssize_t to_advance, size_t count, uint32_t size);

constexpr uint16_t ddi_swap16(uint16_t value) { return static_cast<uint16_t>(value << 8 | value >> 8); }
constexpr uint32_t ddi_swap32(uint32_t value) {
  return uint32_t{ddi_swap16(static_cast<uint16_t>(value))} << 16 | ddi_swap16(static_cast<uint16_t>(value >> 16));
}
constexpr uint64_t ddi_swap64(uint64_t value) {
  return uint64_t{ddi_swap32(static_cast<uint32_t>(value))} << 32 | ddi_swap32(static_cast<uint32_t>(value >> 32));
}

// Accesses that survive a bus error, which they report as DEV_FAILED. A peek's result pointer may be null.
int ddi_peek(dev_info_t* dip, size_t size, const void* addr, void* value);
int ddi_poke(dev_info_t* dip, size_t size, void* addr, const void* value);
int ddi_peekc(dev_info_t* dip, const int8_t* addr, int8_t* value);
int ddi_peeks(dev_info_t* dip, const int16_t* addr, int16_t* value);
int ddi_peekl(dev_info_t* dip, const int32_t* addr, int32_t* value);
int ddi_peekd(dev_info_t* dip, const int64_t* addr, int64_t* value);
int ddi_pokec(dev_info_t* dip, int8_t* addr, int8_t value);
int ddi_pokes(dev_info_t* dip, int16_t* addr, int16_t value);
int ddi_pokel(dev_info_t* dip, int32_t* addr, int32_t value);
int ddi_poked(dev_info_t* dip, int64_t* addr, int64_t value);
int ddi_peekpokeio(dev_info_t* dip, uio* uiop, uio_rw direction, caddr_t addr, size_t length, uint32_t transfer_size);

// In the pages of the node's bus.
size_t ddi_btop(dev_info_t* dip, size_t bytes);
size_t ddi_btopr(dev_info_t* dip, size_t bytes);
size_t ddi_ptob(dev_info_t* dip, size_t pages);

}  // extern "C"

// The registers that a request for `rdip` is about; null if it has none of that number.
inline const regspec* ddi_requested_registers(dev_info_t* rdip, const ddi_map_req_t& request) {
  return request.map_type == DDI_MT_REGSPEC ? request.map_obj.rp
                                            : ddi_rnumber_to_regspec(rdip, request.map_obj.rnumber);
}
