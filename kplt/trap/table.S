// The trap tables, and the way into and out of the kernel.
//
// A trap arrives in a new register window with traps off, the pc in %l1 and the next pc in %l2. The table adds the
// status word in %l0 and the type in %l3. A thread keeps its window numbers across a context switch, so %l0 is still
// right on the way out, but for the interrupt mask: that is the processor's, and comes from `t_hardware_pil`.
#include <abi/trap.h>

#include "kplt/trap/macros.inc"

.macro  vector type
        rd      %psr, %l0
        .if     \type == TRAP_INTERRUPT + 15
        b       unmaskable_interrupt
        .elseif \type == TRAP_WINDOW_OVERFLOW
        sethi   %hi(overflow_ways), %l6
        b       window_overflow         // which takes the type only on the user's way
         and    %l0, PSR_PS, %l7
        .elseif \type == TRAP_WINDOW_UNDERFLOW
        sethi   %hi(underflow_ways), %l5
        b       window_underflow        // which takes the type only on the user's way
         and    %l0, PSR_PS, %l4
        .elseif \type == TRAP_SOFTWARE + SOFT_TRAP_SYSCALL
        b       system_call_trap
         btst   PSR_PS, %l0             // system_call_trap gives the type only to a call from the kernel
        .elseif \type == TRAP_TEXT_FAULT || \type == TRAP_DATA_FAULT
        mov     \type, %l3
        b       fault_trap
         btst   PSR_PS, %l0
        .else
        b       trap_entry
        .endif
        .if     \type - (TRAP_SOFTWARE + SOFT_TRAP_SYSCALL) && \type - TRAP_TEXT_FAULT && \type - TRAP_DATA_FAULT && \
                \type - TRAP_WINDOW_OVERFLOW && \type - TRAP_WINDOW_UNDERFLOW
         mov    \type, %l3
        .endif
        .if     \type - TRAP_TEXT_FAULT && \type - TRAP_DATA_FAULT && \type - TRAP_WINDOW_OVERFLOW && \
                \type - TRAP_WINDOW_UNDERFLOW
        nop
        .endif
.endm

// One table for each processor. The slot for reset, which never comes this way, holds the processor's record.
        .text
        .balign 4096
        entry   trap_tables
        .rept   4
        .word   0, 0, 0, 0
        .set    type, 1
        .rept   255
        vector  type
        .set    type, type + 1
        .endr
        .endr
        .if     . - trap_tables - 4 * 4096
        .error  "a trap vector is not four instructions long"
        .endif
        end     trap_tables

// Fills the trap frame at %l6.
.macro  save_registers
        .irp    n, 1, 2, 3, 4, 5, 6, 7
        st      %g\n, [%l6 + SAVED_G(\n)]
        .endr
        .irp    n, 0, 1, 2, 3, 4, 5, 6, 7
        st      %i\n, [%l6 + SAVED_O(\n)]
        .endr
        st      %l1, [%l6 + SAVED_PC]
        st      %l2, [%l6 + SAVED_NPC]
        rd      %y, %l7
        st      %l7, [%l6 + SAVED_Y]
        st      %l0, [%l6 + SAVED_PSR]
        mov     1, %g5
.endm

// Puts back %y and the globals from the trap frame at %l6, which the kernel's own code uses; %y from `y` if that names
// the register that has kept it.
.macro  restore_globals y
        .ifb    \y
        ld      [%l6 + SAVED_Y], %g1
        wr      %g1, %y
        .else
        wr      \y, %y
        .endif
        .irp    n, 1, 2, 3, 4, 5, 6, 7
        ld      [%l6 + SAVED_G(\n)], %g\n
        .endr
.endm

// Leaves through the trap frame at %l6, for %l1 and %l2. The status word has been written.
.macro  restore_registers
        restore_globals
        .irp    n, 0, 1, 2, 3, 4, 5, 6, 7
        ld      [%l6 + SAVED_O(\n)], %i\n
        .endr
        jmp     %l1
         rett   %l2
.endm

// Turns traps back on, on the way out, with the kernel's status word and the mask that the thread has the processor
// keep. Uses %g1 and %g2.
.macro  traps_back_on
        ldub    [%g7 + T_HARDWARE_PIL], %g1
        sll     %g1, PSR_PIL_AT, %g1
        and     %l0, PSR_CWP, %g2
        or      %g1, %g2, %g1
        set     PSR_KERNEL | PSR_ET, %g2
        wr      %g1, %g2, %psr
        settle
.endm

// The status word that a program gets back: its own unit enable and condition codes, this window, and the mask that
// the thread has the processor keep, which is left in `level` as well. Uses %g1. With `apart`, the word is left
// without the mask, which stays in %g1 in its place for leave_unless_wanted's write to add.
.macro  user_status_word to, level=%g1, apart
        ld      [%l6 + SAVED_PSR], %g1
        sethi   %hi(PSR_FPU), \to
        and     %g1, \to, \to
        and     %l0, PSR_CWP | PSR_S, %g1
        or      \to, %g1, \to
        ld      [%l6 + SAVED_ICC], %g1
        and     %g1, 0xf, %g1
        sll     %g1, PSR_ICC_AT, %g1
        or      \to, %g1, \to
        with_mask \to, \level, \apart
.endm

// Adds the mask that the thread has the processor keep, which is left in `level` as well, to a status word whose mask
// is clear; with `apart`, it is left shifted into place in %g1 instead. Uses %g1, or `scratch`.
.macro  with_mask to, level, apart, scratch=%g1
        ldub    [%g7 + T_HARDWARE_PIL], \level
        sll     \level, PSR_PIL_AT, \scratch
        .ifb    \apart
        or      \to, \scratch, \to
        .endif
.endm

// The status word that a system call leaves with: the one that it came in with, as the trap frame keeps it (its unit
// enable, which the call may have changed, its window and its condition codes but the carry), and the mask that the
// thread has the processor keep, which is left in `level` as well, or apart as with_mask leaves it. The status word
// from the frame is in `to` already. Uses %g1, or `scratch`.
.macro  system_call_status_word to, level, apart, scratch=%g1
        set     PSR_FPU | PSR_ICC_NZV | PSR_CWP | PSR_S, \scratch
        and     \to, \scratch, \to
        with_mask \to, \level, \apart, \scratch
.endm

// With traps off: the window above the trap's in %g4, and in %g2 what asks for the thread's attention on the way out,
// the thread's `flags`. A preemption is among them: whoever asks the processor for one (request_preemption,
// dispatch_handoff) posts an AST on the thread that it runs as well, so cpu_runrun needs no look of its own here.
.macro  attention_flags load, flags
        window_above %l0, %g4, %g2
        \load   [%g7 + \flags], %g2
.endm

// Whatever could still ask for the thread's attention is tested with traps off, so that nothing is left waiting.
//
// Most traps leave with one write to the status word: the one that turns traps off also gives the program back its
// status word, condition codes and all, so from there on nothing may set the condition codes, and a computed jump goes
// to `wanted` if anything is left to do after all, or else to `way`. That includes a mask that an interrupt changed
// before traps were off, since the word was built with the mask it read, and the thread's flags that `load` reads at
// `flags`. Entered with the status word in %g6 and the mask in `mask` and, apart, in %g1 in its place: the write is the
// exclusive or of the two, and the word's mask is clear. Leaves %g4 - %g3 in %g1 for mark_kernel_windows.
.macro  leave_unless_wanted load, flags, way, wanted, mask=%l7
        wr      %g6, %g1, %psr
        attention_flags \load, \flags
        ld      [%l6 + BUFFER_COUNT], %g1
        or      %g1, %g2, %g1
        rd      %wim, %g3
        and     %g3, %g4, %g2
        or      %g1, %g2, %g1
        ldub    [%g7 + T_HARDWARE_PIL], %g2
        xor     %g2, \mask, %g2
        or      %g1, %g2, %g1           // below 2^31, and 0 if nothing is left to do
        neg     %g1
        sra     %g1, 31, %g1
        and     %g1, \wanted - \way, %g1
        sethi   %hi(\way), %g2
        add     %g2, %g1, %g2
        jmp     %g2 + %lo(\way)
         sub    %g4, %g3, %g1
.endm

// A thread whose windows went to the buffer or to its stacks takes the other way at once: the window of the trap
// spilled, or any buffered, stays so until that way puts them back. Uses %g1 and %g2; the caller fills the delay slot.
.macro  unless_windows_moved otherwise
        ld      [%g7 + T_USER_WINDOW], %g1
        ld      [%sp + BUFFER_COUNT], %g2
        subcc   %g0, %g1, %g0           // carry if the window of the trap never left
        subxcc  %g2, -1, %g0            // 0 if no window is buffered either
        bnz     \otherwise
.endm

// Marks invalid every window from the one above the oldest user window, whose mark is in %g3, round to the one below
// the user's, whose mark is in %g4: what the kernel, or a thread that ran before, left in them stays out of sight until
// user_overflow hands each out cleared. The kernel's own mask goes where user_entry finds it. Entered with the status
// word written, traps off, and %g4 - %g3 in %g1. `t_user_window` is left as it is: nothing reads it at user level, the
// window traps of a program never look at it, and every entry from user level sets it before anything can.
.macro  mark_kernel_windows
        sra     %g1, 31, %g2            // the windows between, if they do not wrap round
        and     %g2, (1 << WINDOWS) - 1, %g2
        add     %g1, %g2, %g1           // and if they do
        wr      %g1, %wim
        st      %g3, [%l6 + BUFFER_KERNEL_WIM]
