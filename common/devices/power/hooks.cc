// Power management's part in probing, attaching and detaching a node. The hooks run in the thread that does that, which
// has the node to itself.
//
// A parent is brought up before its child is probed, and stays up until the child's attach has ended; from then on the
// child's own levels, or its being unmanaged, decide.
#include "private.h"

namespace {

void set_probe_hold(dev_info_t* dip, bool held) {
  MutexGuard guard{dip->devi_pm_lock};
  hold_parent(dip, PmFlags::probe_holds_parent, held);
}

void keep_parent_up(dev_info_t* dip) {
  dev_info_t* parent = dip->devi_parent;
  if (parent == nullptr || has_flag(dip, PmFlags::probe_holds_parent)) return;
  set_probe_hold(dip, true);
  // The parent may still be in its own attach.
  if (!has_flag(parent, PmFlags::has_components | PmFlags::no_components)) pm_start(parent);
  if (!is_managed(parent)) return;
  const ScanListGuard list;
  pm_all_to_normal(parent, PM_CANBLOCK_BLOCK, false);
}

// After a checkpoint, a device may be at any level.
void pm_forget_power_level(dev_info_t* dip) {
  if (is_old_style(dip) || !has_component(dip, 0)) return;
  const ScanListGuard list;
  const PowerLockGuard power{dip};
  if (dip->devi_pm_components[0].pmc_cur_pwr == 0) {
    MutexGuard guard{dip->devi_pm_lock};
    dip->devi_pm_volpmd = 0;
  }
  for (int component = 0; has_component(dip, component); component++) {
    e_pm_set_cur_pwr(dip, &dip->devi_pm_components[component], POWER_UNKNOWN);
    recount_component(dip, component);
  }
  recount_console(dip);
}

void pause_scanning(dev_info_t* dip) {
  const ScanListGuard list{RwMode::writer};
  if (!in_state(dip, PmState::automatic)) return;
  PmState& state = dip->devi_pm_info->pmi_dev_pm_state;
  state = (state & ~PmState::automatic) | PmState::detaching;
  if (!is_old_style(dip)) return;
  state |= PmState::was_automatic;
  count_old_style_device(-1);
}

void pm_detaching(dev_info_t* dip) {
  const bool console = pm_is_cfb(dip);
  if (is_managed(dip)) {
    pause_scanning(dip);
    // An old-style driver cannot detach while it is suspended, and the firmware will need the frame buffer.
    const ScanListGuard list;
    if (is_old_style(dip) || console) pm_all_to_normal(dip, PM_CANBLOCK_BYPASS, false);
  }
  if (console) console_detaching();
}

// Returns the state that it was in.
PmState resume_scanning(dev_info_t* dip) {
  const ScanListGuard list{RwMode::writer};
  PmState& state = dip->devi_pm_info->pmi_dev_pm_state;
  const PmState before = state;
  state &= ~(PmState::detaching | PmState::was_automatic | PmState::restore);
  if (has(before, PmState::detaching)) state |= PmState::automatic;
  if (has(before, PmState::was_automatic)) count_old_style_device(+1);
  return before;
}

void pm_detach_failed(dev_info_t* dip) {
  if (!is_managed(dip)) return;
  const PmState before = resume_scanning(dip);
  if (has(before, PmState::detaching)) pm_rescan();
  const ScanListGuard list;
  if (has(before, PmState::restore) && !pm_all_at_normal(dip)) pm_all_to_normal(dip, PM_CANBLOCK_FAIL, true);
}

void forget_detached(dev_info_t* dip) {
  if (has_flag(dip, PmFlags::no_involuntary | PmFlags::console) || dip->devi_pm_noinvolpm != 0) pm_record_invol(dip);
  change_flags(dip, PmFlags::none, PmFlags::no_involuntary | PmFlags::record_consulted);
  pm_stop(dip);
}

}  // namespace

void pm_pre_probe(dev_info_t* dip, pm_ppm_cookie_t* cookie) {
  keep_parent_up(dip);
  pm_ppm_claim(dip);
  *cookie = {.ppc_dip = dip, .ppc_pdip = dip->devi_parent, .ppc_ppm = dip->devi_pm_ppm};
  tell_manager(cookie->ppc_ppm, dip, PMR_PPM_PRE_PROBE);
}

void pm_post_probe(pm_ppm_cookie_t* cookie, int result, bool failed) {
  tell_manager(cookie->ppc_ppm, cookie->ppc_dip, PMR_PPM_POST_PROBE, result);
  if (failed) pm_abandon_probe(cookie->ppc_dip);
}

void pm_abandon_probe(dev_info_t* dip) { set_probe_hold(dip, false); }

void pm_pre_attach(dev_info_t* dip, pm_ppm_cookie_t* cookie, ddi_attach_cmd_t command) {
  *cookie = {.ppc_dip = dip, .ppc_pdip = dip->devi_parent, .ppc_ppm = dip->devi_pm_ppm, .ppc_cmd = raw(command)};
  switch (command) {
    case DDI_ATTACH:
      keep_parent_up(dip);  // for a node that is attached again without a probe
      tell_manager(cookie->ppc_ppm, dip, PMR_PPM_PRE_ATTACH);
      return;
    case DDI_RESUME:
      pm_forget_power_level(dip);
      tell_manager(cookie->ppc_ppm, dip, PMR_PPM_PRE_RESUME, raw(command));
      return;
    case DDI_PM_RESUME: return;
  }
  panic("pm_pre_attach");
}

void pm_post_attach(pm_ppm_cookie_t* cookie, int result) {
  if (cookie->ppc_cmd != raw(DDI_ATTACH)) return;
  dev_info_t* dip = cookie->ppc_dip;
  if (result != DEV_OK) {
    pm_stop(dip);
  } else if (!is_managed(dip)) {
    pm_start(dip);
  }
  tell_manager(cookie->ppc_ppm, dip, PMR_PPM_POST_ATTACH, result);
  set_probe_hold(dip, false);
}

void pm_pre_detach(dev_info_t* dip, ddi_detach_cmd_t command, pm_ppm_cookie_t* cookie) {
  *cookie = {.ppc_dip = dip, .ppc_cmd = raw(command)};
  if (command != DDI_DETACH) return;
  pm_detaching(dip);
  cookie->ppc_ppm = dip->devi_pm_ppm;
  tell_manager(cookie->ppc_ppm, dip, PMR_PPM_PRE_DETACH);
}

void pm_post_detach(pm_ppm_cookie_t* cookie, int result) {
  if (cookie->ppc_cmd != raw(DDI_DETACH)) return;
  dev_info_t* dip = cookie->ppc_dip;
  tell_manager(cookie->ppc_ppm, dip, PMR_PPM_POST_DETACH, result);
  if (has_flag(dip, PmFlags::console)) console_detach_ended(result == DEV_OK);
  if (result == DEV_OK) {
    forget_detached(dip);
  } else {
    pm_detach_failed(dip);
  }
}

int pm_init_child(dev_info_t* dip) {
  pm_ppm_claim(dip);
  return tell_manager(dip->devi_pm_ppm, dip, PMR_PPM_INIT_CHILD);
}

int pm_uninit_child(dev_info_t* dip) {
  pm_ppm_claim(dip);
  return tell_manager(dip->devi_pm_ppm, dip, PMR_PPM_UNINIT_CHILD);
}
