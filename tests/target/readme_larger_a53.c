/* A program for the A53 larger than the README's example, built with the
   README's command line for it: the README's start-up and system-call
   entry, then a table of structs, calls, read-only and zeroed data, and
   numbers printed in decimal, so that its code and data pass the sizes
   where a linker's layout choices begin to matter. */
__asm__(".pushsection .text\n"
        ".global _start\n"
        "_start:\n"
        "    ldr x9, =hello_stack + 8192\n"
        "    mov sp, x9\n"
        "    bl main\n"
        "    mov w1, w0\n"
        "    mov w0, #2\n"
        "    bl __dosyscall\n"
        "1:  b 1b\n"
        ".popsection\n"
        ".pushsection .syscall, \"ax\"\n"
        ".global __dosyscall\n"
        "__dosyscall:\n"
        "    nop\n"
        "    ret\n"
        ".popsection\n");

long __dosyscall(unsigned long id, unsigned long a, unsigned long b, unsigned long c);

__attribute__((aligned(16))) unsigned char hello_stack[8192];

struct pump {
    unsigned number;
    unsigned litres;
    unsigned rpm;
};

static struct pump pumps[] = {
    {1, 12, 300}, {2, 7, 1450}, {3, 31, 980}, {4, 0, 0}, {5, 18, 2200},
};

static char line[128];
static unsigned long used;

static void put_text(const char* text) {
    while (*text && used < sizeof line) line[used++] = *text++;
}

static void put_number(unsigned long value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0 && used < sizeof line) line[used++] = digits[--count];
}

static void end_line(void) {
    if (used < sizeof line) line[used++] = '\n';
    __dosyscall(0x40001, 1, (unsigned long)line, used);
    used = 0;
}

static const struct pump* fastest(const struct pump* list, unsigned count) {
    const struct pump* best = list;
    for (unsigned i = 1; i < count; ++i) {
        if (list[i].rpm > best->rpm) best = &list[i];
    }
    return best;
}

int main(void) {
    const unsigned count = sizeof pumps / sizeof pumps[0];
    unsigned long total = 0;
    for (unsigned i = 0; i < count; ++i) {
        put_text("pump ");
        put_number(pumps[i].number);
        put_text(": ");
        put_number(pumps[i].litres);
        put_text(" l at ");
        put_number(pumps[i].rpm);
        put_text(" rpm");
        end_line();
        total += pumps[i].litres;
    }
    put_text("total ");
    put_number(total);
    put_text(" l, fastest pump ");
    put_number(fastest(pumps, count)->number);
    end_line();
    return (int)total;
}
