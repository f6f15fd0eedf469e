@ Start-up of the QIPC target agent: a stack, then the agent's loop,
@ which never returns.
    .syntax unified
    .cpu cortex-r5
    .arm

    .text
    .global _start
_start:
    ldr     sp, =agent_stack_top
    bl      main
1:  b       1b

    .bss
    .align 3
    .space  4096
    .global agent_stack_top
agent_stack_top:
