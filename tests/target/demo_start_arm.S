@ Start-up of the 32-bit ARM demo program: a stack, main, and main's
@ answer as the exit status through the system-call entry. Built with
@ -mthumb it is Thumb code, and its entry address is odd, as the ARM ELF
@ convention marks Thumb code.
    .syntax unified
    .cpu cortex-r5
#ifdef __thumb__
    .thumb
#define FUNCTION .thumb_func
#else
    .arm
#define FUNCTION
#endif

@ The debugger stops the program at the first instruction and returns
@ past it with the call's result in r0.
    .section .syscall, "ax"
    .global __dosyscall
    .type   __dosyscall, %function
    FUNCTION
__dosyscall:
    nop
    bx      lr

    .text
    .global _start
    .type   _start, %function
    FUNCTION
_start:
    ldr     sp, =demo_stack_top
    bl      main
    mov     r1, r0
    mov     r0, #2
    bl      __dosyscall
1:  b       1b

    .bss
    .align 3
    .space  4096
    .global demo_stack_top
demo_stack_top:
