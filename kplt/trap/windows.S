// Register windows: the overflow and underflow traps, flushing, and leaving one stack for another.
#include "kplt/trap/macros.inc"

// The kernel's overflow leaves the condition codes as its tests left them, and spares itself a write to the status word
// to put them back: it comes only at a save, and no code of the kernel's keeps them across one. The calling convention
// keeps none across a call, the compiler's saves begin a function or the part of it that makes calls, and the kernel's
// own assembly saves at a function's start or with traps off; tools/check-saves fails the link of any kernel code that
// reads them after a save before setting them. A user's overflow leaves them as the program had them: it goes its way
// by computed jumps, which set none, so that the common way, handing out a window, needs no write of the status word,
// and the others put them back with the write that they make anyway. The vector has begun it: the previous mode in
// %l7, and the high bits of overflow_ways in %l6.
        .text

// Goes the trap's way for its previous mode by a computed jump, which sets no condition codes: to `user` from user
// level, and on from `ways` + PSR_PS from the kernel's. The vector left the previous mode in `mode` and the high bits of
// `ways` in `high`; `first` runs in the jump's delay slot, `second` in the branch's to `user`.
.macro  by_previous_mode ways, high, mode, user, first, second
        add     \high, \mode, \high
        jmp     \high + %lo(\ways)
         \first
        .globl  \ways
\ways:
        b       \user
         \second
        .skip   PSR_PS - 8
.endm

        entry   window_overflow
        by_previous_mode overflow_ways, %l6, %l7, user_overflow, "mov %g1, %l4", "mov %g2, %l5"
        mov     %g2, %l5
        rd      %wim, %g1
        make_room
        mov     %l4, %g1
        mov     %l5, %g2
        jmp     %l1
         rett   %l2
        end     window_overflow

// A computed jump leaves the condition codes alone, which spares the kernel's path a write to the status word. The
// vector has begun it: the previous mode in %l4, and the high bits of underflow_ways in %l5.
        .set    underflow_type, TRAP_WINDOW_UNDERFLOW   // a name the macro's quoted argument can carry
        entry   window_underflow
        by_previous_mode underflow_ways, %l5, %l4, user_underflow, "rd %wim, %l7", "mov underflow_type, %l3"
        rotate_wim_up %l7, %l4
        wr      %l7, %wim
        nop
        nop
        restore                         // into a window that was valid already: only the next one needs the mask
        restore
        load_window %sp
        save
        save
        jmp     %l1
         rett   %l2
        end     window_underflow

// A user's stack may fault at any moment, which with traps off would stop the processor. So a window travels through
// the LWP's buffer, and the other half of its way with traps on and interrupts masked. The window below this one is
// free for a fault, which comes to user_window_fault. In here %l7 is the LWP's trap frame and %l6 the user's address.

// Clears what a window trap kept in its window, but for the pc and npc it returns to: the user's save or restore comes
// into it, or may later. At least three instructions, which lets a write to the status word settle.
.macro  clear_trap_window
        .irp    r, l0, l3, l4, l5, l6, l7
        clr     %\r
        .endr
.endm

// Goes to `bad` unless a window fits at %l6; else turns traps on.
.macro  begin_user_access bad
        btst    7, %l6
        bnz     \bad
         sethi  %hi(USER_LIMIT), %l4
        sub     %l4, 64, %l4
        cmp     %l6, %l4
        bgu     \bad
         or     %l0, PSR_PIL, %l4
        wr      %l4, PSR_ET, %psr
        settle
.endm

.macro  copy_window from, from_at, to, to_at
        .irp    at, 0, 8, 16, 24, 32, 40, 48, 56
        ldd     [\from + \from_at + \at], %l4
        std     %l4, [\to + \to_at + \at]
        .endr
.endm

        entry   user_window_copy
user_overflow:
        rd      %wim, %g1
        sub     %g1, 1, %g2
        and     %g1, %g2, %g2           // not 0 if more than this one are invalid: the window below is not the user's
        neg     %g2
        sra     %g2, 31, %g2
        and     %g2, hand_out_window - copy_out_window, %g2
        sethi   %hi(copy_out_window), %l7
        add     %l7, %g2, %l7
        jmp     %l7 + %lo(copy_out_window)
         mov    1, %g2
