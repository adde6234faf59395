// A program of nothing but its first instruction: writes to its standard output its globals and outs, its own window,
// the windows below it, and where its text lies, as they were when it began. Then exits.
#include "probe.inc"

#define BLOCKS (2 + PROBED_WINDOWS)

        .text
        .globl  first_instruction
first_instruction:
        st      %g2, [%sp - 8]
        sethi   %hi(record), %g2
        or      %g2, %lo(record), %g2
        std     %o0, [%g2 + 32]
        std     %o2, [%g2 + 40]
        std     %o4, [%g2 + 48]
        std     %o6, [%g2 + 56]
        ld      [%sp - 8], %o0
        st      %g0, [%g2]
        st      %g1, [%g2 + 4]
        st      %o0, [%g2 + 8]
        st      %g3, [%g2 + 12]
        std     %g4, [%g2 + 16]
        std     %g6, [%g2 + 24]
        add     %g2, BLOCK, %g1
        store_block %g1, l, i
        add     %g1, BLOCK, %g1
        probe_windows
        set     first_instruction, %o0
        st      %o0, [%g1]
        set     last_instruction, %o0
        st      %o0, [%g1 + 4]

        mov     1, %o0
        set     record, %o1
        mov     BLOCKS * BLOCK + 8, %o2
        mov     CALL_WRITE, %g1
        ta      SOFT_TRAP_SYSCALL
        clr     %o0
        mov     CALL_EXIT, %g1
        ta      SOFT_TRAP_SYSCALL
last_instruction:
        ta      SOFT_TRAP_BREAKPOINT

        .section .bss
        .balign 8
record:
        .skip   BLOCKS * BLOCK + 8
