// memcpy and memset.
#include "copy.inc"

        .text
        .globl  memcpy, memset
        .type   memcpy, #function
memcpy:
        mov     %o0, %g1
        copy_bytes
        .size   memcpy, . - memcpy

        .type   memset, #function
memset:
        mov     %o0, %g1
        and     %o1, 0xff, %o1
        set     0x01010101, %o4
        umul    %o1, %o4, %o4
        mov     %o4, %o5
        fill_bytes
        .size   memset, . - memset
