/* The work loop of work_loop.c with the end that newlib-based programs
   have (the README's _exit among them): the exit call made over and over,
   so that a core that ran on past its end would enter it again at once.
   main's first argument (r0 or x0 at the start) is the number of work()
   calls before the end; 0 for a loop as good as endless. The same source
   runs on a 32-bit ARM core and on an AArch64 core. */

#ifdef __aarch64__
#define EXIT_STATUS 6
#else
#define EXIT_STATUS 4
#endif

long __dosyscall(unsigned long id, unsigned long a, unsigned long b, unsigned long c);

volatile unsigned long work_done;

__attribute__((noinline)) void work(unsigned long n) { work_done = n; }

int main(unsigned long rounds) {
    if (rounds == 0) rounds = ~0ul;
    for (unsigned long n = 1; n <= rounds; ++n) work(n);
    for (;;) __dosyscall(2, EXIT_STATUS, 0, 0);
}