copy_out_window:
        mov     TRAP_WINDOW_OVERFLOW, %l3       // for the long way
        rotate_down %g1, %g2
        running_thread %l7
        ld      [%l7 + T_STK], %l7
        mov     %l7, %g2
        save
        wr      %g1, %wim
        store_window %g2, BUFFER_WINDOWS
        st      %g1, [%g2 + BUFFER_KERNEL_WIM]
        mov     %sp, %g1
        restore
        mov     %g1, %l6
        mov     %l4, %g1
        mov     %l5, %g2
        begin_user_access keep_in_buffer
        copy_window %l7, BUFFER_WINDOWS, %l6, 0
        wr      %l0, %psr
        clear_trap_window
        jmp     %l1
         rett   %l2

// The window that comes back was the first invalid one above the user's, and the one above it takes that place. This
// one, below the user's, may be invalid as well, holding what is not the user's: then it is cleared and made valid,
// for the way back into it must not trap.
user_underflow:
        mov     1, %l4
        sll     %l4, %l0, %l4
        andcc   %l7, %l4, %g0
        bnz     underflow_beside_fresh
         nop
1:      running_thread %l7
        ld      [%l7 + T_STK], %l7
        mov     %g1, %l4
        restore
        mov     %fp, %g1
        save
        mov     %g1, %l6
        mov     %l4, %g1
        begin_user_access user_entry
        copy_window %l6, 0, %l7, BUFFER_WINDOWS
        wr      %l0, %psr
        rd      %wim, %l5
        ld      [%l7 + BUFFER_KERNEL_WIM], %l4
        xor     %l5, %l4, %l5
        rotate_up %l4, %l6
        and     %l4, (1 << WINDOWS) - 1, %l4
        st      %l4, [%l7 + BUFFER_KERNEL_WIM]
        or      %l5, %l4, %l5
        wr      %l5, %wim
        mov     %g1, %l4
        mov     %l7, %g1
        restore                         // into a window that was valid already, as on the kernel's way
        restore
        load_window %g1, BUFFER_WINDOWS
        save
        save
        mov     %l4, %g1
        clear_trap_window
        jmp     %l1
         rett   %l2

underflow_beside_fresh:
        andn    %l7, %l4, %l4
        wr      %l4, %wim
        .irp    r, o0, o1, o2, o3, o4, o5, o6
        clr     %\r
        .endr
        b       1b
         clr    %o7

// The window below holds nothing of the user's: clear this one, and let the save come in. Nothing on this way has set
// the condition codes.
hand_out_window:
        sll     %g2, %l0, %g2
        andn    %g1, %g2, %g1
        wr      %g1, %wim
        mov     %l4, %g1
        mov     %l5, %g2
        .irp    r, o0, o1, o2, o3, o4, o5, o6, o7
        clr     %\r
        .endr
        clear_trap_window
        jmp     %l1
         rett   %l2

// Back in the window of the trap, with traps on: take the long way.
give_up_copy:
        wr      %l0, %psr
        settle
        cmp     %l3, TRAP_WINDOW_OVERFLOW
        bne     user_entry
         nop
keep_in_buffer:
        mov     1, %l4
        st      %l4, [%l7 + BUFFER_COUNT]
        b       user_entry
         st     %l6, [%l7 + BUFFER_POINTERS]
        .globl  USER_WINDOW_COPY_SIZE
        .set    USER_WINDOW_COPY_SIZE, . - user_window_copy
        end     user_window_copy

        entry   user_window_fault
1:      cmp     %l3, TRAP_INTERRUPT + 15        // another processor has panicked
        be      1b
         sethi  %hi(give_up_copy), %l1
        jmp     %l1 + %lo(give_up_copy)
         rett   %l1 + %lo(give_up_copy + 4)
        end     user_window_fault

// These leaves read the status word and write it back. An interrupt in between may leave the processor's mask other
// than they read it, so they take the mask from the thread once traps are off.
.macro  traps_off psr
        rd      %psr, \psr
        andn    \psr, PSR_ET | PSR_PIL, \psr
        wr      \psr, %psr
        settle
.endm

.macro  traps_on psr
        ldub    [%g7 + T_HARDWARE_PIL], %g1
        sll     %g1, PSR_PIL_AT, %g1
        or      %g1, PSR_ET, %g1
        wr      \psr, %g1, %psr
        nop
