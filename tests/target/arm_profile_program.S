@ A 32-bit ARM program that profiles itself: it sets the sample rate and
@ hands the debugger an array of pcs through the profiling system call
@ (17), then exits (system call 2) with status 0. The debugger's
@ system-call breakpoint goes on syscall_entry (the ".syscall" section);
@ a served call resumes at the instruction after it, which returns.
@ Every sample but the last lies in the program's code; the last points
@ into its data.
    .syntax unified
    .cpu cortex-r5
    .arm
    .text
    .global _start, work, work_end, samples, sample_count, syscall_entry, done
_start:
    ldr     sp, =stack_top
    mov     r0, #17             @ profiling, address 0: the rate in r2
    mov     r1, #0
    ldr     r2, =1000
    bl      syscall_entry
    mov     r0, #17             @ profiling: r2 samples at r1
    ldr     r1, =samples
    ldr     r2, =sample_count
    ldr     r2, [r2]
    bl      syscall_entry
    mov     r0, #2              @ exit (0)
    mov     r1, #0
    bl      syscall_entry
done:
    b       done

work:
    add     r4, r4, #1
    add     r4, r4, #2
    add     r4, r4, #3
    bx      lr
work_end:
    .ltorg

    .section .syscall, "ax"
syscall_entry:
    nop
    bx      lr

    .data
    .align 2
sample_count:
    .word   (samples_end - samples) / 4
samples:
    .rept   500
    .word   work
    .endr
    .rept   600
    .word   work + 8
    .endr
    .word   sample_count
samples_end:
    .space  256
stack_top:
