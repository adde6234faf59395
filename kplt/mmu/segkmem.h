// The driver of the kernel's segments that are never paged.
#pragma once

#include <vm/seg.h>

extern const seg_ops segkmem_ops;