.endm


        entry   lower_hardware_level
        traps_off %o5
        ld      [%g7 + T_CPU], %o0
        ld      [%o0 + CPU_BASE_SPL], %o0
        ldub    [%g7 + T_PIL], %o1
        cmp     %o0, %o1
        bl,a    1f
         mov    %o1, %o0
1:      stb     %o0, [%g7 + T_HARDWARE_PIL]
        traps_on %o5
        retl
         nop
        end     lower_hardware_level

// With traps off, spills this window and every valid one above it, walking up, and ends in one of them. Kernel windows
// go to their own stacks, in any order; while `t_user_window` says that the trap's window is in the processor, the
// windows above that one are the user's, and go to the buffer, oldest first, as `spill` sends them. The stack's room is
// tested once, for this window: it is the thread's deepest, every window in the processor is the thread's, and frames
// are smaller than the red zone, so when this one lies above the stack's base every one above it does. Otherwise it
// goes to `cramped`, having touched nothing, for the window-by-window way. Uses %g1 to %g3 and %g6, and counts in
// `climbed`, if it is named, how many windows up from this one it ends. With `above`, this window stays in the processor
// and only those above it are spilled, one walk the shorter.
.macro  spill_windows psr, cramped, climbed, above
        ld      [%g7 + T_STKBASE], %g1
        cmp     %sp, %g1
        blu     \cramped
         rd     %wim, %g2
        sll     %g2, WINDOWS, %g1
        or      %g2, %g1, %g2           // twice over, so that a mark shifted up past the last window still meets it
        window_above \psr, %g1, %g3
        ld      [%g7 + T_USER_WINDOW], %g3
        tst     %g3
        bz      71f
         mov    %g2, %g6                // where the walk stops: below the first invalid window,
        window_above %g3, %g3, %g6
        sll     %g3, WINDOWS, %g6
        or      %g3, %g6, %g3
        or      %g2, %g3, %g6           // and at the trap's
71:     .ifnb   \above
        b       76f
         clr    \climbed
        .else
        .ifnb   \climbed
        mov     -1, \climbed
        .endif
        .endif
75:     store_window %sp
        .ifnb   \climbed
        inc     \climbed
        .endif
76:     btst    %g1, %g6
        sll     %g1, 1, %g1
        bz,a    75b
         restore
        srl     %g1, 1, %g1
        btst    %g1, %g2
        bnz     73f                     // no window of the user's was in the processor
         clr    [%g7 + T_USER_WINDOW]   // and the trap's, if it was, is out
        .ifnb   \climbed
        inc     \climbed               // up to the oldest, and down to the newest of the user's
        .endif
        clr     %g3
72:     inc     %g3                     // up to the oldest, counting the user's windows
        sll     %g1, 1, %g1
        btst    %g1, %g2
        bz      72b
         restore
        ld      [%g7 + T_STK], %g6
        ld      [%g6 + BUFFER_COUNT], %g2
        add     %g2, %g3, %g1
        st      %g1, [%g6 + BUFFER_COUNT]
        sll     %g2, 2, %g1
        add     %g6, %g1, %g1           // the buffer's first free pointer
        sll     %g2, 6, %g2
        add     %g6, %g2, %g2           // and window
74:     store_window %g2, BUFFER_WINDOWS
        st      %sp, [%g1 + BUFFER_POINTERS]
        add     %g2, 64, %g2
        add     %g1, 4, %g1
        deccc   %g3
        bnz,a   74b
         save
73:
.endm

// Spills every window above this one, and comes back down to it by as many saves as the walk went up. This one, the
// caller's, stays where it is: it is as valid after as before, and whoever reads frames from memory after a flush reads
// its callers', from its frame pointer up.
        entry   flush_windows
        traps_off %o5
        spill_windows %o5, 1f, %g4, above
        tst     %g4
        bz      2f
         nop
3:      deccc   %g4
        bnz     3b
         save
2:      window_above %o5, %g1, %g2
        wr      %g1, %wim
        traps_on %o5
        retl
         nop
1:      spill_callers %o5
        traps_on %o5
        retl
         nop
        end     flush_windows