.endm

// Calls interrupt_trap with interrupts masked, or else `handler`, with what the MMU has to say. Any trap but an
// interrupt is counted for the processor in `cpu`, if one is named, while traps are off and the thread stays on it. An
// interrupt returns to `interrupted` if one is named, else to `exit` as every other trap does.
.macro  handle_trap handler, exit, cpu, interrupted
        st      %l3, [%sp + SAVED_TRAP]
        sethi   %hi(PSR_FPU), %l5
        sub     %l3, TRAP_INTERRUPT, %o1
        cmp     %o1, 16
        bgeu    1f
         add    %sp, FRAME, %o0
        or      %l5, PSR_PIL | PSR_ET, %l5
        or      %l0, %l5, %l5
        wr      %l5, %psr
        .ifb    \interrupted
        call    interrupt_trap
         add    %o7, \exit - (. - 4) - 8, %o7
        .else
        call    interrupt_trap
         add    %o7, \interrupted - (. - 4) - 8, %o7
        .endif

1:      .ifnb   \cpu
        ld      [\cpu + CPU_TRAPS], %o2
        inc     %o2
        st      %o2, [\cpu + CPU_TRAPS]
        .endif
        mov     MMU_FAULT_ADDRESS, %o2
        lda     [%o2] ASI_MMU_REGISTERS, %o2
        mov     MMU_FAULT_STATUS, %o1
        lda     [%o1] ASI_MMU_REGISTERS, %o1
        or      %l0, %l5, %l5
        wr      %l5, PSR_ET, %psr       // traps were off
        call    \handler
         add    %o7, \exit - (. - 4) - 8, %o7
.endm

// Level 15 would come again the moment traps were on, so it is acknowledged first.
        entry   unmaskable_interrupt
        running_thread %l4
        ld      [%l4 + T_CPU], %l4
        ld      [%l4 + CPU_ID], %l4
        sll     %l4, 12, %l4
        set     CLEAR_INTERRUPTS, %l5
        sethi   %hi(1 << 31), %l6
        st      %l6, [%l5 + %l4]
        end     unmaskable_interrupt

// Fills the trap frame at the top of the thread's stack, which it leaves in %l6, and gives the kernel its globals and
// its windows: those below the user's were invalid at user level. %g1 is still the program's, %l4 holds the
// processor's record, which is this trap's processor for as long as traps stay off, and %l7 the program's %y.
.macro  enter_from_user
        running_thread %l5, %l4
        ld      [%l5 + T_STK], %l6
        save_registers
        srl     %l0, PSR_ICC_AT, %g2
        and     %g2, 0xf, %g2
        st      %g2, [%l6 + SAVED_ICC]
        mov     %l5, %g7
        ld      [%l6 + BUFFER_KERNEL_WIM], %g2  // at user level every other window was invalid
        wr      %g2, %wim
        srl     %g2, %l0, %g3
        btst    1, %g3
        bz      1f
         st     %l0, [%g7 + T_USER_WINDOW]
        mov     %g2, %g1
        make_room
        ld      [%l6 + SAVED_G(1)], %g1
1:
.endm

        entry   trap_entry
        btst    PSR_PS, %l0
        bnz     kernel_entry            // the next instruction does it no harm

        .globl  user_entry
user_entry:
        enter_from_user
        mov     %l6, %sp
        handle_trap user_trap, user_exit, %l4

// A system call has a vector of its own, so that the way in from user level need not look at the trap's type, nor have
// it: the vector has tested the previous mode already.
system_call_trap:
        bnz,a   kernel_entry
         mov    TRAP_SOFTWARE + SOFT_TRAP_SYSCALL, %l3
        enter_from_user
        mov     %l6, %sp

// Every call is counted for the processor here, while traps are off and the thread cannot move to another. A call by a
// number in the table, from a thread that pre_syscall need not see, is entered here: the LWP is in the system, the call
// is counted for it, and its entry's handler is called (the indirect call's reads the number it is given). Any other
// goes to syscall_enter, which does all that and the rest.
system_call:
        ld      [%l4 + CPU_SYSCALLS], %l5
        inc     %l5
        st      %l5, [%l4 + CPU_SYSCALLS]
        ld      [%g7 + T_LWP], %l3      // the argument registers, where the call's record keeps them
        std     %i0, [%l3 + LWP_ARG]
        std     %i2, [%l3 + LWP_ARG + 8]
        std     %i4, [%l3 + LWP_ARG + 16]
        sethi   %hi(PSR_FPU), %l5
        or      %l0, %l5, %l5
        wr      %l5, PSR_ET, %psr
        ldsb    [%g7 + T_PRE_SYS], %o3
        srl     %g1, SYSCALL_NUMBER_BITS, %o1   // not 0 past the table; indir, entry 0, takes its number from %o0
        orcc    %o1, %o3, %g0
        bnz     enter_slowly
         sth    %g1, [%g7 + T_SYSNUM]   // which syscall_enter sets again on its way
        clrb    [%l3 + LWP_STATE]
        ldd     [%l3 + LWP_SYSCALLS], %o2
        addcc   %o3, 1, %o3
        addx    %o2, 0, %o2
        std     %o2, [%l3 + LWP_SYSCALLS]
        set     sysent + SY_CALLC, %o2
        sll     %g1, SYSENT_SHIFT, %o1
        ld      [%o2 + %o1], %l4

// The handler's arguments are the first six words of the call's record, in %l3, which hold the argument registers on
// every way here: the way in has just stored them, and syscall_enter stores them again after a stop at which a debugger
// may have changed the registers.
call_handler:
        ldd     [%l3 + LWP_ARG], %o0
        ldd     [%l3 + LWP_ARG + 8], %o2
        call    %l4
         ldd    [%l3 + LWP_ARG + 16], %o4

// A system call ends here as post_syscall would end it, unless its thread wants some of post_syscall's work. The quick
// way looks once, with traps on, at the four flags of the thread's word (the AST among them, which a preemption posts),
// the window buffer's count and the mark of the user's window (a window of the trap that spilled has buffered the
// user's before it, and one that was filled again has marked the user's window invalid), and then writes the status
// word once, turning traps off. Between the look and the write only an interrupt can change those, or the mask that the
// thread has the processor keep: so an interrupt that comes before the write is felt, on this way or on the buffered
// way (system_call_otherwise, up to system_call_looked), sends the call back to its start (kernel_interrupt_exit), and
// the way looks again. leave_system_call, between the two, runs with traps off. No other trap can come there: nothing
// in it touches memory that can fault or moves a window. Another processor that asks for the thread's attention pokes
// it as well, and a poke that comes after the write is taken as soon as the program runs. If nothing is left to do, the
// call leaves with its results in registers: the carry clear in the status word, the pc past the trap, the two results
// in the program's %o0 and %o1, its other outs still in the window of the trap, and %y in the %l7 of that window, where
// the way in left it. Its trap frame then keeps the pc, condition codes and outs with which the call came in, which
// nothing reads before the next trap fills the frame anew: whatever could read them (a signal, a stop, a debugger)
// takes a way that puts the results in the frame first, and a handler that sets the registers itself has post_syscall
// called, which leaves through the frame.
system_call_exit:
        ld      [%g7 + T_POST_SYS_AST], %g1
        ld      [%sp + BUFFER_COUNT], %g2
        orcc    %g1, %g2, %g0
        bnz     system_call_otherwise
         ld     [%l6 + SAVED_PSR], %g6  // %l6 is still the frame: the call's functions saved the window of the trap
        window_above %l0, %g4, %g2
        rd      %wim, %g3
        btst    %g3, %g4
        bnz     system_call_window_moved
         ldub   [%g7 + T_HARDWARE_PIL], %l4
        set     PSR_FPU | PSR_ICC_NZV | PSR_CWP | PSR_S, %g1
        and     %g6, %g1, %g6           // as system_call_status_word leaves it, apart
        sll     %l4, PSR_PIL_AT, %g1
        wr      %g6, %g1, %psr          // from here on nothing may set the condition codes
        mov     %o0, %i0                // the write may not be felt for three instructions: they come again too
        mov     %o1, %i1
        sub     %g4, %g3, %g1

.macro  end_call
        clrh    [%g7 + T_SYSNUM]
        mov     LWP_USER, %l4
        stb     %l4, [%l3 + LWP_STATE]
.endm

// Puts the buffered windows back, above those that never left, and goes on to `leave` in the window of the trap. There is
// room: they were all there at entry. The way up to the first invalid window turns the mask down, so that the user's
// window keeps its mark in %g4: the mask is taken twice over, in its own bits and the next ones up, so that a shift
// turns it, for the eight steps that it may take. Entered with the count in %g2, %wim in %g3 and the status word in %g6.
.macro  put_back_windows leave
        clr     [%l6 + BUFFER_COUNT]
        mov     %l6, %g5
        sll     %g2, 6, %g2
        add     %g2, %g5, %g2
        wr      %g0, %wim               // felt by the first restore, six instructions on
        sll     %g3, WINDOWS, %g1
        or      %g3, %g1, %g3
1:      btst    %g4, %g3
        srl     %g3, 1, %g3
        bz      1b
         restore
