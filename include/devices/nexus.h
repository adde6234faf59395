// Nexus drivers: the services that a bus offers the nodes below it.
// In every entry `dip` is the nexus that is asked and `rdip` the node on whose behalf.
#pragma once

#include <devices/dma.h>
#include <devices/driver.h>
#include <devices/event.h>
#include <devices/interrupt.h>
#include <devices/registers.h>

// The comments give the argument, then the result.
enum class ddi_ctl_enum_t : int {
  DDI_CTLOPS_DMAPMAPC,
  DDI_CTLOPS_INITCHILD,    // the child: give it a unit address
  DDI_CTLOPS_UNINITCHILD,  // the child
  DDI_CTLOPS_REPORTDEV,
  DDI_CTLOPS_REPORTINT,
  DDI_CTLOPS_REGSIZE,  // uint32_t* register number; off_t*
  DDI_CTLOPS_NREGS,    // none; int*
  DDI_CTLOPS_NINTRS,   // none; int*
  DDI_CTLOPS_SIDDEV,
  DDI_CTLOPS_SLAVEONLY,
  DDI_CTLOPS_AFFINITY,  // the other node
  DDI_CTLOPS_IOMIN,     // non-null for streaming; int*, to be raised
  DDI_CTLOPS_PTOB,      // size_t*; size_t*, as for the next two
  DDI_CTLOPS_BTOP,
  DDI_CTLOPS_BTOPR,
  DDI_CTLOPS_POKE_INIT,
  DDI_CTLOPS_POKE_FLUSH,
  DDI_CTLOPS_POKE_FINI,
  DDI_CTLOPS_INTR_HILEVEL,  // intrspec*; bool*
  DDI_CTLOPS_XLATE_INTRS,
  DDI_CTLOPS_DVMAPAGESIZE,  // none; size_t*
  DDI_CTLOPS_POWER,         // a power request
  DDI_CTLOPS_ATTACH,        // attachspec*
  DDI_CTLOPS_DETACH,        // detachspec*
};
using enum ddi_ctl_enum_t;

enum class ddi_pre_post_t : int { DDI_PRE, DDI_POST };
using enum ddi_pre_post_t;

// Tells a nexus that a child's attach or detach entry is about to be called, or has been.
template <class Command>
struct EntryNotice {
  Command cmd;
  ddi_pre_post_t when;
  dev_info_t* pdip;
  int result;
};
using attachspec = EntryNotice<ddi_attach_cmd_t>;
using detachspec = EntryNotice<ddi_detach_cmd_t>;

using BusControlEntry = int(dev_info_t* dip, dev_info_t* rdip, ddi_ctl_enum_t op, void* arg, void* result);
using BusMapFaultEntry = int(dev_info_t* dip, dev_info_t* rdip, hat* space, seg* segment, caddr_t addr, page* pp,
                             pfn_t pfn, Prot prot, bool lock);

// The platform's routines that pass a request up to the nexus that serves `dip`.
extern "C" BusControlEntry ddi_ctlops;
extern "C" BusMapFaultEntry i_ddi_map_fault;

constexpr int BUS_OPS_WITH_EVENTS = 3;  // the first revision that has the four event entries

// A nexus names only what it serves itself: the defaults pass requests upward. It must serve INITCHILD and
// UNINITCHILD, so bus_ctl has no default.
struct bus_ops {
  int busops_rev = BUS_OPS_WITH_EVENTS;
  BusMapEntry* bus_map = ddi_bus_map;
  decltype(i_ddi_get_intrspec)* bus_get_intrspec = i_ddi_get_intrspec;
  decltype(i_ddi_add_intrspec)* bus_add_intrspec = i_ddi_add_intrspec;
  decltype(i_ddi_remove_intrspec)* bus_remove_intrspec = i_ddi_remove_intrspec;
  BusMapFaultEntry* bus_map_fault = i_ddi_map_fault;
  DmaMapEntry* bus_dma_map = ddi_dma_map;
  DmaAllocEntry* bus_dma_allochdl = ddi_dma_allochdl;
  DmaHandleEntry* bus_dma_freehdl = ddi_dma_freehdl;
  DmaBindEntry* bus_dma_bindhdl = ddi_dma_bindhdl;
  DmaHandleEntry* bus_dma_unbindhdl = ddi_dma_unbindhdl;
  DmaFlushEntry* bus_dma_flush = ddi_dma_flush;
  DmaWindowEntry* bus_dma_win = ddi_dma_win;
  DmaControlEntry* bus_dma_ctl = ddi_dma_mctl;
  BusControlEntry* bus_ctl = nullptr;
  BusPropEntry* bus_prop_op = ddi_bus_prop_op;
  EventCookieEntry* bus_get_eventcookie = ndi_busop_get_eventcookie;
  EventAddEntry* bus_add_eventcall = ndi_busop_add_eventcall;
  EventRemoveEntry* bus_remove_eventcall = ndi_busop_remove_eventcall;
  EventPostEntry* bus_post_event = ndi_post_event;
  BusControlEntry* bus_intr_ctl = nullptr;
};

// The operations of an attached nexus.
inline const bus_ops& bus_ops_of(const dev_info_t* nexus) { return *nexus->devi_ops->devo_bus_ops; }
