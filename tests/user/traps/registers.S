// A system call, or a store that may fault, made with a distinct value in every register that a program may set, and what those registers hold
// when it is back. The record has a context's layout (abi/context.h): the condition codes where a status word keeps
// them, the program counters left zero, and then the stack pointer that the call was made with.
#include <abi/trap.h>

#define MARK_GLOBAL 0x6b000000
#define MARK_OUT 0x6f000000
#define MARK_Y 0x79797979

#define RECORD_PSR 0
#define RECORD_Y 12
#define RECORD_G(n) (16 + 4 * ((n) - 1))
#define RECORD_O(n) (44 + 4 * (n))
#define RECORD_SP_BEFORE 76
#define CODES_AT 20

// The condition codes, where a status word keeps them, into `to`.
.macro  codes to
        clr     \to
        bneg,a  1f
         or     \to, 8, \to
1:      be,a    1f
         or     \to, 4, \to
1:      bvs,a   1f
         or     \to, 2, \to
1:      bcs,a   1f
         or     \to, 1, \to
1:      sll     \to, CODES_AT, \to
.endm

// uint32_t NAME(int number, uint32_t first, uint32_t second, uint32_t* record, uint32_t twice): %g1 is the
// number, %o0 and %o1 the arguments; the other globals and outs, and %y, hold marks, and the condition codes are
// those of `twice` added to itself. Returns %o0.
.macro  marked name, trapping
        .globl  \name
        .type   \name, #function
\name:
        save    %sp, -96, %sp
        .irp    n, 2, 3, 4, 5, 6, 7
        mov     %g\n, %l\n
        set     MARK_GLOBAL + \n, %g\n
        .endr
        set     MARK_Y, %l0
        wr      %l0, %y
        mov     %i0, %g1
        mov     %i1, %o0
        mov     %i2, %o1
        .irp    n, 2, 3, 4, 5, 7
        set     MARK_OUT + \n, %o\n
        .endr
        mov     %i3, %l0
        st      %sp, [%l0 + RECORD_SP_BEFORE]
        addcc   %i4, %i4, %g0
        \trapping
        .irp    n, 1, 2, 3, 4, 5, 6, 7
        st      %g\n, [%l0 + RECORD_G(\n)]
        .endr
        .irp    n, 0, 1, 2, 3, 4, 5, 6, 7
        st      %o\n, [%l0 + RECORD_O(\n)]
        .endr
        codes   %l1
        st      %l1, [%l0 + RECORD_PSR]
        rd      %y, %l1
        st      %l1, [%l0 + RECORD_Y]
        mov     %o0, %i0
        .irp    n, 2, 3, 4, 5, 6, 7
        mov     %l\n, %g\n
        .endr
        ret
         restore
        .size   \name, . - \name
.endm

        .text
.macro  system_call
        ta      SOFT_TRAP_SYSCALL
.endm
        marked  marked_call, system_call

// The same around a store of a byte at `first`, which may fault: from where the program's windows are, or with only its
// current window in the processor, so that the fault leaves with its windows all where they were.
.macro  store_at_first
        stb     %g0, [%o0]
.endm
        marked  marked_store, store_at_first

.macro  flush_and_store_at_first
        ta      SOFT_TRAP_FLUSH_WINDOWS
        stb     %g0, [%o0]
.endm
        marked  marked_flushed_store, flush_and_store_at_first

// uint32_t codes_in_new_window(int number, uint32_t twice): makes the call `number`, after which every window below
// this one is invalid, sets the condition codes to those of `twice` added to itself, and saves into the window below,
// which the kernel hands out on the save's window trap. Returns the condition codes as that window finds them.
        .globl  codes_in_new_window
        .type   codes_in_new_window, #function
codes_in_new_window:
        save    %sp, -96, %sp
        mov     %i0, %g1
        ta      SOFT_TRAP_SYSCALL
        addcc   %i1, %i1, %g0
        save    %sp, -96, %sp
        codes   %i0
        restore
        ret
         restore %o0, %g0, %o0
        .size   codes_in_new_window, . - codes_in_new_window
