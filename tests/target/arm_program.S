@ A small 32-bit ARM program for run-control tests: a counted loop, a
@ function call, a store to memory, a call into Thumb code and a tight
@ loop at the end; apart, a loop that waits for an interrupt. Every label
@ the tests stop at is global.
    .syntax unified
    .cpu cortex-r5
    .arm
    .text
    .global _start, count_loop, loop_done, add_three, after_call, after_store
    .global after_thumb, tight_loop, thumb_add, thumb_straight, result, idle_loop
_start:
    ldr     sp, =stack_top
    mov     r4, #0
count_loop:
    add     r4, r4, #1
    cmp     r4, #5
    bne     count_loop
loop_done:
    mov     r0, #7
    bl      add_three
after_call:
    ldr     r1, =result
    str     r0, [r1]
after_store:
    ldr     r2, =thumb_add
    blx     r2
after_thumb:
    str     r0, [r1, #4]
tight_loop:
    b       tight_loop

add_three:
    add     r0, r0, #3
    bx      lr

@ A core that waits for an interrupt, which never comes.
idle_loop:
    wfi
    b       idle_loop

    .thumb
    .thumb_func
thumb_add:
    adds    r0, r0, #1
thumb_straight:
    lsls    r3, r0, #1
    adds    r0, r0, r3
    movw    r3, #0x1234
    adds    r0, #2
    mov     r5, r3
    add     r5, r5, r5, lsl #1
    bx      lr

    .ltorg

    .data
    .align 2
result:
    .word   0, 0
    .space  1024
stack_top:
