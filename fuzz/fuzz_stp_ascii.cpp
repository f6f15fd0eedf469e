// Reads a peer's ascii message body with the key readers, in an order the
// input chooses: the first 24 bytes are the script (reader and key), the
// rest is the text. Answers in place must lie inside the body, counts must
// be bounded by it, and nothing may read past it (the body need not end
// with a NUL).
#include <cstdint>
#include <cstring>
#include <vector>

#include "shared/gen_memory.h"
#include "shared/genout.h"
#include "shared/stp_transport/STPMessage.h"

namespace {

// Each script byte is one step of the main loop: its low three bits pick the key and its upper
// five the reader. Byte 26, for example, has 26 & 7 = 2 and 26 >> 3 = 3, so it calls asciiGetWord
// with "id". Values 12 to 31 all end in asciiFindKey.
constexpr size_t kScript = 24;
// The & 7 mask indexes this table unchecked, so it must keep eight entries.
const char* const kKeys[] = {"a", "b", "id", "idx", "", "__action", "arr", "s"};

int32_t quiet(uint32_t, const char*, va_list) { return 0; }

// An empty answer may come with any pointer, null included. A non-empty one must start at or after
// the header's end and may stop exactly at the body's end.
void check_span(const STPMessage& m, const char* p, int32_t n) {
    const char* lo = reinterpret_cast<const char*>(m.bytes.begin);
    const char* hi = lo + m.headerLength + m.bodyLength;
    if (n < 0) __builtin_trap();
    if (n > 0 && (p < lo + m.headerLength || p + n > hi)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kScript || size > (1u << 20)) return 0;
    gen_message_hook = quiet;
    const uint8_t* script = data;
    size_t body_size = size - kScript;
    std::vector<uint8_t> packet(STP_HEADER_BYTES + body_size);
    uint32_t header[STP_HEADER_WORDS] = {STP_HEADER_BYTES, static_cast<uint32_t>(body_size), 1, 2, 2, 0,
                                         STP_TYPE_ASCII, 3, 0, 0, 1};
    std::memcpy(packet.data(), header, sizeof header);
    if (body_size) std::memcpy(packet.data() + STP_HEADER_BYTES, data + kScript, body_size);
    STPMessage m(packet.data(), STP_HEADER_BYTES, static_cast<int32_t>(body_size));

    // One stack serves arrays and records alike, so a script can hand asciiLeaveRecord a value
    // that asciiEnterArray saved.
    std::vector<int32_t> saved;
    for (size_t i = 0; i < kScript; ++i) {
        const char* key = kKeys[script[i] & 7];
        // Starting at -1 makes check_span trap when a reader returns without setting the length.
        int32_t n = -1;
        switch (script[i] >> 3) {
        case 0: m.asciiGetInt(key); break;
        case 1: m.asciiGetInt64(key); break;
        case 2: {
            char* s = m.asciiGetString(key);
            if (s && std::strlen(s) > body_size) __builtin_trap();
            gen_free_hook(s);
            break;
        }
        case 3: check_span(m, m.asciiGetWord(key, &n), n); break;
        case 4: check_span(m, m.asciiGetQuoted(key, &n), n); break;
        case 5: check_span(m, m.asciiNextWord(&n), n); break;
        case 6: check_span(m, m.asciiFirstWord(&n), n); break;
        case 7:
        case 8:
            if (saved.size() < 64) {
                int32_t s = 0;
                int32_t count = m.asciiEnterArray(key, &s);
                if (count < 0 || static_cast<size_t>(count) > body_size) __builtin_trap();
                saved.push_back(s);
            }
            break;
        case 9:
            if (!saved.empty()) {
                m.asciiLeaveArray(saved.back());
                saved.pop_back();
            }
            break;
        case 10:
            if (saved.size() < 64) {
                int32_t s = 0;
                m.asciiEnterRecord(&s);
                saved.push_back(s);
            }
            break;
        case 11:
            if (!saved.empty()) {
                m.asciiLeaveRecord(saved.back());
                saved.pop_back();
            }
            break;
        default: {
            // The offset counts from the start of the packet, header included; a negative answer
            // is accepted as it is.
            int32_t at = m.asciiFindKey(key);
            if (at >= 0 && (at < m.headerLength || at > m.headerLength + m.bodyLength)) __builtin_trap();
            break;
        }
        }
        const ByteBuffer& b = m.bytes;
        // This holds after every step, whatever reader ran; a cursor resting at writePos is
        // allowed.
        if (b.readPos < b.begin || b.readPos > b.writePos) __builtin_trap();
    }
    return 0;
}
