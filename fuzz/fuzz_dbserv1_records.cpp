// Decodes arbitrary bytes as the body of each DBServ1 custom field type, as
// a front end's message would arrive, then logs, re-encodes and releases
// what was read. The first byte picks the type. A decoded count must never
// exceed the elements really held.
#include <cstdint>

#include "protocols/DBServ1_custom.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    ByteBuffer in(data + 1, static_cast<int>(size - 1));
    ByteBuffer out;
    TextBuffer log;
    switch (data[0] % 5) {
    case 0: {
        TCS_ID id;
        TCS_ID_init(&id);
        TCS_ID_read(&id, in);
        if (id.type < 0 || id.type > 10 || id.hostOnly) __builtin_trap();
        TCS_ID_log(id, log);
        TCS_ID_write(id, out);
        break;
    }
    case 1: {
        gadr_t a{};
        gadr_read(&a, in);
        gadr_log(a, log);
        gadr_write(a, out);
        break;
    }
    case 2: {
        U64_WORDS v;
        U64_WORDS_init(&v);
        U64_WORDS_read(&v, in);
        U64_WORDS_log(v, log);
        U64_WORDS_write(v, out);
        break;
    }
    case 3: {
        MVALUE v;
        MVALUE_init(&v);
        MVALUE_read(&v, in);
        MVALUE_log(v, log);
        MVALUE_write(v, out);
        break;
    }
    default: {
        SYSCALL_ARGS s;
        SYSCALL_ARGS_init(&s);
        SYSCALL_ARGS_read(&s, in);
        if (s.count > SYSCALL_ARGS_MAX_WORDS || (s.count == 0) != (s.args == nullptr)) __builtin_trap();
        SYSCALL_ARGS_log(s, log);
        SYSCALL_ARGS_write(s, out);
        SYSCALL_ARGS_destroy(&s);
        break;
    }
    }
    if (in.readPos < in.begin || in.readPos > in.writePos) __builtin_trap();
    return 0;
}
