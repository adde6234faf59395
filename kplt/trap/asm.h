// What the assembly code knows of the processor and of the kernel's records. The offsets into threads and processors
// (T_..., CPU_...) are symbols that offsets.cc defines; it also checks the numbers here.
#pragma once

#define PSR_CWP 0x1f
#define PSR_ET 0x20  // traps are enabled
#define PSR_PS 0x40  // the trap came from the kernel
#define PSR_S 0x80
#define PSR_PIL 0xf00
#define PSR_PIL_AT 8
#define PSR_FPU 0x1000
#define PSR_ICC_AT 20
#define PSR_ICC_NZV 0xe00000  // the condition codes but the carry
#define PSR_KERNEL (PSR_S | PSR_PS | PSR_FPU)

#define ASI_MMU_FLUSH 0x03
#define ASI_MMU_REGISTERS 0x04
#define ASI_PHYSICAL 0x20
#define MMU_TABLE_POINTER 0x100
#define MMU_CONTEXT 0x200
#define MMU_FAULT_STATUS 0x300
#define MMU_FAULT_ADDRESS 0x400
#define MMU_FLUSH_ALL 0x400

#define TRAP_TEXT_FAULT 0x01
#define TRAP_WINDOW_OVERFLOW 0x05
#define TRAP_WINDOW_UNDERFLOW 0x06
#define TRAP_DATA_FAULT 0x09
#define TRAP_INTERRUPT 0x10  // plus the level
#define TRAP_SOFTWARE 0x80   // plus the number

// Processor 0's register for acknowledging soft interrupts, as kplt/boot/board.h has it. The others' follow by pages.
#define CLEAR_INTERRUPTS 0xfd400004

#define WINDOWS 8
#define FRAME 96
#define USER_LIMIT 0xc0000000
#define TAG_SHIFT 5

// The system-call table: the bits of a number that it has an entry for, an entry's size, and where its handler lies.
#define SYSCALL_NUMBER_BITS 8
#define SYSENT_SHIFT 4
#define SY_CALLC 12

// A trap frame is a plain frame and then `regs`. An LWP's lies at its `t_stk`, and its window buffer follows.
#define SAVED_ICC (FRAME + 0)
#define SAVED_MODE (FRAME + 4)
#define SAVED_G(n) (FRAME + 8 * (n) + 4)
#define SAVED_O(n) (FRAME + 8 * (n) + 68)
#define SAVED_PC (FRAME + 132)
#define SAVED_NPC (FRAME + 140)
#define SAVED_Y (FRAME + 148)
#define SAVED_PSR (FRAME + 152)
#define SAVED_TRAP (FRAME + 156)
#define TRAP_FRAME (FRAME + 160)
#define BUFFER_WINDOWS TRAP_FRAME
#define BUFFER_POINTERS (BUFFER_WINDOWS + 64 * WINDOWS)
#define BUFFER_COUNT (BUFFER_POINTERS + 4 * WINDOWS)
#define BUFFER_KERNEL_WIM (BUFFER_COUNT + 4)
