// The common part of every stub (<kplt/stubs.h>), entered with the stub's mod_stub_info in %g1 and the caller's
// arguments untouched.

#define FUNCTION 0        // mod_stub_info::mods_func_adr
#define ERROR_FUNCTION 12 // mod_stub_info::mods_errfcn
#define STACK_ARGUMENTS 92
#define FRAME 120         // with room for six of them

        .text
        .align  4
        .global stub_call
        .type   stub_call, #function
stub_call:
        save    %sp, -FRAME, %sp
        mov     %g1, %l0
        call    mod_hold_stub
         mov    %l0, %o0
        orcc    %o0, 0, %l1             // 0: the module is held
        ld      [%l0 + ERROR_FUNCTION], %l2
        bz,a    1f
         ld     [%l0 + FUNCTION], %l2
1:
        .irp    word, 0, 4, 8, 12, 16, 20
        ld      [%fp + STACK_ARGUMENTS + \word], %l3
        st      %l3, [%sp + STACK_ARGUMENTS + \word]
        .endr
        mov     %i0, %o0
        mov     %i1, %o1
        mov     %i2, %o2
        mov     %i3, %o3
        mov     %i4, %o4
        call    %l2
         mov    %i5, %o5

        mov     %o0, %i0
        tst     %l1
        bnz     2f
         mov    %o1, %i1
        call    mod_release_stub
         mov    %l0, %o0
2:      ret
         restore
        .size   stub_call, . - stub_call
