/* A small C program for the loader tests whose image holds the tables
 * toolchains put inside the loadable segments: a constructor, a destructor
 * and an early initialiser (the three array sections) and, because it is
 * built with unwind tables, the ARM unwind index. */
volatile unsigned counter = 5;
unsigned table[4] = {1, 2, 3, 4};
unsigned zeroed[16];

__attribute__((constructor)) static void start_counter(void) { counter = 0x1234; }
__attribute__((destructor)) static void stop_counter(void) { counter = 0; }

static void early_setup(void) { table[0] = 7; }
__attribute__((section(".preinit_array"), used)) static void (*const early[])(void) = {early_setup};

void _start(void) {
    for (;;) counter += table[counter & 3] + zeroed[counter & 15];
}

/* The unwind index names the compact personality routine; nothing unwinds
 * in this program. */
void __aeabi_unwind_cpp_pr0(void) {}
