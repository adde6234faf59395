// Mappings of device memory.
#pragma once

#include <vm/seg.h>

extern "C" {

extern const seg_ops segdev_ops;
}
