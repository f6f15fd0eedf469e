@ A plain 32-bit ARM program without a target agent: a tight loop, and a
@ data block of one repeated word that fills the memory where the QIPC
@ agent program keeps its rings, doorbell and counters (linked where that
@ program's data is). A test that loads it over the agent program can
@ tell its bytes from anything written into that memory afterwards.
    .syntax unified
    .cpu cortex-r5
    .arm
    .text
    .global _start, fill_block
_start:
    b       _start
    .data
fill_block:
    .fill   0xc00, 4, 0x600df00d
