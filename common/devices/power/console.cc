// A frame buffer that is the console has to have power whenever the kernel writes to it.
//
// Messages come from any context and from the first moment, so pm_cfb_lock is a spin lock of the highest level that
// needs no initialising. It guards the variables here.
#include <devices/interrupt.h>
#include <kplt/absent/debugger.h>
#include <kplt/boot.h>
#include <kplt/power.h>
#include <modules/modctl.h>
#include <os/time/clock.h>

#include "private.h"

int pm_cfb_enabled = 1;
int pm_cfb_override;  // manage its power even under a kernel debugger

kmutex_t pm_cfb_lock = spin_mutex(MAX_LEVEL);
dev_info_t* cfb_dip;
uint32_t cfb_inuse;         // writers to the console
uint32_t pm_cfb_comps_off;  // its components that are known not to be at their normal power

namespace {

dev_info_t* cfb_dip_detaching;
ddi_softintr_t pm_soft_id;
clock_t pm_soft_pending;  // the tick of a trigger that has not been served; else 0

uint_t pm_cfb_softint(caddr_t) {
  if (read_once(pm_soft_pending) == 0) return INTERRUPT_UNCLAIMED;
  debug_enter(nullptr);
  pm_cfb_rele();
  MutexGuard guard{pm_cfb_lock};
  pm_soft_pending = 0;
  return INTERRUPT_CLAIMED;
}

void warn_of_debugger() {
  if (pm_cfb_override) {
    cmn_err(Severity::warning, "Kernel debugger present: see vizmon(1M) for interaction with power management.");
  } else {
    pm_cfb_enabled = 0;
    cmn_err(Severity::notice, "Kernel debugger present: disabling console power management.");
  }
}

// The firmware drives the frame buffer until its driver is attached, so all that leads to it has to stay on: it is
// recorded as if it had been attached once, and detached with its power on.
void protect_unattached_console(char* path) {
  PmFlags flags = PmFlags::no_involuntary | PmFlags::console;
  dev_info_t* attached = nullptr;
  int records = 0;
  while (attached == nullptr) {
    pm_record_invol_path(path, flags, max(records, 1), 0, false, NO_MAJOR);
    records++;
    flags = PmFlags::no_involuntary;
    attached = cut_last_component(path) ? attached_node(path) : ddi_root_node();
  }
  adjust_involuntary_counts(attached, records, 0);
}

void find_console(const char* firmware_path) {
  const NodePath path;
  copy_string(path.text(), firmware_path, DEVICE_PATH_MAX);
  if (char* options = strrchr(path.text(), ':')) *options = '\0';

  dev_info_t* dip = attached_node(path.text());
  if (dip == nullptr) return protect_unattached_console(path.text());
  change_flags(dip, PmFlags::no_involuntary | PmFlags::console);
  set_console_node(dip);
}

}  // namespace

void pm_cfb_setup() {
  if (prom_framebuffer_path == nullptr) return;
  if (has(boothowto, BootFlags::debugger)) warn_of_debugger();
  find_console(prom_framebuffer_path);
  if (ddi_add_softintr(ddi_root_node(), SoftPreference::high, &pm_soft_id, nullptr, nullptr, pm_cfb_softint, nullptr) !=
      DEV_OK) {
    panic("pm: unable to register soft intr.");
  }
  prom_before_output = pm_cfb_check_and_powerup;
  prom_after_output = pm_cfb_rele;
}

bool pm_is_cfb(const dev_info_t* dip) { return dip == read_once(cfb_dip); }

void set_console_node(dev_info_t* dip) {
  {
    MutexGuard guard{pm_cfb_lock};
    cfb_dip = dip;
  }
  recount_console(dip);
}

void recount_console(const dev_info_t* dip, const pm_component_t* leaving) {
  if (!pm_is_cfb(dip)) return;
  uint32_t off = 0;
  for (const pm_component_t& component : components_of(dip)) {
    const int level = pm_cur_power(&component);
    off += &component == leaving || (level != POWER_UNKNOWN && level != component.pmc_norm_pwr);
  }
  MutexGuard guard{pm_cfb_lock};
  pm_cfb_comps_off = off;
}

void console_detaching() {
  MutexGuard guard{pm_cfb_lock};
  while (cfb_inuse != 0) {
    Unlocked unlocked{pm_cfb_lock};
    delay(1);
  }
  cfb_dip_detaching = std::exchange(cfb_dip, nullptr);
}

void console_detach_ended(bool detached) {
  dev_info_t* dip = std::exchange(cfb_dip_detaching, nullptr);
  if (!detached && dip != nullptr) set_console_node(dip);
}

bool pm_cfb_check_and_hold() {
  MutexGuard guard{pm_cfb_lock};
  cfb_inuse++;
  return modrootloaded && cfb_dip != nullptr && pm_cfb_comps_off != 0;
}

void pm_cfb_rele() {
  MutexGuard guard{pm_cfb_lock};
  cfb_inuse--;
}

// The caller's hold keeps the node from being detached.
void pm_cfb_powerup() {
  dev_info_t* dip = read_once(cfb_dip);
  if (dip == nullptr) return;
  const ScanListGuard list;
  pm_all_to_normal(dip, PM_CANBLOCK_BYPASS, false);
}

void pm_cfb_check_and_powerup() {
  if (pm_cfb_check_and_hold()) pm_cfb_powerup();
}

void pm_cfb_trigger() {
  if (read_once(cfb_dip) == nullptr) return;
  MutexGuard guard{pm_cfb_lock};
  if (pm_soft_pending != 0 && ticks_since(pm_soft_pending) <= 0) panic("pm_cfb_trigger: lbolt not advancing");
  pm_soft_pending = lbolt;
  guard.unlock();
  ddi_trigger_softintr(pm_soft_id);
}