2:      sub     %g2, 64, %g2
        load_window %g2, BUFFER_WINDOWS
        cmp     %g2, %g5
        bne,a   2b
         restore
        rd      %psr, %g1
        window_above %g1, %g3, %g1
        sub     %g4, %g3, %g1
        .ifnb   \leave
        b       \leave
        .endif
         wr     %g6, %psr               // back in the window of the trap, in time for the sixth instruction on
.endm

// Plans put_back_in_runs (below), with traps on and the condition codes still free, so that a way out that puts the
// buffered windows back writes the status word once, as the quick way does, and not twice: once to turn traps off and
// once after the windows, to come back to the window of the trap with the program's condition codes. The windows
// travel as put_back_windows moves them, up to the first invalid window, over the user's that never left, and on as
// each buffered window is loaded, but with no test: by runs of restores, loads and saves, each entered at the step that
// leaves as many as are needed; the saves come back down to the window of the trap. Entered with the buffer's count
// in %g2, which is not 0, %wim in %g3 and the mark of the window above the trap's in %g4. Leaves the entries of the
// runs, less the address of put_back_in_runs, in %l4 (restores), %g2 (loads) and %g4 (saves), and for
// mark_kernel_windows the mark of the window above the last one loaded in %g3 and %g4 - %g3 in %g1. Uses %g5 and %l5.
.macro  plan_put_back
        sll     %g3, WINDOWS, %g1
        or      %g3, %g1, %g1           // twice over, so that a shift turns it
        clr     %l5
1:      btst    %g4, %g1
        srl     %g1, 1, %g1
        bz      1b
         inc    %l5                     // the steps up to the first invalid window
        add     %l5, %g2, %g1
        dec     %g1                     // and back down from the last window loaded
        add     %l0, %g1, %g3
        inc     %g3
        and     %g3, WINDOWS - 1, %g3
        mov     1, %l4
        sll     %l4, %g3, %g3
        set     put_back_in_runs, %g5
        sll     %l5, 2, %l5
        sub     %g5, %l5, %l4
        sub     %g4, %g3, %l5
        sll     %g1, 2, %g1
        sub     %g5, %g1, %g4
        mov     %l5, %g1
        sll     %g2, 5, %l5             // 36 bytes a window's loads and its restore
        sll     %g2, 2, %g2
        add     %l5, %g2, %g2
        sub     %g5, %g2, %g2
.endm

// With the plan made: the frame in %g5 and `leave`, the way on once back in the window of the trap, in %l5.
.macro  plan_leave leave
        add     %g5, \leave - put_back_in_runs, %l5
        mov     %l6, %g5
.endm

// Entered with the status word written, traps off, %g4 - %g3 in %g1 and the results in the program's %o0 and %o1.
leave_system_call:
        mark_kernel_windows
        end_call
        restore_globals %l7
        jmp     %l2                     // past the trap, whose next pc is aligned: a jump to another would have trapped
         rett   %l2 + 4

// With traps on: the thread asks for post_syscall, or windows are in the buffer. Those go back, and then the call
// leaves through registers all the same. This way's look is the quick way's, and so is its one write of the status
// word, which turns traps off: everything the buffered windows' way back needs is planned before it, and until it is
// felt an interrupt sends the call back to look again. The results go to the program's %o0 and %o1 first, since the
// oldest window put back may be the one below the window of the trap. %g6 holds the status word from the frame, and
// %g2 the buffer's count, which system_call_exit loaded on its way here.
system_call_otherwise:
        tst     %g1
        bnz     system_call_slowly
         mov    %o0, %i0                // which the frame's %o0 replaces on that way
        mov     %o1, %i1
        window_above %l0, %g4, %g1
        rd      %wim, %g3
        plan_put_back
        system_call_status_word %g6, %o2, , %o3 // in the outs of the trap's window, which the way back may overwrite
        wr      %g6, %psr               // from here on nothing may set the condition codes
        plan_leave leave_system_call    // the write may not be felt for three instructions: they come again too
        nop
system_call_looked:
        b,a     put_back_in_runs

// The results go to the frame, and the call leaves as every other trap does.
.macro  results_to_frame
        st      %o0, [%l6 + SAVED_O(0)]
        st      %o1, [%l6 + SAVED_O(1)]
        ld      [%l6 + SAVED_ICC], %g1
        andn    %g1, 1, %g1             // the carry
        st      %g1, [%l6 + SAVED_ICC]
        ld      [%l6 + SAVED_NPC], %g1
        st      %g1, [%l6 + SAVED_PC]
        add     %g1, 4, %g1
        st      %g1, [%l6 + SAVED_NPC]
.endm

// With traps on: the mark of the user's window says that its window left, and nothing else needs the thread's
// attention. The window comes back as on the way out of any trap, through the frame.
system_call_window_moved:
        wr      %l0, %psr               // whatever an interrupt changes before it is felt, exit_wanted looks at again

// With traps off.
system_call_wanted:
        ld      [%g7 + T_POST_SYS_AST], %g1
        tst     %g1
        bz      1f
         nop
        traps_back_on
system_call_slowly:
        call    post_syscall
         nop
        b,a     user_exit
1:      end_call
        results_to_frame
        b,a     exit_wanted

enter_slowly:
        call    syscall_enter
         add    %sp, FRAME, %o0
        orcc    %o0, %g0, %l4
        bnz     call_handler
         nop

user_exit:
        unless_windows_moved exit_with_windows
         mov    %sp, %l6
        user_status_word %g6, %l7, apart
        leave_unless_wanted ldub, T_ASTFLAG, leave_kernel, exit_wanted

// With traps on, what the look with traps off below would send back to be done with traps on is done first: the
// thread's AST, or the user's window, which a flush left on the program's stack, fetched into the buffer. Found by
// that look, either would cost two more writes of the status word, to turn traps on and off again, which the emulator
// serialises over all processors. This look only does early what the other would ask for: until traps are off
// anything may change again, and the look with traps off decides as before.
exit_with_windows:
        ldub    [%g7 + T_ASTFLAG], %g2
        tst     %g2
        bnz     attention_now
         ld     [%l6 + BUFFER_COUNT], %g2
        window_above %l0, %g4, %g1
        rd      %wim, %g3
        tst     %g2
        bnz     exit_traps_off
         btst   %g4, %g3
        bnz     window_now
         nop

// The same tests with the condition codes, which the status word puts back as it goes out.
exit_traps_off:
        wr      %l0, %psr
exit_wanted:
        attention_flags ldub, T_ASTFLAG
        tst     %g2
        bnz     attention_wanted
         ld     [%l6 + BUFFER_COUNT], %g2
        user_status_word %g6
        rd      %wim, %g3
        tst     %g2
        bnz     reload_windows
         btst   %g4, %g3
        bnz     window_wanted
         sub    %g4, %g3, %g1
        b       leave_kernel
         wr     %g6, %psr

reload_windows:
        put_back_windows

// Entered with the status word written, traps off, and %g4 - %g3 in %g1.
leave_kernel:
        mark_kernel_windows
        ld      [%l6 + SAVED_PC], %l1
        ld      [%l6 + SAVED_NPC], %l2
        andn    %l1, 3, %l1             // a misaligned one would trap, with traps off
        andn    %l2, 3, %l2
        restore_registers

// A fault on a page has a vector of its own, which gives its type and tests the previous mode, so that the way in from
// user level goes straight to user_fault with what the MMU says and the type, and the way out can be fault_exit. Every
// fault from user level comes this way: on text or data, read or write, copy-on-write, stack growth, or a signal.
fault_trap:
        bnz     kernel_entry            // the next instruction does it no harm
        enter_from_user
        mov     %l6, %sp
        st      %l3, [%sp + SAVED_TRAP]
        ld      [%l4 + CPU_TRAPS], %o2  // counted for this trap's processor, while traps are off
        inc     %o2
        st      %o2, [%l4 + CPU_TRAPS]
        mov     MMU_FAULT_ADDRESS, %o2
        lda     [%o2] ASI_MMU_REGISTERS, %o2
        mov     MMU_FAULT_STATUS, %o1
        lda     [%o1] ASI_MMU_REGISTERS, %o1
        mov     %l3, %o3
        sethi   %hi(PSR_FPU), %l5
        or      %l0, %l5, %l5
        wr      %l5, PSR_ET, %psr       // traps were off
        call    user_fault
         add    %sp, FRAME, %o0

// The status word that a fault leaves with: the one that it came in with, as the trap frame keeps it (its unit enable,
// which the fault may have changed, its window and its condition codes), and the mask that the thread has the processor
// keep, which is left in `level` as well. Uses %g1, or `scratch`.
.macro  fault_status_word to, level, scratch=%g1
        set     PSR_FPU | PSR_ICC_NZV | 1 << PSR_ICC_AT | PSR_CWP | PSR_S, \scratch
        and     \to, \scratch, \to
        with_mask \to, \level, , \scratch
.endm

