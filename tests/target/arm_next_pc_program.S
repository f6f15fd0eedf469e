@ A 32-bit ARM program that runs straight from _start to done through the
@ kinds of control flow that the next-instruction predictor decodes:
@ conditional branches taken and not, a load into the pc, calls and
@ returns by pop, interworking branches, BXJ, table branches, IT blocks
@ and compare-and-branch. Tests step it one instruction at a time.
    .syntax unified
    .cpu cortex-r5
    .arm
    .text
    .global _start, done
_start:
    ldr     sp, =stack_top
    mov     r0, #0
    cmp     r0, #0
    beq     1f                  @ taken
    mov     r0, #9
1:  bne     2f                  @ not taken
    adr     r1, arm_vector
    ldr     pc, [r1]            @ load into the pc
2:  b       2b
arm_vector:
    .word   arm_target
arm_target:
    bl      arm_function
    addeq   r0, r0, #1          @ conditional, not a branch
    ldr     r3, =thumb_code
    blx     r3                  @ into Thumb
back_in_arm:
    ldr     r5, =after_bxj
    bxj     r5                  @ as BX
after_bxj:
    ldr     r6, =thumb_tail
    bx      r6
arm_function:
    push    {r4, lr}
    mov     r4, #3
    ldmfd   sp!, {r4, pc}       @ return by a load multiple

    .thumb
    .thumb_func
thumb_code:
    push    {r4, lr}
    movs    r0, #1
    tbb     [pc, r0]
tbb_table:
    .byte   (tbb_zero - tbb_table) / 2
    .byte   (tbb_one - tbb_table) / 2
    .align  1
tbb_zero:
    b       tbb_zero
tbb_one:
    movs    r0, #2
    tbh     [pc, r0, lsl #1]
tbh_table:
    .hword  (tbh_zero - tbh_table) / 2
    .hword  (tbh_one - tbh_table) / 2
    .hword  (tbh_two - tbh_table) / 2
tbh_zero:
    b       tbh_zero
tbh_one:
    b       tbh_one
tbh_two:
    cmp     r0, #2
    itt     eq
    moveq   r1, #1
    beq     it_target           @ a branch that ends an IT block
    b       tbh_two
it_target:
    movs    r2, #0
    cbz     r2, cbz_target      @ taken
    b       it_target
cbz_target:
    cbnz    r2, cbnz_target     @ not taken
    bl      thumb_function
    pop     {r4, pc}            @ back to ARM: lr came from BLX
cbnz_target:
    b       cbnz_target
thumb_function:
    push    {r7, lr}
    adds    r7, r7, #1
    pop     {r7, pc}            @ return by pop
    .thumb_func
thumb_tail:
    ldr     r4, =thumb_end
    mov     pc, r4              @ a plain branch: stays in Thumb state
    .thumb_func
thumb_end:
    ldr     r4, =done
    bx      r4
    .ltorg

    .arm
done:
    b       done

    .data
    .space  256
stack_top:
