@ A 32-bit ARM program that asks the debugger for services: it stops at
@ its system-call entry (the ".syscall" section) with a call identifier in
@ r0 and the arguments in r1 to r3, and finds the result in r0 when it is
@ resumed after the call. The identifier's bits 16 to 31 count the words
@ handed to the front end (identifier included); 0 asks the server itself.
    .syntax unified
    .cpu cortex-r5
    .arm
    .text
    .global _start, call_time, call_console, after_console, call_exit, call_malformed
    .global syscall_entry, console_text, console_length, results
    .equ    console_length, 6
_start:
    ldr     sp, =stack_top
    ldr     r4, =results
call_time:
    mov     r0, #14             @ the host's time in seconds
    mov     r1, #0
    bl      syscall_entry
    str     r0, [r4]
call_console:
    ldr     r0, =0x40001        @ console write: four words
    mov     r1, #1              @ standard output
    ldr     r2, =console_text
    mov     r3, #console_length
    bl      syscall_entry
after_console:
    str     r0, [r4, #4]
call_exit:
    mov     r0, #2              @ exit with status 3
    mov     r1, #3
    bl      syscall_entry
    b       .
call_malformed:
    ldr     r0, =0x50001        @ five words: more than a call may pass
    bl      syscall_entry
    b       .

    .ltorg

    .section .syscall, "ax"
syscall_entry:
    nop
    bx      lr

    .data
    .align 2
results:
    .word   0, 0
console_text:
    .ascii  "hello\n"
    .align 2
    .space  512
stack_top:
