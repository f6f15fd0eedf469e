// SharedString: in-place edits, comparison, searching and derived texts.
#include <cstring>

#include "shared/gen_memory.h"
#include "shared/gen_tokenize.h"
#include "shared/libcxxutil/SharedString.h"
#include "shared/libcxxutil/SharedStringRep.h"

namespace rep = shared_string_rep;

// Even a plain text with a single holder is copied, since only the growable form records an end
// and spare room. Other holders keep the old representation; adopt drops just this string's count.
void SharedString::makePrivate() {
    if (rep::header(text) == rep::kPrivateGrowable) return;
    int64_t len = rep::length(text);
    char* t = rep::newGrowable(len + 1);
    std::memcpy(t, text, static_cast<size_t>(len));
    adopt(t);
}

char* SharedString::setChar(int pos, char c) {
    if (pos < 0 || pos >= length()) return nullptr;
    makePrivate();
    text[pos] = c;
    // Characters after the new NUL stay in the block: cutting "hello" at 2 gives length 2 with
    // "lo" still behind it. That is why reserve writes a fresh NUL after the room it hands out.
    if (!c) rep::setTextEnd(text, text + pos);
    return text + pos;
}

char SharedString::replaceChar(int pos, char c) {
    if (pos < 0 || pos >= length()) return 0;
    char was = text[pos];
    setChar(pos, c);
    return was;
}

void SharedString::erase(int pos, int count) {
    int len = length();
    // Position and count are checked before makePrivate, so a call that changes nothing causes no
    // copy.
    if (pos < 0 || pos >= len || count == 0 || count < -1) return;
    if (count == -1 || count > len - pos) count = len - pos;
    makePrivate();
    // Erasing 2 at 1 from "abcdef" moves "def" down, giving "adefef"; clearing the last 2 bytes
    // leaves "adef" and the end moves to 4.
    std::memmove(text + pos, text + pos + count, static_cast<size_t>(len - pos - count));
    std::memset(text + len - count, 0, static_cast<size_t>(count));
    rep::setTextEnd(text, text + len - count);
}

void SharedString::replace(int pos, int count, const char* s) {
    int len = length();
    // pos may equal the length, which appends; count 0 inserts and a null s only deletes. Unlike
    // in erase, a count of -1 does nothing. Replacing 2 at 1 in "abcdef" by "XYZ" gives 6 - 2 + 3
    // = 7 characters, "aXYZdef".
    if (pos < 0 || pos > len || count < 0) return;
    if (count > len - pos) count = len - pos;
    int64_t added = s ? static_cast<int64_t>(std::strlen(s)) : 0;
    int64_t total = len - count + added;
    // Built in a new representation, so s may point into this text.
    char* t = rep::newGrowable(total + 1);
    std::memcpy(t, text, static_cast<size_t>(pos));
    if (added) std::memcpy(t + pos, s, static_cast<size_t>(added));
    std::memcpy(t + pos + added, text + pos + count, static_cast<size_t>(len - pos - count));
    adopt(t);
}

// The length is found by scanning for the NUL, so it reads 0 until characters are stored in the
// blank room.
void SharedString::resetBlank(int n) {
    if (n < 0) n = 0;
    char* block = static_cast<char*>(gen_calloc_hook(1, static_cast<uint64_t>(n) + 9));
    char* t = block + rep::kPlainHeader;
    rep::setHeader(t, rep::kCountUnit + rep::kPlainHeader);
    adopt(t);
}

int SharedString::compare(const char* s) const {
    if (!s) s = "";
    // A first byte of 0xE9 counts as -23 and sorts before 'a'; further on strcmp takes it as 233
    // and sorts it after. Sorted data relies on this order. Only the sign of the result has
    // meaning.
    signed char a = static_cast<signed char>(text[0]);
    signed char b = static_cast<signed char>(s[0]);
    if (a != b || a == 0) return a - b;
    return std::strcmp(text + 1, s + 1);
}

int SharedString::compare(const SharedString& other) const { return compare(other.text); }

bool SharedString::operator==(const SharedString& other) const {
    // Copies sharing a representation match without a scan; null and empty differ in address but
    // compare equal.
    return text == other.text || compare(other.text) == 0;
}

