// Devices whose power can be managed, and what their driver was asked.
#pragma once

#include <devices/hotplug.h>
#include <devices/power/control.h>
#include <os/time/clock.h>
#include <tests/check.h>
#include <tests/fixtures/power/powered.h>

#include <initializer_list>

using Strings = std::initializer_list<const char*>;

constexpr Strings ON_OFF = {"NAME=power", "0=off", "1=on"};
constexpr Strings FOUR_SPEEDS = {"NAME=motor", "0=off", "1=slow", "2=brisk", "3=full"};

// Attached, and not managed.
dev_info_t* top_bus();

// Attached while its scope lasts. By then, it must have given back every hold on its parent.
class Device : Immovable {
 public:
  Device(dev_info_t* parent, const char* unit, Strings components, Strings switches = {});
  ~Device();

  operator dev_info_t*() const { return dip_; }
  dev_info_t* operator->() const { return dip_; }

  int attach() { return ndi_devi_online(dip_, ConfigFlags::attach_now); }
  int detach(ConfigFlags flags = ConfigFlags::none) { return ndi_devi_offline(dip_, flags); }
  int level(int component = 0) const { return pm_cur_power(&dip_->devi_pm_components[component]); }

 private:
  dev_info_t* dip_;
};

// The scan runs while one of these exists.
struct Scanning : Immovable {
  Scanning();
  ~Scanning();
};

// What the driver has noted since the last call.
const char* journal();

template <typename Condition>
bool eventually(Condition holds) {
  for (int ticks = 0; ticks < 20 * hz && !holds(); ticks++) delay(1);
  return holds();
}