// A fault ends as any trap from user level ends, but for what the fault cannot have changed. Its program's outs are
// still in the window of the trap, and its pc and next pc in %l1 and %l2: whatever changes them, or the condition codes,
// in the frame of a thread outside a system call asks for the thread's attention (an AST), which takes the way through
// the frame: a signal, a stop, a debugger that sets the registers, and the step past a watched page. So the status word
// is the one that the fault came in with, but for the unit enable, which comes from the frame as it does on every way
// out. As on a system call's quick way, one look with traps on covers the rest: the AST (a preemption posts one), the
// window buffer's count and the mark of the user's window (a window of the trap that spilled has buffered the user's
// before it, and one that was filled again has marked the user's window invalid); and then the status word is written
// once, turning traps off. Between the look and the write only an interrupt can change those, or the mask that the
// thread has the processor keep: so an interrupt that comes before the write is felt, on this way or on the buffered
// way (fault_with_windows, up to fault_looked), sends the fault back to fault_exit (kernel_interrupt_exit), and the
// way looks again. leave_fault, between the two, runs with traps off. No other trap can come there: nothing in it
// touches memory that can fault or moves a window. Another processor that asks for the thread's attention pokes it as
// well, and a poke that comes after the write is taken as soon as the program runs.
fault_exit:
        ldub    [%g7 + T_ASTFLAG], %g1
        ld      [%l6 + BUFFER_COUNT], %g2       // %l6 is still the frame: user_fault saved the window of the trap
        orcc    %g1, %g2, %g0
        bnz     fault_with_windows
         ld     [%l6 + SAVED_PSR], %g6
        window_above %l0, %g4, %g2
        rd      %wim, %g3
        btst    %g3, %g4
        bnz     exit_with_windows       // the user's window left: it comes back as on the way out of any trap
         ldub   [%g7 + T_HARDWARE_PIL], %l7
        set     PSR_FPU | PSR_ICC_NZV | 1 << PSR_ICC_AT | PSR_CWP | PSR_S, %g1
        and     %g6, %g1, %g6           // as fault_status_word leaves it, with the mask apart
        sll     %l7, PSR_PIL_AT, %g1
        wr      %g6, %g1, %psr          // from here on nothing may set the condition codes
        sub     %g4, %g3, %g1           // the write may not be felt for three instructions: they come again too

// Entered with the status word written, traps off, and %g4 - %g3 in %g1.
leave_fault:
        mark_kernel_windows
        restore_globals
        jmp     %l1
         rett   %l2

// With traps on: the thread wants its attention, or windows are in the buffer. A fault taken deep in the program's
// stack has often buffered its windows. Those go back as on the way out of any trap, and the fault then leaves as
// above all the same: putting them back fills only the windows above the trap's, whose ins keep the program's outs.
// This way's look is the quick way's, and until traps are off here an interrupt sends it back to look again: so with
// traps off nothing is left to do but the windows. %g6 holds the status word from the frame.
fault_with_windows:
        tst     %g1
        bnz     exit_with_windows
         rd     %wim, %g3
        window_above %l0, %g4, %g1
        plan_put_back
        fault_status_word %g6, %o2, %o3 // in the outs of the trap's window, which the way back may overwrite
        wr      %g6, %psr               // from here on nothing may set the condition codes
        plan_leave leave_fault          // the write may not be felt for three instructions: they come again too
        nop
fault_looked:
        b,a     put_back_in_runs

attention_wanted:
        set     user_attention, %l5
        b,a     call_with_traps_off
window_wanted:
        set     user_window_wanted, %l5
// Turns traps on, and calls as call_and_leave does.
call_with_traps_off:
        traps_back_on
// Calls the function at %l5 with traps on and the frame as its argument, and leaves as any trap does.
call_and_leave:
        call    %l5
         add    %sp, FRAME, %o0
        b       exit_with_windows       // whose windows the call may well have moved
         mov    %sp, %l6
attention_now:
        set     user_attention, %l5
        b,a     call_and_leave
window_now:
        set     user_window_wanted, %l5
        b,a     call_and_leave

// The windows' way back as plan_put_back planned it, with traps off and nothing that sets the condition codes. There is
// room: every window was there at entry, so the way up and back down takes at most WINDOWS - 1 steps.
put_back_in_runs:
        wr      %g0, %wim               // felt by the first restore, four instructions on
        clr     [%l6 + BUFFER_COUNT]
        jmp     %l4 + (restores_end + 4 - put_back_in_runs)
         nop
        .rept   WINDOWS - 2
        restore
        .endr
restores_end:
        jmp     %g2 + (loads + 36 * (WINDOWS - 1) - put_back_in_runs)
         restore
