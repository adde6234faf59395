// Non-faulting segments: one page of zeros where a speculative load found nothing. Any real mapping displaces them.
#pragma once

#include <vm/seg.h>

extern "C" {

extern const seg_ops segnf_ops;

void segnf_init();
// For as_map(); takes no argument.
int segnf_create(seg* segment, void* unused);
// Removes one to make room. The address space is locked as writer.
void segnf_displace(seg* segment);

}  // extern "C"
