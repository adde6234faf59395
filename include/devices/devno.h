// Device numbers: 14 bits of major (the driver) above 18 bits of minor (the driver's own business).
#pragma once

#include <os/types.h>

using o_dev_t = int16_t;  // the old form: 7 bits of major above 8 bits of minor

constexpr int MINOR_BITS = 18;
constexpr major_t MAX_MAJOR = 0x3fff;
constexpr minor_t MAX_MINOR = 0x3ffff;
constexpr major_t NO_MAJOR = static_cast<major_t>(-1);
constexpr dev_t ANY_DEVICE = static_cast<dev_t>(-2);  // in property searches; NODEV is "no device"

extern "C" {

constexpr major_t getmajor(dev_t dev) { return (dev >> MINOR_BITS) & MAX_MAJOR; }
constexpr minor_t getminor(dev_t dev) { return dev & MAX_MINOR; }
constexpr dev_t makedevice(major_t major, minor_t minor) { return (major << MINOR_BITS) | (minor & MAX_MINOR); }

// External and internal numbers are the same; the conversions only check ranges, and give NO_MAJOR outside them.
constexpr major_t getemajor(dev_t dev) { return getmajor(dev); }
constexpr minor_t geteminor(dev_t dev) { return getminor(dev); }
major_t etoimajor(major_t external);
major_t itoemajor(major_t internal, int last_external);

o_dev_t cmpdev(dev_t dev);  // -1 when the number does not fit
dev_t expdev(o_dev_t dev);

// The minor number that the driver knows `dev` by, or -1.
minor_t ddi_getiminor(dev_t dev);

}  // extern "C"
