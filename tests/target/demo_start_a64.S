// Start-up of the AArch64 demo program: a stack, main, and main's answer
// as the exit status through the system-call entry.

// The debugger stops the program at the first instruction and returns
// past it with the call's result in x0.
    .section .syscall, "ax"
    .global __dosyscall
__dosyscall:
    nop
    ret

    .text
    .global _start
_start:
    ldr     x9, =demo_stack_top  // x0 is main's first argument
    mov     sp, x9
    bl      main
    mov     w1, w0
    mov     w0, #2
    bl      __dosyscall
1:  b       1b

    .bss
    .align 4
    .space  4096
    .global demo_stack_top
demo_stack_top:
