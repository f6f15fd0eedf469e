// Reads a peer's binary message body with the field readers, in an order
// the input itself chooses. The first byte picks the word order, the next
// 32 bytes are the script of lookups (reader and field id), the rest is the
// body (byte arrays read in place are changed there). Every read must stay inside the message, and nested windows inside
// their parents.
#include <cstdint>
#include <cstring>
#include <vector>

#include "shared/gen_memory.h"
#include "shared/stp_transport/STPMessage.h"

namespace {

constexpr size_t kScript = 32;

void check_window(const STPMessage& m) {
    const ByteBuffer& b = m.bytes;
    if (b.readPos < b.begin || b.readPos > b.writePos || b.writePos > b.end) __builtin_trap();
    if (m.windowEnd < 0 || m.windowEnd > b.capacity()) __builtin_trap();
    if (m.resumeOffset < 0 || m.resumeOffset > m.windowEnd) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + kScript || size > (1u << 20)) return 0;
    const uint8_t* script = data + 1;
    const uint8_t* body = data + 1 + kScript;
    size_t body_size = size - 1 - kScript;
    std::vector<uint8_t> packet(STP_HEADER_BYTES + body_size);
    uint32_t header[STP_HEADER_WORDS] = {STP_HEADER_BYTES, static_cast<uint32_t>(body_size), 1, 2, 2, 0,
                                         STP_TYPE_BINARY,  7, (data[0] & 1) ? STP_FLAG_LOW_WORD_FIRST : 0u, 0, 1};
    std::memcpy(packet.data(), header, sizeof header);
    if (body_size) std::memcpy(packet.data() + STP_HEADER_BYTES, body, body_size);
    STPMessage m(packet.data(), STP_HEADER_BYTES, static_cast<int32_t>(body_size));

    std::vector<uint64_t> saved;
    for (size_t i = 0; i < kScript; ++i) {
        uint8_t op = script[i] >> 4;
        // Small ids, the list ids, and -1.
        int32_t id = (script[i] & 0xF) == 0xF ? -1 : (script[i] & 0xF) == 0xE ? 23 : (script[i] & 0xF) == 0xD ? 22 : script[i] & 0xF;
        switch (op) {
        case 0: m.getInt8(id); break;
        case 1: m.getInt16(id); break;
        case 2: m.getInt32(id); break;
        case 3: m.getInt64(id); break;
        case 4: m.getDouble(id); break;
        case 5: {
            char* s = m.getString(id);
            if (s && std::strlen(s) > body_size) __builtin_trap();
            gen_free_hook(s);
            break;
        }
        case 6: {
            uint64_t a[8];
            m.getArray(id, a, 8, 1 << (id & 3));
            break;
        }
        case 7: {
            int32_t count = -1;
            void* p = m.getArrayAlloc(id, &count, 1 << (id & 3));
            if (count < 0 || (count > 0) != (p != nullptr)) __builtin_trap();
            if (static_cast<size_t>(count) > body_size) __builtin_trap();
            gen_free_hook(p);
            break;
        }
        case 8: {
            int32_t n = m.getListCount();
            if (n < 0 || static_cast<size_t>(n) > body_size) __builtin_trap();
            break;
        }
        case 9:
        case 10:
            if (saved.size() < 64) {
                uint64_t s = 0;
                int32_t outer = m.windowEnd;
                m.enterField(id, &s);
                if (m.windowEnd > outer) __builtin_trap();
                saved.push_back(s);
            }
            break;
        case 11:
        case 12:
            if (!saved.empty()) {
                m.leaveField(saved.back());
                saved.pop_back();
            }
            break;
        case 13: {
            // A byte array in place: inside the message, and the elements
            // it says are there (a byte is written to each end).
            uint8_t* bytes = nullptr;
            uint32_t count = 0;
            if (m.getBytesRef(id, &bytes, &count) && count > 0) {
                if (bytes < m.bytes.begin || bytes + count > m.bytes.begin + m.packetLength()) __builtin_trap();
                bytes[0] ^= 1;
                bytes[count - 1] ^= 1;
            }
            break;
        }
        default: m.findField(id); break;
        }
        check_window(m);
    }
    return 0;
}
