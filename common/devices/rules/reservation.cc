// Reservations: the rules that matched a minor node when its driver's attach created it, kept on the device's node
// until the detach. They are guarded by dacf_lock.
#include <os/lib/format.h>
#include <os/log/cmn_err.h>

#include <initializer_list>

#include "internal.h"

// Ties rules to the minor nodes of a device and runs them when it attaches and detaches.
// dacfc_match_create_minor looks for one rule per operation and puts a reservation on the device's
// list. dacfc_postattach and dacfc_predetach walk that list and hand the entries of their kind to
// dacf_op_invoke, which drops dacf_lock during the operation. Meanwhile the running_rule state
// stops dacfc_match_create_minor from adding entries and dacfc_forget_minor from deleting them.
struct dacf_rsrvlist {
  dacf_rule_t* rsrv_rule;
  ddi_minor_data* rsrv_ihdl;  // null once the minor node has gone
  int rsrv_result;
  dacf_rsrvlist* rsrv_next;
};
using dacf_rsrvlist_t = dacf_rsrvlist;

namespace {

auto reservations_of(const dev_info_t* dip) { return chain<&dacf_rsrvlist::rsrv_next>(dip->devi_dacf_tasks); }

template <typename Test>
void drop_reservations(dev_info_t* dip, Test unwanted) {
  // `link` addresses the pointer that leads to the current entry, so the head needs no special
  // case. After a removal it stays put, as it already leads to the next entry. dacf_rule_rele
  // requires dacf_lock here.
  for (dacf_rsrvlist_t** link = &dip->devi_dacf_tasks; *link != nullptr;) {
    if (unwanted(**link)) {
      dacf_rule_rele((*link)->rsrv_rule);
      kmem_delete(std::exchange(*link, (*link)->rsrv_next));
    } else {
      link = &(*link)->rsrv_next;
    }
  }
}

void dacf_rsrv_make(dev_info_t* dip, dacf_rule_t* rule, ddi_minor_data* minor) {
  dacf_rule_hold(rule);
  auto* reservation = kmem_new<dacf_rsrvlist_t>();
  *reservation = {rule, minor, 0, dip->devi_dacf_tasks};
  // New entries go in front, so if minor nodes a and b are created in that order, b's operation
  // runs first.
  dip->devi_dacf_tasks = reservation;
}

// Runs all of them, and returns the first failure.
int dacf_process_rsrvs(dev_info_t* dip, dacf_opid_t opid) {
  int failure = 0;
  for (dacf_rsrvlist_t& reservation : reservations_of(dip)) {
    if (reservation.rsrv_rule->r_opid != opid || reservation.rsrv_ihdl == nullptr) continue;
    reservation.rsrv_result = dacf_op_invoke(reservation.rsrv_rule, reservation.rsrv_ihdl, 0);
    // A failure does not end the walk: with results 0, -4 and -2 all three operations run, and -4
    // is returned.
    if (failure == 0) failure = reservation.rsrv_result;
  }
  return failure;
}

void report_failure(const char* format, const dev_info_t* dip) {
  if (has(dacfdebug, DacfDebug::failures)) cmn_err(Severity::warning, format, NodePath{dip}.text());
}

}  // namespace

void dacfc_match_create_minor(const char* name, const char* node_type, dev_info_t* dip, ddi_minor_data* minor,
                              MinorFlags flags) {
  if (has(flags, MinorFlags::clone) || !in_state(dip, DeviceState::attaching)) return;
  const NodePath path{dip};
  const NodePath driver_and_minor;
  snprintf(driver_and_minor.text(), DEVICE_PATH_MAX, "%s:%s", ddi_driver_name(dip), name);

  MutexGuard guard{dacf_lock};
  // Reached, for instance, when an operation creates a minor node on its own device. The list is
  // being walked then, so nothing may be added.
  if (in_state(dip, DeviceState::running_rule)) {
    cmn_err(Severity::warning, "!dacf detected deadlock, aborting matching procedure\n");
    return;
  }
  for (const dacf_opid_t opid : {DACF_OPID_POSTATTACH, DACF_OPID_PREDETACH}) {
    // The most specific rule wins.
    dacf_rule_t* rule = dacf_match(opid, DACF_DS_DEV_PATH, path.text());
    if (rule == nullptr) rule = dacf_match(opid, DACF_DS_DRV_MNAME, driver_and_minor.text());
    if (rule == nullptr) rule = dacf_match(opid, DACF_DS_MIN_NT, node_type);
    if (rule == nullptr) continue;
    dacf_rsrv_make(dip, rule, minor);
    if (has(dacfdebug, DacfDebug::trace)) {
      printf("dacf: made '%s' reservation for %s, %s, %s\n", dacf_opid_to_str(opid), name, node_type, path.text());
    }
  }
}

void dacfc_forget_minor(ddi_minor_data* minor) {
  dacf_store_info(minor, nullptr);
  MutexGuard guard{dacf_lock};
  for (dacf_rsrvlist_t& reservation : reservations_of(minor->dip)) {
    if (reservation.rsrv_ihdl == minor) reservation.rsrv_ihdl = nullptr;
  }
  // While an operation runs, the list is being walked: the records then stay until the detach.
  if (in_state(minor->dip, DeviceState::running_rule)) return;
  drop_reservations(minor->dip, [](const dacf_rsrvlist_t& reservation) { return reservation.rsrv_ihdl == nullptr; });
}

void dacf_clr_rsrvs(dev_info_t* dip, dacf_opid_t opid) {
  // Entries whose minor node has gone are dropped too. The caller must hold dacf_lock.
  drop_reservations(dip, [=](const dacf_rsrvlist_t& reservation) { return reservation.rsrv_rule->r_opid == opid; });
}

int dacfc_postattach(dev_info_t* dip) {
  const int failure = dacf_process_rsrvs(dip, DACF_OPID_POSTATTACH);
  if (failure == 0) return DEV_OK;
  if (has(dacfdebug, DacfDebug::failures)) cmn_err(Severity::warning, "op failed, err = %d\n", failure);
  report_failure("%s attached, but failed to auto-configure", dip);
  return DEV_FAILED;
}

// A failure vetoes the detach, so what the other operations undid is done again.
int dacfc_predetach(dev_info_t* dip) {
  if (dacf_process_rsrvs(dip, DACF_OPID_PREDETACH) == 0) return DEV_OK;
  report_failure("%s failed to auto-unconfigure, attempting to reconfigure...", dip);
  // The reconfiguration takes place while this argument is evaluated, so it happens even with
  // failure messages switched off. It covers all live post-attach reservations, including those of
  // minor nodes whose pre-detach operation failed.
  report_failure(dacfc_postattach(dip) == DEV_OK
                     ? "%s failed to auto-unconfigure, but was successfully re-autoconfigured."
                     : "%s failed to auto-unconfigure, and could not be re-autoconfigured.",
                 dip);
  return DEV_FAILED;
}
