// Children that describe themselves with the properties "reg", "intr" and "ranges". What those say is kept, decoded,
// as the child's parent data; a nexus that keeps something else there must serve register and interrupt requests
// itself.
#include <devices/power/power.h>
#include <kplt/devices.h>
#include <os/lib/format.h>
#include <os/log/cmn_err.h>

namespace {

// An entry of "ranges": where a stretch of a bus's addresses lies on the bus above.
struct BusRange {
  uint32_t child_type;
  uint32_t child_addr;
  uint32_t parent_type;
  uint32_t parent_addr;
  uint32_t size;
};

// An entry of "intr". The bits above the processor's level say what kind of bus the line comes from.
struct InterruptLine {
  uint32_t priority;
  uint32_t vector;
};
constexpr uint32_t PROCESSOR_LEVEL_BITS = 0xf;

struct BusChild {
  KmemBuffer<regspec> registers;
  KmemBuffer<BusRange> ranges;
  KmemBuffer<intrspec> interrupts;
};

BusChild* bus_child(const dev_info_t* dip) { return static_cast<BusChild*>(ddi_get_parent_data(dip)); }

// Empty unless the node has the property, and that is a whole number of entries.
template <typename T>
KmemBuffer<T> entries_of(dev_info_t* dip, const char* name) {
  void* value = nullptr;
  int length = 0;
  if (ddi_getlongprop(ANY_DEVICE, dip, PropFlags::this_node | PropFlags::may_sleep, name, &value, &length) !=
      PropResult::ok) {
    return {};
  }
  if (length % sizeof(T) == 0) return KmemBuffer<T>::adopt(static_cast<T*>(value), length / sizeof(T));
  kmem_free(value, length);
  return {};
}

KmemBuffer<intrspec> interrupts_of(dev_info_t* dip) {
  const auto lines = entries_of<InterruptLine>(dip, "intr");
  auto specs = KmemBuffer<intrspec>::zeroed(lines.count());
  for (size_t i = 0; i < lines.count(); i++) {
    specs[i].intrspec_pri = lines[i].priority & PROCESSOR_LEVEL_BITS;
    specs[i].intrspec_vec = lines[i].vector;
  }
  return specs;
}

// A child is known by where its first registers are.
int name_child(dev_info_t* dip, char* address, size_t size) {
  const auto registers = entries_of<regspec>(dip, "reg");
  *address = '\0';
  if (registers) snprintf(address, size, "%x,%x", registers[0].regspec_bustype, registers[0].regspec_addr);
  return DEV_OK;
}

int count_into(void* result, size_t count) {
  *static_cast<int*>(result) = count;
  return DEV_OK;
}

}  // namespace

int impl_ddi_vexbus_initchild(dev_info_t* child) {
  char address[sizeof "ffffffff,ffffffff"];
  name_child(child, address, sizeof address);
  ddi_set_name_addr(child, address);
  // An entry of a configuration file that describes a node which exists only lends that node its properties.
  if (!ndi_dev_is_persistent_node(child) && ndi_merge_node(child, name_child) == DEV_OK) return DEV_FAILED;

  auto* data = kmem_new<BusChild>();
  *data = {entries_of<regspec>(child, "reg"), entries_of<BusRange>(child, "ranges"), interrupts_of(child)};
  ddi_set_parent_data(child, data);
  pm_init_child(child);
  return DEV_OK;
}

void impl_ddi_vexbus_removechild(dev_info_t* child) {
  pm_uninit_child(child);
  if (BusChild* data = bus_child(child)) {
    *data = {};
    kmem_delete(data);
  }
  ddi_set_parent_data(child, nullptr);
  ddi_set_name_addr(child, nullptr);
}

int impl_ddi_vexbus_ctlops(dev_info_t* dip, dev_info_t* rdip, ddi_ctl_enum_t op, void* arg, void* result) {
  const BusChild* child = bus_child(rdip);
  switch (op) {
    case DDI_CTLOPS_INITCHILD: return impl_ddi_vexbus_initchild(static_cast<dev_info_t*>(arg));
    case DDI_CTLOPS_UNINITCHILD: impl_ddi_vexbus_removechild(static_cast<dev_info_t*>(arg)); return DEV_OK;
    case DDI_CTLOPS_NREGS: return child != nullptr ? count_into(result, child->registers.count()) : DEV_FAILED;
    case DDI_CTLOPS_NINTRS: return child != nullptr ? count_into(result, child->interrupts.count()) : DEV_FAILED;
    case DDI_CTLOPS_SIDDEV: return ndi_dev_is_persistent_node(rdip) ? DEV_OK : DEV_FAILED;
    case DDI_CTLOPS_REGSIZE: {
      const regspec* registers = i_ddi_rnumber_to_regspec(rdip, *static_cast<uint32_t*>(arg));
      if (registers == nullptr) return DEV_FAILED;
      *static_cast<off_t*>(result) = registers->regspec_size;
      return DEV_OK;
    }
    case DDI_CTLOPS_REPORTDEV:
      cmn_err(Severity::plain, "?%s%d at %s\n", ddi_driver_name(rdip), ddi_get_instance(rdip), ddi_node_name(dip));
      return DEV_OK;
    default: return dip != ddi_root_node() ? ddi_ctlops(dip, rdip, op, arg, result) : DEV_FAILED;
  }
}

intrspec* impl_ddi_vexbus_intrspec(dev_info_t* child, uint32_t inumber) {
  const BusChild* data = bus_child(child);
  return data != nullptr && inumber < data->interrupts.count() ? &data->interrupts[inumber] : nullptr;
}

const regspec* i_ddi_rnumber_to_regspec(dev_info_t* dip, int rnumber) {
  const BusChild* data = bus_child(dip);
  return data != nullptr && static_cast<size_t>(rnumber) < data->registers.count() ? &data->registers[rnumber]
                                                                                   : nullptr;
}

// A bus without ranges shares the addresses of the one above it.
int i_ddi_apply_range(dev_info_t* dip, dev_info_t*, regspec* registers) {
  const BusChild* bus = bus_child(dip);
  if (bus == nullptr || !bus->ranges) return DEV_OK;
  for (const BusRange& range : bus->ranges) {
    const uint32_t offset = registers->regspec_addr - range.child_addr;
    if (registers->regspec_bustype != range.child_type || offset >= range.size) continue;
    if (registers->regspec_size > range.size - offset) continue;
    registers->regspec_bustype = range.parent_type;
    registers->regspec_addr = range.parent_addr + offset;
    return DEV_OK;
  }
  return MAP_OUT_OF_RANGE;
}

int i_ddi_bus_map(dev_info_t* dip, dev_info_t* rdip, ddi_map_req_t* request, off_t offset, off_t length,
                  caddr_t* addrp) {
  const regspec* asked = ddi_requested_registers(rdip, *request);
  if (asked == nullptr) return MAP_NO_SUCH_REGISTER;
  regspec registers = *asked;
  if (const int error = i_ddi_apply_range(dip, rdip, &registers)) return error;

  ddi_map_req_t translated = *request;
  translated.map_type = DDI_MT_REGSPEC;
  translated.map_obj.rp = &registers;
  return ddi_map(dip, &translated, offset, length, addrp);
}