loads:                                  // the newest buffered window first, into the first invalid window
        .set    at, 64 * (WINDOWS - 2)
        .rept   WINDOWS - 2
        load_window %g5, BUFFER_WINDOWS + at
        restore
        .set    at, at - 64
        .endr
        ldd     [%g5 + BUFFER_WINDOWS], %l0
        ldd     [%g5 + BUFFER_WINDOWS + 8], %l2
        ldd     [%g5 + BUFFER_WINDOWS + 16], %l4
        ldd     [%g5 + BUFFER_WINDOWS + 24], %l6
        ldd     [%g5 + BUFFER_WINDOWS + 32], %i0
        ldd     [%g5 + BUFFER_WINDOWS + 40], %i2
        ldd     [%g5 + BUFFER_WINDOWS + 48], %i4
        jmp     %g4 + (saves_end - put_back_in_runs)
         ldd    [%g5 + BUFFER_WINDOWS + 56], %i6
        .rept   WINDOWS - 1
        save
        .endr
saves_end:
        jmp     %l5                     // back in the window of the trap
         nop

        end     trap_entry

// Abandons the kernel frames, and leaves as if from a system call.
        entry   lwp_rtt
        rd      %psr, %l4
        andn    %l4, PSR_ET, %l0
        wr      %l0, %psr
        window_above %l0, %g1, %g2
        wr      %g1, %wim
        ld      [%g7 + T_STK], %sp
        clr     [%g7 + T_USER_WINDOW]
        clr     %fp
        set     user_first_return, %l5
        b,a     call_with_traps_off
        end     lwp_rtt

        entry   kernel_entry
        set     user_window_copy, %l4   // no register is the kernel's there
        sub     %l1, %l4, %l4
        cmp     %l4, USER_WINDOW_COPY_SIZE
        blu     user_window_fault
         tst    %g5

        bnz     2f                      // in mutex_claim: name the owner, unless that is done, and only once
         sub    %fp, TRAP_FRAME, %l6
        ld      [%g6], %l4
        sll     %l4, 8, %l4
        tst     %l4
        bnz     1f
         srl    %g7, TAG_SHIFT, %l4
        st      %l4, [%g6]
1:      set     nobodys_mutex, %g6

2:      ld      [%g7 + T_STKBASE], %l4
        sub     %l4, %l6, %l4
        dec     %l4
        srl     %l4, 14, %l4
        tst     %l4
        bz      frame_does_not_fit
         mov    0x400, %l4              // TSTATE_PRIVILEGED
        st      %l4, [%l6 + SAVED_MODE]
        save_registers
        rd      %wim, %g1
        srl     %g1, %l0, %g2
        btst    1, %g2
        bz      1f
         nop
        make_room
1:      mov     %l6, %sp
        handle_trap kernel_trap, kernel_exit, , kernel_interrupt_exit

// An interrupt that came while a system call or a fault was leaving through registers, before its status word was
// written, sends it back to the start of its way (system_call_exit, fault_exit), whose look covers whatever the
// interrupt changed. Every instruction on those ways, up to system_call_looked and fault_looked, can come again.
kernel_interrupt_exit:
        ld      [%sp + SAVED_PC], %l1
        set     system_call_exit, %l2
        sub     %l1, %l2, %l3
        cmp     %l3, system_call_looked - system_call_exit
        blu,a   1f
         add    %l2, 4, %l3
        set     fault_exit, %l2
        sub     %l1, %l2, %l3
        cmp     %l3, fault_looked - fault_exit
        bgeu    kernel_exit
         add    %l2, 4, %l3
1:      st      %l2, [%sp + SAVED_PC]
        st      %l3, [%sp + SAVED_NPC]

kernel_exit:
        wr      %l0, %psr
        window_above %l0, %g1, %g2
        rd      %wim, %g2
        btst    %g1, %g2
        bz      1f
         mov    %sp, %l6
        rotate_wim_up %g2, %g1
        wr      %g2, %wim
        settle
        restore
        load_window %sp
        save
1:      ldub    [%g7 + T_HARDWARE_PIL], %g1
        sll     %g1, PSR_PIL_AT, %g1
        andn    %l0, PSR_PIL, %g2
        wr      %g2, %g1, %psr
        ld      [%l6 + SAVED_PC], %l1
        ld      [%l6 + SAVED_NPC], %l2
        restore_registers

frame_does_not_fit:
        spill_callers %l0

// The stack has run out, with traps off. The frames from %fp up are in memory: panic on a stack that has room.
        .globl  stack_exhausted
stack_exhausted:
        rd      %psr, %l0
        window_above %l0, %g1, %g2
        wr      %g1, %wim
        mov     %fp, %o0
        clr     %fp
        set     panic_stack_top - FRAME, %sp
        clr     [%g7 + T_USER_WINDOW]
        mov     1, %g5
        or      %l0, PSR_PIL, %l0
        wr      %l0, PSR_ET, %psr
        settle
        call    kernel_stack_overflow
         nop
        end     kernel_entry

        .section .bss
        .balign 8
nobodys_mutex:
        .skip   8
        .skip   16384
panic_stack_top:
        .skip   16384                   // so that it is never taken for the red zone of what follows
