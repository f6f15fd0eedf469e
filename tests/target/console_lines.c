/* A program that writes numbered lines to the console through the
   debugger's system-call service, one call per line, then exits. Main's
   first argument (r0 or x0 at the start) is the number of lines (10 when
   0), its second (r1 or x1) a tag that names the core in every line and
   in the exit status: "core 2 line 7" and, at the end, status 40 + tag.
   The same source runs on a 32-bit ARM core and on an AArch64 core. */

long __dosyscall(unsigned long id, unsigned long a, unsigned long b, unsigned long c);

#define SYSCALL_WRITE 0x40001ul

volatile unsigned long lines_written;
#ifdef WORK_BETWEEN_LINES
volatile unsigned long work_between;
#endif

/* Writes the decimal digits of value at out; answers how many. */
static unsigned long put_number(char* out, unsigned long value) {
    char digits[24];
    unsigned long n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (unsigned long i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return n;
}

static unsigned long put_text(char* out, const char* text) {
    unsigned long n = 0;
    while (text[n] != 0) {
        out[n] = text[n];
        ++n;
    }
    return n;
}

int main(unsigned long count, unsigned long tag) {
    char line[64];
    if (count == 0) count = 10;
    for (unsigned long k = 1; k <= count; ++k) {
        unsigned long n = put_text(line, "core ");
        n += put_number(line + n, tag);
        n += put_text(line + n, " line ");
        n += put_number(line + n, k);
        line[n++] = '\n';
        __dosyscall(SYSCALL_WRITE, 1, (unsigned long)line, n);
        lines_written = k;
#ifdef WORK_BETWEEN_LINES
        /* Busy for a while before the next line: the core runs between
           its calls instead of making the next one at once. */
        for (unsigned long i = 0; i < WORK_BETWEEN_LINES; ++i) work_between = i;
#endif
    }
    return (int)(40 + tag);
}
