// Where a program begins, and how it enters the kernel.
#include <abi/trap.h>

#define ERESTART 91

        .text
        .globl  _start
_start:
        clr     %fp
        ld      [%sp + 64], %o0         // argc
        add     %sp, 68, %o1            // argv
        call    start_program
         sub    %sp, 32, %sp            // the kernel left room for a window, not for a whole frame

// uint64_t enter_kernel(int number, const uint32_t words[8])
        .globl  enter_kernel
enter_kernel:
        save    %sp, -104, %sp
        ld      [%i1 + 24], %o0
        st      %o0, [%sp + 92]
        ld      [%i1 + 28], %o0
        st      %o0, [%sp + 96]
1:      ld      [%i1], %o0
        ld      [%i1 + 4], %o1
        ld      [%i1 + 8], %o2
        ld      [%i1 + 12], %o3
        ld      [%i1 + 16], %o4
        ld      [%i1 + 20], %o5
        mov     %i0, %g1
        ta      SOFT_TRAP_SYSCALL
        bcc     2f
         cmp    %o0, ERESTART
        be      1b
         neg    %o0
2:      mov     %o1, %i1
        ret
         restore %o0, 0, %o0

// int vfork(): a leaf that keeps nothing on the stack, which the child borrows.
        .globl  vfork
vfork:
        mov     119, %g1
        ta      SOFT_TRAP_SYSCALL
        bcs,a   1f
         neg    %o0
        tst     %o1
        bnz,a   1f
         clr    %o0
1:      retl
         nop
