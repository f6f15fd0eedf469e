/* A program that calls work(n) for n = 1, 2, 3 ... as many times as the
   first argument of main says (the value r0 or x0 holds at the start; 0
   for a loop as good as endless), then exits with a status. The same
   source runs on a 32-bit ARM core and on an AArch64 core. A breakpoint
   on work() stops each call with its n as the first argument. */

#ifdef __aarch64__
#define EXIT_STATUS 5
#else
#define EXIT_STATUS 3
#endif

volatile unsigned long work_done;

__attribute__((noinline)) void work(unsigned long n) { work_done = n; }

int main(unsigned long rounds) {
    if (rounds == 0) rounds = ~0ul;
    for (unsigned long n = 1; n <= rounds; ++n) work(n);
    return EXIT_STATUS;
}
