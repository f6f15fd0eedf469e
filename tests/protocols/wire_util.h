// Helpers for the codec tests of the generated protocols: expected field
// bytes written out word by word, the fields an outgoing message holds, and
// log texts.
#pragma once

#include <cstring>
#include <string>

#include "shared/stp_transport/STPLog.h"
#include "shared/stp_transport/stp_test_util.h"

inline uint32_t tag(int32_t id, uint32_t kind) { return static_cast<uint32_t>(id) << 8 | kind; }

inline Bytes pad4(Bytes b) {
    while (b.size() % 4) b.push_back(0);
    return b;
}

// The fields written so far into an outgoing message, up to the next
// multiple of 4 (where the next field would start), without terminator.
inline Bytes fields_of(const STPMessage& m) {
    return pad4(Bytes(m.bytes.begin + m.headerLength, m.bytes.begin + m.bytes.writeOffset()));
}

inline Bytes i8_field(int32_t id, uint8_t v) { return words({tag(id, STP_FIELD_INT8), v}); }
inline Bytes i32_field(int32_t id, uint32_t v) { return words({tag(id, STP_FIELD_INT32), v}); }
// High word first: messages without the low-word-first flag.
inline Bytes i64_field(int32_t id, uint64_t v) {
    return words({tag(id, STP_FIELD_INT64), static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)});
}
inline Bytes str_field(int32_t id, const char* s) {
    if (!s) return words({tag(id, STP_FIELD_STRING), 0});
    Bytes b = words({tag(id, STP_FIELD_STRING), static_cast<uint32_t>(std::strlen(s) + 1)});
    b.insert(b.end(), s, s + std::strlen(s) + 1);
    return pad4(b);
}
// A record field around content whose last `pad` bytes are alignment.
inline Bytes rec_field(int32_t id, const Bytes& content, uint32_t pad = 0) {
    return concat(words({tag(id, STP_FIELD_RECORD), static_cast<uint32_t>(content.size()) - pad}), content);
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The four-word body of a TCS_ID.
inline Bytes id_body(uint64_t number, uint32_t type, uint32_t uniquifier = 0) {
    return words({static_cast<uint32_t>(number), static_cast<uint32_t>(number >> 32), type, uniquifier});
}

template <class T, class Log>
std::string log_of(const T& v, Log log) {
    STPLog text;
    log(v, text);
    return text.text();
}
