// Where the firmware enters the kernel: at its physical address, with the MMU on and the firmware's vector in %o0.
#include "kplt/trap/macros.inc"

#define IMAGE_ROOT_SLOT (0xf0 * 4)
#define IMAGE_ENTRY 0x9e                // 16 MB from physical 0: cached, for the kernel alone
#define BOOT_STACK_SIZE 32768
#define INTERRUPT_STACK_SIZE 16384

        .section .text.entry, "ax"
        entry   _start
        b,a     1f
        .word   0

// The loader looks for this mark at the start of a page, and stores the archive's address and size after it.
        .balign 4096
        .globl  loader_header
loader_header:
        .ascii  "HdrS"
        .skip   28

1:      mov     MMU_TABLE_POINTER, %g1  // add the image to the firmware's root table
        lda     [%g1] ASI_MMU_REGISTERS, %g1
        sll     %g1, 4, %g1
        lda     [%g1] ASI_PHYSICAL, %g1
        andn    %g1, 3, %g1
        sll     %g1, 4, %g1
        add     %g1, IMAGE_ROOT_SLOT, %g1
        mov     IMAGE_ENTRY, %g2
        sta     %g2, [%g1] ASI_PHYSICAL
        mov     MMU_FLUSH_ALL, %g1
        sta     %g0, [%g1] ASI_MMU_FLUSH
        set     2f, %g1
        jmp     %g1
         nop

2:      set     kernel_bss, %g1
        set     kernel_end, %g2
3:      clr     [%g1]
        add     %g1, 4, %g1
        cmp     %g1, %g2
        blu     3b
         nop

        set     boot_stack + BOOT_STACK_SIZE - FRAME, %sp
        call    leave_firmware
         nop

        clr     %o0
        set     t0, %o1
        mov     %sp, %o2
        set     boot_main, %o3
        b,a     take_over
        end     _start

// The other processors come here one at a time, to wait on their interrupt stacks until they are wanted.
        entry   secondary_start
        set     arriving_cpu, %o0
        ld      [%o0], %o0
        set     arriving_thread, %o1
        ld      [%o1], %o1
        add     %o0, 1, %o2
        sll     %o2, 14, %o2            // INTERRUPT_STACK_SIZE
        set     interrupt_stacks - FRAME, %g1
        add     %o2, %g1, %o2
        set     secondary_main, %o3
        end     secondary_start

// Puts processor %o0 on the kernel's own tables, and calls %o3(id) as thread %o1 on the stack at %o2.
take_over:
        mov     %o0, %g2
        mov     %o1, %g7
        mov     %o2, %g3
        mov     %o3, %g4
        mov     1, %g5
        set     PSR_KERNEL | PSR_PIL, %g6
        wr      %g6, %psr
        wr      %g0, 2, %wim
        set     trap_tables, %g1
        sll     %g2, 12, %o0
        add     %g1, %o0, %g1
        wr      %g1, %tbr

        set     context_table - 0xf0000000, %o0
        srl     %o0, 4, %o0
        mov     MMU_TABLE_POINTER, %g1
        sta     %o0, [%g1] ASI_MMU_REGISTERS
        mov     MMU_CONTEXT, %g1
        sta     %g0, [%g1] ASI_MMU_REGISTERS
        mov     MMU_FLUSH_ALL, %g1
        sta     %g0, [%g1] ASI_MMU_FLUSH

        mov     %g3, %sp
        clr     %fp
        wr      %g6, PSR_ET, %psr
        settle
        call    %g4
         mov    %g2, %o0

// In this order: just below a thread's stack, a stack pointer is taken for an overflow.
        .section .bss
        .balign 4096
        .globl  boot_stack, interrupt_stacks
        .skip   16384
boot_stack:
        .skip   BOOT_STACK_SIZE
interrupt_stacks:
        .skip   4 * INTERRUPT_STACK_SIZE
