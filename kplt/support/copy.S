// memcpy, memset, bzero, and the clearing of a whole page.
#include "copy.inc"

        .text
        .globl  memcpy, memset, bzero, zero_page
        .type   memcpy, #function
memcpy:
        mov     %o0, %g1
        copy_bytes 256, 0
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

        .type   bzero, #function
bzero:
        mov     %o0, %g1
        mov     %o1, %o2
        clr     %o4
        clr     %o5
        fill_bytes
        .size   bzero, . - bzero

// Clears the 4 KB page at %o0, which is aligned, in one straight run of doubleword stores: no pattern to build, no
// tail to finish and no loop to count, the last store in the return's delay slot. Every new page of a fault comes here.
        .type   zero_page, #function
zero_page:
        clr     %o4
        clr     %o5
        .set    at, 0
        .rept   511
        std     %o4, [%o0 + at]
        .set    at, at + 8
        .endr
        retl
         std    %o4, [%o0 + at]
        .size   zero_page, . - zero_page
