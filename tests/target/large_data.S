// 32 MiB of initialised data, linked beside the demo program: a program
// whose download takes a while, for what happens during one.
    .section .large, "aw", %progbits
    .global large_data
large_data:
    .fill 0x800000, 4, 0x5aa5c33c