bool SharedString::operator==(const char* s) const {
    if (!s) return text[0] == 0;
    return s == text || compare(s) == 0;
}

SharedString SharedString::substr(int pos, int count) const {
    int len = length();
    if (pos < 0 || pos >= len || count == 0) return SharedString();
    // The whole text is shared, not copied. Below, count is compared with len - pos because pos +
    // count could overflow.
    if (pos == 0 && count >= len) return *this;
    if (count < 0 || count >= len - pos) return SharedString(text + pos);
    return SharedString(text + pos, count);
}

int SharedString::copyOut(char* buf, int max, int pos) const {
    int len = length();
    if (pos < 0 || pos > len || max == 0) return 0;
    // The count includes the NUL, so a smaller max cuts it off: from "hello" at 1, max 3 copies
    // "ell" unterminated, while -1 copies "ello" and its NUL, 5 bytes.
    int n = len - pos + 1;
    if (max > 0 && n > max) n = max;
    std::memcpy(buf, text + pos, static_cast<size_t>(n));
    return n;
}

int SharedString::find(char c, int from) const {
    if (from < 0 || from > length()) return -1;
    // Searching for NUL finds the terminator and returns the length.
    const char* p = std::strchr(text + from, c);
    return p ? static_cast<int>(p - text) : -1;
}

int SharedString::find(const char* s, int from) const {
    if (!s || from < 0 || from > length()) return -1;
    const char* p = std::strstr(text + from, s);
    return p ? static_cast<int>(p - text) : -1;
}

int SharedString::rfind(const char* s, int from) const {
    if (!s) return -1;
    int len = length();
    int n = static_cast<int>(std::strlen(s));
    if (from == -1) from = len;
    if (from > len || n > len) return -1;
    // from bounds the end of the match: in "abcabc", "abc" is found at 3 from the end, but with
    // from 5 the search starts at 2 and finds 0.
    for (int start = from - n; start >= 0; --start) {
        if (std::strncmp(text + start, s, static_cast<size_t>(n)) == 0) return start;
    }
    return -1;
}

unsigned SharedString::hash(unsigned n) const {
    uint32_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        h = (h << 4) + *p;
        uint32_t g = h & 0xF0000000u;
        if (g) {
            // The top four bits are folded into bits 4 to 7 and then cleared, so h stays below
            // 2^28 and the next shift loses nothing.
            h ^= g >> 24;
            h &= ~g;
        }
    }
    return n ? h % n : h;
}

void SharedString::wrap(SharedString& out, int width, const char* first, const char* next, int* breaks) const {
    if (!first) first = "";
    if (!next) next = "";
    SharedString result(first);
    int w = width > 0 ? width - 1 : 0;
    int next_len = static_cast<int>(std::strlen(next));
    // May be zero or negative when first is long; the scan below then settles for the first blank
    // it meets.
    int room = w - static_cast<int>(std::strlen(first));
    int count = 0;
    const char* rest = text;
    int rest_len = length();
    while (rest_len > 0) {
        int last = rest_len - 1;
        int limit = last < room ? last : room;
        int at = -1;
        // Keeps the last blank before limit, or failing that the first one beyond it; a newline
        // ends the scan at once. The final character is not tried, so a trailing newline is copied
        // as text. With width 7 and no prefixes, "aa bb cc" has room 6, breaks at 5 and gives "aa
        // bb" and "cc".
        for (int n = 0; n < last && (n < limit || at < 0); ++n) {
            if (rest[n] == '\n') {
                at = n;
                break;
            }
            if (gen_is_blank_token(static_cast<unsigned char>(rest[n]))) at = n;
        }
        if (at < 0 || (rest[at] != '\n' && rest_len <= room)) {
            result.append(rest, rest_len);
            break;
        }
        result.append(rest, at);
        result.append('\n');
        result.append(next);
        // Skips only the blank that the newline replaced; further blanks of a run begin the next
        // line.
        rest += at + 1;
        rest_len -= at + 1;
        room = w - next_len;
        ++count;
    }
    if (breaks) *breaks = count;
    // Assigned last, since rest points into this text and out may be this very string.
    out = result;
}

void SharedString::wrapInPlace(int width, const char* first, const char* next, int* breaks) {
    SharedString result;
    wrap(result, width, first, next, breaks);
    *this = result;
}
