// An AArch64 program that asks the debugger for services: it stops at
// its system-call entry (the ".syscall" section) with a call identifier in
// x0 and the arguments in x1 to x3, and finds the result in x0 when it is
// resumed after the call. The identifier's bits 16 to 31 count the words
// handed to the front end (identifier included); 0 asks the server itself.
    .text
    .global _start, call_time, call_console, after_console, call_exit, call_malformed
    .global syscall_entry, console_text, console_length, results
    .equ    console_length, 6
_start:
    ldr     x0, =stack_top
    mov     sp, x0
    ldr     x4, =results
call_time:
    mov     x0, #14             // the host's time in seconds
    mov     x1, #0
    bl      syscall_entry
    str     x0, [x4]
call_console:
    ldr     x0, =0x40001        // console write: four words
    mov     x1, #1              // standard output
    ldr     x2, =console_text
    mov     x3, #console_length
    bl      syscall_entry
after_console:
    str     x0, [x4, #8]
call_exit:
    mov     x0, #2              // exit with status 3
    mov     x1, #3
    bl      syscall_entry
    b       .
call_malformed:
    ldr     x0, =0x50001        // five words: more than a call may pass
    bl      syscall_entry
    b       .

    .ltorg

    .section .syscall, "ax"
syscall_entry:
    nop
    ret

    .data
    .align 3
results:
    .quad   0, 0
console_text:
    .ascii  "hello\n"
    .align 4
    .space  512
stack_top:
