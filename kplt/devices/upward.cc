// The routines that pass a request up to the nexus that serves a node. ddi_optimize_dtree knows them by address.
#include <kplt/devices.h>

namespace {

// Passes each request to the nexus that the node records for that one kind of operation, through
// the matching slot of the nexus's bus_ops. The nexus receives itself in place of dip, while rdip
// goes along unchanged and still says who asked. A nexus that cannot answer may therefore call the
// same routine with its own node and so move the request one server up.
template <typename Entry, typename... Arguments>
int ask(dev_info_t* server, Entry* bus_ops::*slot, Arguments... arguments) {
  // The arguments are copied but not what they point to, so the nexus writes results straight into
  // the caller's variables.
  return (bus_ops_of(server).*slot)(server, arguments...);
}

}  // namespace

// Also called for the root before it is attached, and for a node whose parent is not: nobody serves those.
int ddi_ctlops(dev_info_t* dip, dev_info_t* rdip, ddi_ctl_enum_t op, void* arg, void* result) {
  if (dip == nullptr || rdip == nullptr) return DEV_FAILED;
  dev_info_t* server = dip->devi_bus_ctl;
  // The order matters: is_nexus needs the ops, and bus_ops may be read only once the server is
  // known to be a nexus.
  if (server == nullptr || server->devi_ops == nullptr || !is_nexus(server->devi_ops)) return DEV_FAILED;
  return ask(server, &bus_ops::bus_ctl, rdip, op, arg, result);
}

int i_ddi_map_fault(dev_info_t* dip, dev_info_t* rdip, hat* space, seg* segment, caddr_t addr, page* pp, pfn_t pfn,
                    Prot prot, bool lock) {
  if (dip == nullptr) return DEV_FAILED;
  // Unlike in ddi_ctlops, the server is used unchecked, so the node must already have one
  // recorded. The same holds for the DMA routines below, which also need a dip that is not null.
  return ask(dip->devi_bus_map_fault, &bus_ops::bus_map_fault, rdip, space, segment, addr, pp, pfn, prot, lock);
}

int ddi_dma_map(dev_info_t* dip, dev_info_t* rdip, ddi_dma_req* request, ddi_dma_handle_t* handlep) {
  return ask(dip->devi_bus_dma_map, &bus_ops::bus_dma_map, rdip, request, handlep);
}

int ddi_dma_allochdl(dev_info_t* dip, dev_info_t* rdip, ddi_dma_attr_t* attributes, ResourceCallback* wait, void* arg,
                     ddi_dma_handle_t* handlep) {
  return ask(dip->devi_bus_dma_allochdl, &bus_ops::bus_dma_allochdl, rdip, attributes, wait, arg, handlep);
}

int ddi_dma_freehdl(dev_info_t* dip, dev_info_t* rdip, ddi_dma_handle_t handle) {
  return ask(dip->devi_bus_dma_freehdl, &bus_ops::bus_dma_freehdl, rdip, handle);
}

int ddi_dma_bindhdl(dev_info_t* dip, dev_info_t* rdip, ddi_dma_handle_t handle, ddi_dma_req* request,
                    ddi_dma_cookie_t* cookie, uint32_t* cookies) {
  return ask(dip->devi_bus_dma_bindhdl, &bus_ops::bus_dma_bindhdl, rdip, handle, request, cookie, cookies);
}

int ddi_dma_unbindhdl(dev_info_t* dip, dev_info_t* rdip, ddi_dma_handle_t handle) {
  return ask(dip->devi_bus_dma_unbindhdl, &bus_ops::bus_dma_unbindhdl, rdip, handle);
}

int ddi_dma_flush(dev_info_t* dip, dev_info_t* rdip, ddi_dma_handle_t handle, off_t offset, size_t length,
                  DmaSync direction) {
  return ask(dip->devi_bus_dma_flush, &bus_ops::bus_dma_flush, rdip, handle, offset, length, direction);
}

int ddi_dma_win(dev_info_t* dip, dev_info_t* rdip, ddi_dma_handle_t handle, uint32_t window, off_t* offset,
                size_t* length, ddi_dma_cookie_t* cookie, uint32_t* cookies) {
  return ask(dip->devi_bus_dma_win, &bus_ops::bus_dma_win, rdip, handle, window, offset, length, cookie, cookies);
}

int ddi_dma_mctl(dev_info_t* dip, dev_info_t* rdip, ddi_dma_handle_t handle, DmaControl request, void* offset,
                 void* length, void* object, uint32_t flags) {
  // The three untyped pointers pass through uninterpreted, since their meaning depends on the
  // request.
  return ask(dip->devi_bus_dma_ctl, &bus_ops::bus_dma_ctl, rdip, handle, request, offset, length, object, flags);
}
