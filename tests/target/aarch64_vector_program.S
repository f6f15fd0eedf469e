// A small AArch64 program for the vector registers. It loads v0-v31 from
// `table` (v2 all 0xee bytes, the others bytes that differ in each half)
// and then, for good: stops at `loaded`, stores v0-v31 to `seen` (32 x 16
// bytes, v0 first, each least significant byte first) and stops at
// `stored`. A debugger that writes the registers at `loaded` finds at
// `seen` what the program holds in them.
    .text
    .global _start, loaded, stored, table, seen
_start:
    // Let the program use the FP/SIMD registers (CPACR_EL1.FPEN).
    mrs     x0, cpacr_el1
    orr     x0, x0, #(3 << 20)
    msr     cpacr_el1, x0
    isb
    ldr     x0, =table
    .macro  pair op, a, b
    \op     q\a, q\b, [x0], #32
    .endm
    .macro  all op
    pair    \op, 0, 1
    pair    \op, 2, 3
    pair    \op, 4, 5
    pair    \op, 6, 7
    pair    \op, 8, 9
    pair    \op, 10, 11
    pair    \op, 12, 13
    pair    \op, 14, 15
    pair    \op, 16, 17
    pair    \op, 18, 19
    pair    \op, 20, 21
    pair    \op, 22, 23
    pair    \op, 24, 25
    pair    \op, 26, 27
    pair    \op, 28, 29
    pair    \op, 30, 31
    .endm
    all     ldp
loaded:
    ldr     x0, =seen
    all     stp
stored:
    b       loaded

    .ltorg

    .data
    .align 4
table:
    .set    .Lreg, 0
    .rept   32
    .set    .Lpos, 0
    .rept   16
    .if     .Lreg == 2
    .byte   0xee
    .else
    .byte   ((.Lreg * 16 + .Lpos) * 5 + 0x11) & 0xff
    .endif
    .set    .Lpos, .Lpos + 1
    .endr
    .set    .Lreg, .Lreg + 1
    .endr
seen:
    .space  512
