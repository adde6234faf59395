// The accesses that may fault. Each is a leaf that returns 0; after a fault that cannot be resolved, the trap handler
// makes it return an error number instead.
#include "kplt/support/copy.inc"
#include "kplt/trap/macros.inc"

        .text
        .globl  guarded_start, guarded_end
guarded_start:

        entry   guarded_copy                    // (to, from, size)
        clr     %g1
        copy_bytes 4096, 1
        end     guarded_copy

        entry   guarded_zero                    // (to, size)
        clr     %g1
        mov     %o1, %o2
        clr     %o4
        clr     %o5
        fill_bytes
        end     guarded_zero

// (to, from, size): a copy of whole doublewords, both addresses on doublewords and `size` at most
// GUARDED_DOUBLEWORDS_MAX. It enters a run of moves part of the way through, so that the run ends with the last
// doubleword: each move takes 8 bytes of code, as many as it copies, so the way in is `size` bytes before the end.
        entry   guarded_copy_doublewords
        add     %o2, -256, %o3          // size - 256: the copy starts 256 - size bytes into the run
        add     %o0, %o3, %o0           // the addresses that the run's first move would take
        sethi   %hi(2f), %o4
        sub     %o4, %o2, %o4
        jmp     %o4 + %lo(2f)
         add    %o1, %o3, %o1
        .set    .Lmove_at, 0
        .rept   256 / 8
        ldd     [%o1 + .Lmove_at], %o4
        std     %o4, [%o0 + .Lmove_at]
        .set    .Lmove_at, .Lmove_at + 8
        .endr
2:      retl
         clr    %o0
        end     guarded_copy_doublewords

// (to, from, size, copied): stops after a terminator, and returns 0, or -1 if `size` bytes hold none. Keeps *copied up
// to date only at the end.
// Where the two addresses are alike aligned it moves a word at a time once they reach a word boundary, and only while a
// whole word of the `size` bytes is left, so it reads nothing past them. A word may hold bytes after the terminator,
// but being aligned it lies in the page of the terminator, so its load can fault only where the bytes' loads would. A
// word that holds a NUL is stored a byte at a time up to it, so nothing after the terminator is written.
        entry   guarded_copy_string
        xor     %o0, %o1, %o4
        btst    3, %o4
        bnz     7f                      // not alike aligned
         clr    %o5                     // bytes moved
        sethi   %hi(0x01010101), %g2
        or      %g2, %lo(0x01010101), %g2
        btst    3, %o1
        bnz     1f                      // not on a word yet
         sll    %g2, 7, %g3             // 0x80808080
        cmp     %o2, 4
        bgeu,a  5f                      // on a word, with a whole one to move
         sub    %o2, 4, %g1
1:      cmp     %o5, %o2                // a byte at a time up to a word boundary
        be      9f
         add    %o1, %o5, %o4
        btst    3, %o4
        bz,a    2f
         sub    %o2, %o5, %o4
3:      ldub    [%o1 + %o5], %o4
        stb     %o4, [%o0 + %o5]
        tst     %o4
        bnz     1b
         inc    %o5
        b,a     10f
2:      cmp     %o4, 4                  // then a word at a time, while a whole one is left
        blu     3b
         sub    %o2, 4, %g1             // the last offset that a whole word follows
5:      ld      [%o1 + %o5], %o4
4:      sub     %o4, %g2, %g4           // leaves a bit of 0x80808080 set if and only if a byte is 0
        andn    %g4, %o4, %g4
        andcc   %g4, %g3, %g0
        bnz,a   6f
         srl    %o4, 24, %g4
        st      %o4, [%o0 + %o5]
        add     %o5, 4, %o5
        cmp     %o5, %g1
        bleu,a  4b
         ld     [%o1 + %o5], %o4
        b,a     1b
6:      stb     %g4, [%o0 + %o5]        // the bytes of the word that holds the NUL, up to it
        tst     %g4
        bz      10f
         inc    %o5
        srl     %o4, 16, %g4
        stb     %g4, [%o0 + %o5]
        andcc   %g4, 0xff, %g0
        bz      10f
         inc    %o5
        srl     %o4, 8, %g4
        stb     %g4, [%o0 + %o5]
        andcc   %g4, 0xff, %g0
        bz      10f
         inc    %o5
        stb     %o4, [%o0 + %o5]
        inc     %o5
10:     st      %o5, [%o3]              // ended by a terminator
        retl
         clr    %o0
7:      tst     %o2                     // a byte at a time throughout
        bz      9f
         nop
8:      ldub    [%o1 + %o5], %o4
        stb     %o4, [%o0 + %o5]
        tst     %o4
        bz      10b
         inc    %o5
        cmp     %o5, %o2
        bne,a   8b + 4
         ldub   [%o1 + %o5], %o4
9:      st      %o5, [%o3]              // ended by the limit
        retl
         mov    -1, %o0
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
