// Feeds arbitrary bytes through the ByteBuffer readers, as a peer's message
// body would arrive. The first byte picks the word order; every further
// step takes an opcode from the data itself and runs one reader, so that
// counts, lengths and element sizes come from the input. Strings handed
// out in place must be terminated inside the storage.
#include <cstdint>
#include <cstring>

#include "shared/gen_memory.h"
#include "shared/libcxxutil/ByteBuffer.h"

namespace {

void check_ref(const ByteBuffer& b, const char* s) {
    if (!s) return;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s);
    if (p < b.begin || p >= b.writePos) __builtin_trap();
    if (!std::memchr(p, 0, static_cast<size_t>(b.writePos - p))) __builtin_trap();
}

void check_cursor(const ByteBuffer& b) {
    if (b.readPos < b.begin || b.readPos > b.writePos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    ByteBuffer b(data + 1, static_cast<int>(size - 1));
    b.lowWordFirst = data[0] & 1;
    const int sizes[] = {1, 2, 4, 8, 3};
    for (int step = 0; step < 4096 && b.readPos < b.writePos; ++step) {
        uint8_t op = b.getU8();
        int s = sizes[(op >> 4) % 5];
        switch (op & 15) {
            case 0: b.getU16(); break;
            case 1: b.getU32(); break;
            case 2: b.getU64(); break;
            case 3: b.getDouble(); break;
            case 4: gen_free_hook(b.getString()); break;
            case 5: check_ref(b, b.getStringRef()); break;
            case 6: {
                int count = -1;
                void* block = b.getCountedArray(&count, s);
                if (count < 0 || (count == 0) != (block == nullptr)) __builtin_trap();
                // Touch every element: the block must hold count of them.
                if (block) std::memset(block, 0xA5, static_cast<size_t>(count) * static_cast<size_t>(s));
                gen_free_hook(block);
                break;
            }
            case 7: {
                uint8_t out[8 * 16];
                b.getArray(out, (op >> 4) & 15, 8);
                break;
            }
            case 8: gen_free_hook(b.readLine((op & 16) != 0)); break;
            case 9: {
                int off = b.getU8();
                int count = -1;
                gen_free_hook(b.getCountedArrayAt(&off, &count, s));
                gen_free_hook(b.getStringAt(&off));
                check_ref(b, b.getStringRefAt(&off));
                b.getU64At(&off);
                if (off < 0 || off > b.writeOffset()) __builtin_trap();
                break;
            }
            case 10: b.skip(static_cast<int8_t>(b.getU8())); break;
            case 11: b.lowWordFirst ^= 1; break;
            default: b.getU8(); break;
        }
        check_cursor(b);
    }

    // The process-output path: fold the same bytes in two chunks, then
    // read every line back.
    ByteBuffer out;
    size_t half = size / 2;
    out.appendOutput(data, static_cast<int>(half));
    out.appendOutput(data + half, static_cast<int>(size - half));
    if (out.writeOffset() > static_cast<int>(size)) __builtin_trap();
    while (char* line = out.readLine(true)) gen_free_hook(line);
    return 0;
}
