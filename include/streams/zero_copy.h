// The counters of transfers that lend or exchange pages instead of copying them.
#pragma once

#include <kplt/kstat.h>

struct zero_copy_kstat {
  kstat_named_t zc_mapins{"mapins", KstatData::uint32};
  kstat_named_t zc_pageflips{"pageflips", KstatData::uint32};
  kstat_named_t zc_misses{"misses", KstatData::uint32};
  kstat_named_t zc_kmapcaches{"kmapcaches", KstatData::uint32};
  kstat_named_t zc_cowfaults{"cowfaults", KstatData::uint32};
  kstat_named_t zc_disabled{"disabled", KstatData::uint32};
  kstat_named_t zc_busyslots{"busyslots", KstatData::uint32};
};

extern "C" zero_copy_kstat* zckstat;  // null when they are not kept