// With %wim clear and traps off, loads the windows of the callers of this one, as the underflows of the thread's
// returns would load them from the same frames, and comes back down to it, leaving in `count` how many it loaded. It
// climbs while the caller's frame lies above this one, up to the thread's initial stack pointer, where an LWP's trap
// frame lies: the window of a trap from user level stands there, and the caller that its frame pointer names is the
// program's, whose window comes back through the buffer or from the user's stack on the way out, never from here.
// A thread's first frame has none. At most WINDOWS - 2, which leaves one window invalid. Uses %g2 and %g4.
.macro  load_callers count
        ld      [%g7 + T_STK], %g2
        clr     \count
61:     cmp     %fp, %g2
        bgu     62f                     // above the stack's top: not a frame of the thread's stack
         cmp    %fp, %sp
        bleu    62f                     // none, or not a caller's
         cmp    \count, WINDOWS - 3
        restore
        load_window %sp
        bne     61b
         inc    \count
62:     tst     \count
        bz      64f
         mov    \count, %g4
63:     deccc   %g4
        bnz     63b
         save
64:
.endm

// kthread_t* switch_stacks(kthread_t* next): returns, as `next`, the thread that ran last. The interrupt level and
// the processor's mask carry over. `next` crosses the windows in %g4. It finds its own window in the processor and, as
// far as load_callers goes, its callers' too: a thread woken in a system call returns up to the trap's window and out
// with no underflow, each a trap that the emulator serialises over all processors.
        entry   switch_stacks
        traps_off %o5
        st      %o7, [%g7 + T_PC]
        st      %sp, [%g7 + T_SP]
        st      %o5, [%g7 + T_SAVED_PSR]
        mov     %o0, %g4
        spill_windows %o5, 1f
        b,a     2f
1:      spill_callers %o5
        spill
        mov     %o0, %g4

2:      ldub    [%g7 + T_PIL], %g1
        stb     %g1, [%g4 + T_PIL]
        ldub    [%g7 + T_HARDWARE_PIL], %g1
        stb     %g1, [%g4 + T_HARDWARE_PIL]
        mov     %g7, %g6
        mov     %g4, %g7

// The thread's own window is reached by restores, with no window invalid on the way, rather than by a write of the
// status word, which the emulator serialises over all processors: the one that turns traps on sets the same window.
        ld      [%g7 + T_SAVED_PSR], %g3
        wr      %g0, %wim               // felt well before the first restore
        rd      %psr, %g1
        sub     %g3, %g1, %g1
        andcc   %g1, WINDOWS - 1, %g1
        bz      4f
         nop
3:      deccc   %g1
        bnz     3b
         restore
4:      and     %g3, PSR_CWP, %g3
        set     PSR_KERNEL, %g1
        or      %g3, %g1, %g3
        ld      [%g7 + T_PC], %o7
        ld      [%g7 + T_SP], %sp
        load_window %sp
        mov     %g6, %o0
        load_callers %g1
        add     %g3, %g1, %g2
        window_above %g2, %g1, %g4
        wr      %g1, %wim
        traps_on %g3
        retl
         nop
        end     switch_stacks

// A new thread's first switch_stacks returns here, in the frame that thread_load made.
        entry   thread_start
        call    finish_switch
         nop
        mov     %i0, %o0
        call    %i7
         mov    %i1, %o1
        call    thread_exit
         nop
        end     thread_start

        entry   interrupt_thread_start
        call    interrupt_thread
         clr    %fp
        end     interrupt_thread_start

// void call_on_stack(void (*function)(int), int argument, caddr_t top)
        entry   call_on_stack
        save    %o2, -FRAME, %sp
        call    %i0
         mov    %i1, %o0
        ret
         restore
        end     call_on_stack

        entry   on_trap
        ld      [%g7 + T_ONTRAP], %o1
        st      %o1, [%o0 + OT_PREV]
        b       setjmp
         st     %o0, [%g7 + T_ONTRAP]
        end     on_trap

        entry   on_fault
        st      %o0, [%g7 + T_ONFAULT]
        end     on_fault

        entry   setjmp
        st      %o7, [%o0]
        st      %sp, [%o0 + 4]
        retl
         clr    %o0
        end     setjmp

// Unwinds a window at a time, so that each frame comes back in the window that it had: the way out of a trap relies on
// finding itself in the window in which it came in.
        entry   longjmp
        ld      [%o0], %g2
        ld      [%o0 + 4], %g3
1:      cmp     %sp, %g3
        bne,a   1b
         restore
        jmp     %g2 + 8
         mov    1, %o0
        end     longjmp
