/* The demo program: sums a few numbers, greets on the console through the
   debugger's system-call service and exits with a status. The same source
   runs on a 32-bit ARM core and on an AArch64 core; each says which. */

/* The system-call entry (demo_start_*.S): the call identifier first (call
   number in bits 0-15, number of argument words in bits 16-31), then its
   arguments. */
long __dosyscall(unsigned long id, unsigned long a, unsigned long b, unsigned long c);

#define SYSCALL_WRITE 0x40001ul

#ifdef __aarch64__
static const char greeting[] = "hello from the A53 demo program\n";
#define EXIT_STATUS 5
#else
static const char greeting[] = "hello from the R5 demo program\n";
#define EXIT_STATUS 3
#endif

volatile unsigned long demo_sum;

static long demo_write(int fd, const char* text, unsigned long length) {
    return __dosyscall(SYSCALL_WRITE, (unsigned long)fd, (unsigned long)text, length);
}

int main(void) {
    unsigned long sum = 0;
    for (unsigned long i = 1; i <= 5; ++i) sum += i;
    demo_sum = sum;
    demo_write(1, greeting, sizeof greeting - 1);
    return EXIT_STATUS;
}
