// What a module's three entry points call: each walks the module's linkage records and uses their operations.
#include <modules/linkage.h>

#include <span>

#include "framework.h"

namespace {

// The two members that every kind of record begins with.
using AnyRecord = modlmisc;

const AnyRecord& as_record(const void* record) { return *static_cast<const AnyRecord*>(record); }
const mod_ops& ops_of(const void* record) { return *as_record(record).misc_modops; }

std::span<void*> records_of(modlinkage* linkage) {
  // The list ends at the first null or at the end of the array, whichever comes first, so a full
  // array needs no null.
  size_t count = 0;
  while (count < count_of(linkage->ml_linkage) && linkage->ml_linkage[count] != nullptr) count++;
  return {linkage->ml_linkage, count};
}

void reinstall(std::span<void*> removed, modlinkage* linkage) {
  for (void* record : removed) {
    if (ops_of(record).modm_install(record, linkage) == 0) continue;
    cmn_err(Severity::warning, "Could not reinstall %s\nReboot to correct the problem",
            as_record(record).misc_linkinfo);
    return;
  }
}

}  // namespace

int mod_install(modlinkage* linkage) {
  if (linkage->ml_rev != MODREV_1) {
    printf("mod_install:  modlinkage structure is not MODREV_1\n");
    return EINVAL;
  }
  const std::span<void*> records = records_of(linkage);
  // A module without records cannot be installed, though mod_remove accepts one.
  if (records.empty()) return -1;
  for (size_t i = 0; i < records.size(); i++) {
    if (const int error = ops_of(records[i]).modm_install(records[i], linkage)) {
      // If the third record fails, the first two are removed again in the order they were
      // installed. The results of those removals are ignored, and the caller gets the third
      // record's error.
      for (void* installed : records.first(i)) ops_of(installed).modm_remove(installed, linkage);
      return error;
    }
  }
  return 0;
}

int mod_remove(modlinkage* linkage) {
  const std::span<void*> records = records_of(linkage);
  for (size_t i = 0; i < records.size(); i++) {
    if (const int error = ops_of(records[i]).modm_remove(records[i], linkage)) {
      // The records before the one that refused are already removed, so they are installed again
      // to leave the module as it was.
      reinstall(records.first(i), linkage);
      return error;
    }
  }
  return 0;
}

// Returns 1 for success and 0 for failure, the reverse of its neighbours; mod_getinfo counts on
// that when a module's _info passes the result on.
int mod_info(modlinkage* linkage, modinfo* info) {
  info->mi_rev = linkage->ml_rev;
  if (info->mi_info == ModInfoRequest::linkage) info->mi_base = linkage;

  const std::span<void*> records = records_of(linkage);
  for (size_t i = 0; i < MODINFO_LINKAGES; i++) {
    modspecific_info& slot = info->mi_msinfo[i];
    // Slots without a record get an empty text. Records beyond MODINFO_LINKAGES are not reported.
    slot.msi_linkinfo[0] = '\0';
    if (i >= records.size()) continue;
    strncpy(slot.msi_linkinfo, as_record(records[i]).misc_linkinfo, sizeof slot.msi_linkinfo);
    if (ops_of(records[i]).modm_info(records[i], linkage, &slot.msi_p0) != 0) return 0;
  }
  return 1;
}
