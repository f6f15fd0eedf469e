// A small AArch64 program for run-control tests: a counted loop, a
// function call, a store to memory and a tight loop at the end; apart, a
// loop that waits for an interrupt.
    .text
    .global _start, count_loop, loop_done, add_three, after_call, after_store
    .global straight, tight_loop, result, idle_loop
_start:
    ldr     x0, =stack_top
    mov     sp, x0
    mov     x4, #0
count_loop:
    add     x4, x4, #1
    cmp     x4, #5
    b.ne    count_loop
loop_done:
    mov     x0, #7
    bl      add_three
after_call:
    ldr     x1, =result
    str     x0, [x1]
after_store:
straight:
    add     x2, x0, #1
    lsl     x3, x2, #2
    sub     x3, x3, #4
    str     x3, [x1, #8]
tight_loop:
    b       tight_loop

add_three:
    add     x0, x0, #3
    ret

// A core that waits for an interrupt, which never comes.
idle_loop:
    wfi
    b       idle_loop

    .ltorg

    .data
    .align 4
result:
    .quad   0, 0
    .space  1024
stack_top:
