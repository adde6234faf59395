// The events after which the windows below the current one are probed. Each begins by putting every window but the
// current one on the stack, and is a leaf until the probe.
#include "probe.inc"

.macro  entry name
        .globl  \name
        .type   \name, #function
\name:
.endm

        .text
// uint64_t probe_after_call(uint32_t a0, uint32_t a1, uint32_t a2, int number, uint32_t* record): the record
// begins with %g1 as the call left it. Returns %o0 and %o1.
        entry   probe_after_call
        ta      SOFT_TRAP_FLUSH_WINDOWS
        mov     %o3, %g1
        ta      SOFT_TRAP_SYSCALL
        st      %g1, [%o4]
        add     %o4, 8, %g1
        probe_windows
        retl
         nop

// void probe_after_store(char* address, uint32_t* record): a store that faults on a page not yet there.
        entry   probe_after_store
        ta      SOFT_TRAP_FLUSH_WINDOWS
        stb     %g0, [%o0]
        mov     %o1, %g1
        probe_windows
        retl
         nop

// void probe_after_flush(uint32_t* record)
        entry   probe_after_flush
        ta      SOFT_TRAP_FLUSH_WINDOWS
        mov     %o0, %g1
        probe_windows
        retl
         nop

// void probe_after_spin(uint32_t rounds, uint32_t* record): marks the windows below, then spins without a trap of
// its own, so that only an interrupt can change them.
        entry   probe_after_spin
        ta      SOFT_TRAP_FLUSH_WINDOWS
        mov     %o1, %g1
        mark_windows PROBED_WINDOWS
        .rept   PROBED_WINDOWS
        restore
        .endr
1:      subcc   %o0, 1, %o0
        bnz     1b
         nop
        probe_windows
        retl
         nop

// void probe_after_underflow(uint32_t* record): a return into a window that is on the stack, with every window of
// the processor in use, so that the trap's own window is one that the program used and will use again.
        entry   probe_after_underflow
        ta      SOFT_TRAP_FLUSH_WINDOWS
        mov     %o0, %g1
        save    %sp, -96, %sp
        ta      SOFT_TRAP_FLUSH_WINDOWS
        mark_windows PROBED_WINDOWS
        .rept   PROBED_WINDOWS + 1
        restore
        .endr
        probe_windows
        retl
         nop

// void probe_after_overflow(uint32_t* record): a save that must put the oldest window on the stack; only the new
// window's locals are the kernel's to fill, as its outs are the ins of the window that went.
        entry   probe_after_overflow
        ta      SOFT_TRAP_FLUSH_WINDOWS
        mov     %o0, %g1
        mark_windows PROBED_WINDOWS
        save    %sp, -96, %sp
        std     %l0, [%g1]
        std     %l2, [%g1 + 8]
        std     %l4, [%g1 + 16]
        std     %l6, [%g1 + 24]
        .rept   PROBED_WINDOWS + 1
        restore
        .endr
        retl
         nop

// A signal handler, entered straight from the kernel: records its own window and those below at `handler_record`,
// and returns to the context it was given.
        entry   probe_in_handler
        sethi   %hi(handler_record), %g1
        or      %g1, %lo(handler_record), %g1
        store_block %g1, l, i
        add     %g1, BLOCK, %g1
        probe_windows
        mov     %o2, %o1
        mov     1, %o0                  // set the context
        mov     CALL_GETSETCONTEXT, %g1
        ta      SOFT_TRAP_SYSCALL
        ta      SOFT_TRAP_BREAKPOINT

// A new LWP's first instruction, with its record at %o0: its own window, then those below.
        entry   probe_in_lwp
        store_block %o0, l, i
        add     %o0, BLOCK, %g1
        probe_windows
        mov     CALL_LWP_EXIT, %g1
        ta      SOFT_TRAP_SYSCALL
        ta      SOFT_TRAP_BREAKPOINT
