// For each bus operation, a node remembers the nearest ancestor that serves it, so that a request skips the nexuses
// that would only pass it upward. Those are recognised by the address of their entry.
#include <devices/nexus.h>

#include "../framework.h"

void ddi_optimize_dtree(dev_info_t* dip) {
  dev_info_t* parent = ddi_get_parent(dip);
  const bus_ops& ops = bus_ops_of(parent);
  const auto route = [=](dev_info_t* dev_info::*server, bool passes_upward) {
    dip->*server = passes_upward ? parent->*server : parent;
  };

  route(&dev_info::devi_bus_map_fault, ops.bus_map_fault == i_ddi_map_fault);
  route(&dev_info::devi_bus_dma_map, ops.bus_dma_map == ddi_dma_map);
  route(&dev_info::devi_bus_dma_allochdl, ops.bus_dma_allochdl == ddi_dma_allochdl);
  route(&dev_info::devi_bus_dma_freehdl, ops.bus_dma_freehdl == ddi_dma_freehdl);
  route(&dev_info::devi_bus_dma_bindhdl, ops.bus_dma_bindhdl == ddi_dma_bindhdl);
  route(&dev_info::devi_bus_dma_unbindhdl, ops.bus_dma_unbindhdl == ddi_dma_unbindhdl);
  route(&dev_info::devi_bus_dma_flush, ops.bus_dma_flush == ddi_dma_flush);
  route(&dev_info::devi_bus_dma_win, ops.bus_dma_win == ddi_dma_win);
  route(&dev_info::devi_bus_dma_ctl, ops.bus_dma_ctl == ddi_dma_mctl);
  route(&dev_info::devi_bus_ctl, ops.bus_ctl == ddi_ctlops);

  dip->devi_bus_dma_bindfunc = bus_ops_of(dip->devi_bus_dma_bindhdl).bus_dma_bindhdl;
  dip->devi_bus_dma_unbindfunc = bus_ops_of(dip->devi_bus_dma_unbindhdl).bus_dma_unbindhdl;
}
