// The accesses that may fault. Each is a leaf that returns 0; after a fault that cannot be resolved, the trap handler
// makes it return an error number instead.
#include "kplt/support/copy.inc"
#include "kplt/trap/macros.inc"

        .text
        .globl  guarded_start, guarded_end
guarded_start:

        entry   guarded_copy                    // (to, from, size)
        clr     %g1
        copy_bytes
        end     guarded_copy

        entry   guarded_zero                    // (to, size)
        clr     %g1
        mov     %o1, %o2
        clr     %o4
        clr     %o5
        fill_bytes
        end     guarded_zero

// (to, from, size, copied): stops after a terminator. Keeps *copied up to date only at the end.
        entry   guarded_copy_string
        tst     %o2
        bz      2f
         clr    %o5
1:      ldub    [%o1 + %o5], %o4
        stb     %o4, [%o0 + %o5]
        tst     %o4
        bz      2f
         inc    %o5
        cmp     %o5, %o2
        bne,a   1b + 4
         ldub   [%o1 + %o5], %o4
2:      st      %o5, [%o3]
        retl
         clr    %o0
        end     guarded_copy_string

// (to, from): one access each way.
.macro  guarded_move bits, load, store
        entry   guarded_move\bits
        \load   [%o1], %o2
        \store  %o2, [%o0]
        retl
         clr    %o0
        end     guarded_move\bits
.endm

        guarded_move 8, ldub, stb
        guarded_move 16, lduh, sth
        guarded_move 32, ld, st
        guarded_move 64, ldd, std
        guarded_move _lock, ldstub, stb

guarded_end:
