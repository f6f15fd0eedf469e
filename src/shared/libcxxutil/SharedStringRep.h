// Representations of SharedString; private to its implementation files.
//
// Block layouts, from the start of the block:
//   plain:    header word; characters; NUL
//   growable: text end; capacity end; header word; characters; NUL; room
// The header word is count * 32 + header size (8 or 24). Only its low 32
// bits take part in counting.
#pragma once

#include <cstdint>
#include <cstring>

namespace shared_string_rep {

constexpr uint32_t kCountUnit = 32;
constexpr uint32_t kPlainHeader = 8;
constexpr uint32_t kGrowableHeader = 24;
// A growable representation held by one string: the only one written in
// place.
constexpr uint32_t kPrivateGrowable = kCountUnit + kGrowableHeader;

inline uint32_t header(const char* text) {
    uint32_t low = 0;
    std::memcpy(&low, text - 8, sizeof low);
    return low;
}

inline void setHeader(char* text, uint32_t low) { std::memcpy(text - 8, &low, sizeof low); }

inline char* textEnd(const char* text) {
    char* p = nullptr;
    std::memcpy(&p, text - 24, sizeof p);
    return p;
}

inline void setTextEnd(char* text, char* at) { std::memcpy(text - 24, &at, sizeof at); }

inline char* capacityEnd(const char* text) {
    char* p = nullptr;
    std::memcpy(&p, text - 16, sizeof p);
    return p;
}

inline bool isGrowable(const char* text) { return (header(text) & 31) == kGrowableHeader; }

// The static null and empty texts; never counted, never freed.
bool isStatic(const char* text);
char* nullText();
char* emptyText();

// A plain copy of n characters (the result ends at the first NUL).
char* newPlain(const char* s, int64_t n);
// A growable representation for needed characters including the NUL, all
// zero, with its text end on the NUL: room for 2 * needed + 7 characters.
char* newGrowable(int64_t needed);
void addRef(char* text);
void release(char* text);
int64_t length(const char* text);

}  // namespace shared_string_rep
