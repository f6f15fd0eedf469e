@ A small ARM program for the loader tests: code, initialised data, a
@ zero-initialised area, a stack section and a boot-argument block.
    .syntax unified
    .arm
    .text
    .global _start
_start:
    ldr r0, =counter
    ldr r1, [r0]
    add r1, r1, #1
    str r1, [r0]
    b _start

    .data
message:
    .asciz "loaded by the debug server"
    .word 0x11223344

    .bss
counter:
    .space 256

    .section .stack, "aw", %nobits
    .space 0x800

    .section .bootargs, "aw", %nobits
    .balign 32
    .space 0x400
