// The ascii codec of STPMessage: "key:value " entries appended at the
// body's write cursor, and found again by key in a received body.
//
// The text of a received body runs from the end of the header to the end of
// the body, or to the first NUL before it. Every position used here is an
// offset from the packet start kept within that text; a value that is not
// closed before the end of the text ends there. Nesting is followed with an
// explicit stack, so a deeply nested peer message cannot exhaust the
// thread's stack.
#include <cstring>
#include <string>

#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/genout.h"
#include "shared/stp_transport/STPMessage.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool ends_word(char c) { return c == 0 || is_blank(c) || c == ']' || c == '}'; }

// Lowercase hexadecimal digits of v without leading zeros, at least
// min_digits of them; answers the end of the text written.
char* put_hex(char* out, uint32_t v, int min_digits) {
    char digits[8];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v & 0xF];
        v >>= 4;
    } while (v);
    while (n < min_digits) digits[n++] = '0';
    while (n) *out++ = digits[--n];
    return out;
}

// The body text of a received message.
class AsciiText {
public:
    explicit AsciiText(const STPMessage& m) : base_(reinterpret_cast<const char*>(m.bytes.begin)) {
        int64_t cap = m.bytes.capacity();
        int64_t start = m.headerLength < 0 ? 0 : m.headerLength;
        int64_t end = start + (m.bodyLength < 0 ? 0 : m.bodyLength);
        start_ = static_cast<int32_t>(start < cap ? start : cap);
        end_ = static_cast<int32_t>(end < cap ? end : cap);
    }

    const char* base() const { return base_; }
    int32_t end() const { return end_; }
    // The character at p; 0 outside the text.
    char at(int64_t p) const { return p >= start_ && p < end_ ? base_[p] : 0; }
    int32_t clamp(int64_t p) const { return static_cast<int32_t>(p < start_ ? start_ : p > end_ ? end_ : p); }

    int32_t skipBlanks(int32_t p) const {
        while (is_blank(at(p))) ++p;
        return p;
    }

    // From an opening quote to just past the closing one; a backslash
    // escapes a backslash, a quote or "n".
    int32_t skipQuoted(int32_t p) const {
        for (++p;; ++p) {
            char c = at(p);
            if (!c) return p;
            if (c == '"') return p + 1;
            if (c == '\\') {
                char n = at(p + 1);
                if (n == '\\' || n == '"' || n == 'n') ++p;
            }
        }
    }

    // A word ends at a blank, a closing bracket or the end, after its first
    // character.
    int32_t skipWord(int32_t p) const {
        if (at(p)) ++p;
        while (!ends_word(at(p))) ++p;
        return p;
    }

    // "(" count ")" and the blanks after it.
    int32_t skipCount(int32_t p) const {
        while (at(p) && at(p) != ')') ++p;
        if (at(p)) ++p;
        return skipBlanks(p);
    }

    // From "{" or "[" to just past the matching "}" or "]". Inside a record
    // every character that opens nothing is skipped alone; inside an array
    // the elements are skipped as values.
    int32_t skipBracketed(int32_t p) const {
        std::string open(1, at(p));
        ++p;
        while (!open.empty()) {
            char c = at(p);
            if (!c) return p;
            bool record = open.back() == '{';
            if (c == (record ? '}' : ']')) {
                open.pop_back();
                ++p;
            } else if (c == '"') {
                p = skipQuoted(p);
            } else if (c == '{' || c == '[') {
                open.push_back(c);
                ++p;
            } else if (record || is_blank(c)) {
                ++p;
            } else if (c == '(') {
                p = skipCount(p);
            } else {
                p = skipWord(p);
            }
        }
        return p;
    }

    // One value and the blanks after it; a count in front of an array
    // belongs to the array.
    int32_t skipValue(int32_t p) const {
        while (at(p) == '(') p = skipCount(p);
        char c = at(p);
        if (!c) return p;
        if (c == '"') {
            p = skipQuoted(p);
        } else if (c == '{' || c == '[') {
            p = skipBracketed(p);
        } else {
            p = skipWord(p);
        }
        return skipBlanks(p);
    }

    // The key followed directly by ":".
    bool keyAt(int32_t p, const char* key, size_t length) const {
        for (size_t i = 0; i < length; ++i) {
            if (at(p + static_cast<int64_t>(i)) != key[i]) return false;
        }
        return at(p + static_cast<int64_t>(length)) == ':';
    }

    // An optionally signed decimal or "0x" hexadecimal number, wrapping;
    // *p ends on the first character after it.
    uint64_t signedNumber(int32_t* p) const {
        int32_t q = skipBlanks(*p);
        bool negative = at(q) == '-';
        if (negative || at(q) == '+') ++q;
        uint64_t v = 0;
        if (at(q) == '0' && at(q + 1) == 'x') {
            q += 2;
            for (int d; (d = gen_hex_digit_value(at(q))) >= 0; ++q) v = v * 16 + static_cast<uint64_t>(d);
        } else {
            for (; at(q) >= '0' && at(q) <= '9'; ++q) v = v * 10 + static_cast<uint64_t>(at(q) - '0');
        }
        *p = q;
        return negative ? 0 - v : v;
    }

    // An unsigned number in C notation: "0x" hexadecimal, a leading 0
    // octal, else decimal; wraps at 32 bits.
    uint32_t countNumber(int32_t* p) const {
        int32_t q = *p;
        uint32_t v = 0;
        int base = 10;
        if (at(q) == '0' && at(q + 1) == 'x') {
            base = 16;
            q += 2;
        } else if (at(q) == '0') {
            base = 8;
        }
        for (int d; (d = gen_hex_digit_value(at(q))) >= 0 && d < base; ++q) {
            v = v * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
        }
        *p = q;
        return v;
    }

private:
    const char* base_;
    int32_t start_ = 0;
    int32_t end_ = 0;
};

}  // namespace

// ---- writers ----

void STPMessage::asciiPutKey(const char* key) {
    if (key) bytes.putText(key);
    bytes.putU8(':');
}

void STPMessage::asciiPutInt(const char* key, int32_t value) {
    asciiPutKey(key);
    char text[16] = "0x";
    *put_hex(text + 2, static_cast<uint32_t>(value), 1) = ' ';
    bytes.putText(text);
}

void STPMessage::asciiPutInt64(const char* key, int64_t value) {
    asciiPutKey(key);
    char text[24] = "0x";
    uint64_t v = static_cast<uint64_t>(value);
    char* at = put_hex(text + 2, static_cast<uint32_t>(v >> 32), 1);
    *put_hex(at, static_cast<uint32_t>(v), 8) = ' ';
    bytes.putText(text);
}

void STPMessage::asciiPutString(const char* key, const char* text) {
    asciiPutKey(key);
    if (!text) {
        bytes.putText("null ");
        return;
    }
    bytes.putU8('"');
    for (const char* s = text; *s; ++s) {
        if (*s == '\n' || *s == '"' || *s == '\\') {
            bytes.putU8('\\');
            bytes.putU8(static_cast<uint8_t>(*s == '\n' ? 'n' : *s));
        } else {
            bytes.putU8(static_cast<uint8_t>(*s));
        }
    }
    bytes.putText("\" ");
}

void STPMessage::asciiPutWord(const char* key, const char* word) {
    asciiPutKey(key);
    if (word) bytes.putText(word);
    bytes.putU8(' ');
}

void STPMessage::asciiPutQuoted(const char* key, const char* text) {
    asciiPutKey(key);
    bytes.putU8('"');
    if (text) bytes.putText(text);
    bytes.putText("\" ");
}

void STPMessage::asciiBeginArray(const char* key, int32_t count) {
    asciiPutKey(key);
    if (count >= 0) {
        char text[16] = "(0x";
        char* at = put_hex(text + 3, static_cast<uint32_t>(count), 1);
        at[0] = ' ';
        at[1] = ')';
        bytes.putText(text);
    }
    bytes.putText("[ ");
}

void STPMessage::asciiEndArray() { bytes.putText(" ] "); }

void STPMessage::asciiBeginRecord() { bytes.putText("{ "); }

void STPMessage::asciiEndRecord() { bytes.putText(" } "); }

void STPMessage::asciiPutListWord(const char* word) {
    if (word) bytes.putText(word);
    bytes.putU8(' ');
}

// ---- readers ----

void STPMessage::asciiSetCursor(int32_t offset) { bytes.readPos = bytes.begin + offset; }

int32_t STPMessage::asciiFindKey(const char* key) {
    AsciiText t(*this);
    if (!key) key = "";
    size_t length = std::strlen(key);
    int32_t resume = t.skipBlanks(t.clamp(textOffset));
    bool in_sequence = resume == t.skipBlanks(t.clamp(bytes.readOffset()));
    int32_t p = resume;
    for (bool first = true;; first = false) {
        char c = t.at(p);
        if (!c || c == ']' || c == '}') {
            asciiSetCursor(p);
            return -1;
        }
        if (t.keyAt(p, key, length)) {
            int32_t value = t.skipBlanks(p + static_cast<int32_t>(length) + 1);
            asciiSetCursor(value);
            if (in_sequence && first) textOffset = t.skipValue(value);
            return value;
        }
        in_sequence = false;
        while (t.at(p) && t.at(p) != ':') ++p;
        if (!t.at(p)) {
            asciiSetCursor(p);
            return -1;
        }
        p = t.skipValue(t.skipBlanks(p + 1));
    }
}

int32_t STPMessage::asciiGetInt(const char* key) { return static_cast<int32_t>(asciiGetInt64(key)); }

int64_t STPMessage::asciiGetInt64(const char* key) {
    int32_t p = asciiFindKey(key);
    if (p < 0) return 0;
    AsciiText t(*this);
    uint64_t v = t.signedNumber(&p);
    asciiSetCursor(p);
    return static_cast<int64_t>(v);
}

char* STPMessage::asciiGetString(const char* key) {
    int32_t v = asciiFindKey(key);
    if (v < 0) return nullptr;
    AsciiText t(*this);
    int32_t p = t.skipBlanks(v);
    if (t.at(p) == 'n' && t.at(p + 1) == 'u' && t.at(p + 2) == 'l' && t.at(p + 3) == 'l' &&
        (is_blank(t.at(p + 4)) || !t.at(p + 4))) {
        asciiSetCursor(t.at(p + 4) ? p + 5 : p + 4);
        return nullptr;
    }
    if (t.at(p) != '"') return nullptr;
    // Measure, then copy: the result is never longer than the text.
    int64_t n = 0;
    int32_t q = p + 1;
    for (char c; (c = t.at(q)) && c != '"'; ++q, ++n) {
        if (c == '\\' && t.at(q + 1)) ++q;
    }
    char* out = static_cast<char*>(gen_calloc_hook(1, static_cast<uint64_t>(n) + 1));
    char* w = out;
    for (q = p + 1; t.at(q) && t.at(q) != '"'; ++q) {
        char c = t.at(q);
        if (c == '\\' && t.at(q + 1)) {
            c = t.at(++q);
            if (c == 'n') c = '\n';
        }
        *w++ = c;
    }
    asciiSetCursor(t.at(q) ? q + 1 : q);
    return out;
}

const char* STPMessage::asciiWordAt(int32_t p, int32_t* length, bool moveCursor) {
    AsciiText t(*this);
    int32_t q = p;
    while (!ends_word(t.at(q))) ++q;
    *length = q - p;
    int32_t after = t.skipBlanks(q);
    textOffset = after;
    if (moveCursor) asciiSetCursor(after);
    return t.base() + p;
}

const char* STPMessage::asciiGetWord(const char* key, int32_t* length) {
    int32_t p = asciiFindKey(key);
    if (p < 0) {
        *length = 0;
        return "";
    }
    return asciiWordAt(p, length, true);
}

const char* STPMessage::asciiGetQuoted(const char* key, int32_t* length) {
    *length = 0;
    int32_t p = asciiFindKey(key);
    AsciiText t(*this);
    if (p < 0 || t.at(p) != '"') return "";
    int32_t q = p + 1;
    while (t.at(q) && t.at(q) != '"') ++q;
    *length = q - (p + 1);
    int32_t after = t.skipBlanks(t.at(q) ? q + 1 : q);
    textOffset = after;
    asciiSetCursor(after);
    return t.base() + p + 1;
}

const char* STPMessage::asciiNextWord(int32_t* length) {
    AsciiText t(*this);
    return asciiWordAt(t.skipBlanks(t.clamp(bytes.readOffset())), length, true);
}

const char* STPMessage::asciiFirstWord(int32_t* length) {
    AsciiText t(*this);
    return asciiWordAt(t.skipBlanks(t.clamp(bytes.readOffset())), length, false);
}

void STPMessage::asciiMoveTo(int32_t offset) {
    textOffset = offset;
    asciiSetCursor(offset);
}

int32_t STPMessage::asciiEnterArray(const char* key, int32_t* saved) {
    int32_t v = asciiFindKey(key);
    *saved = textOffset;
    AsciiText t(*this);
    if (v < 0) {
        asciiMoveTo(t.end());
        return 0;
    }
    if (t.at(v) == '(') {
        int32_t p = v + 1;
        uint32_t count = t.countNumber(&p);
        p = t.skipBlanks(p);
        if (t.at(p)) ++p;
        p = t.skipBlanks(p);
        // Each element takes at least one character of the text: a larger
        // count is a corrupt message, not a size to allocate for.
        int64_t most = t.end() - p;
        int32_t bounded = static_cast<int32_t>(count < most ? count : most);
        asciiMoveTo(t.at(p) == '[' ? p + 1 : t.end());
        return bounded;
    }
    if (t.at(v) == '[') {
        if (t.at(t.skipBlanks(v + 1)) != ']') gen_warning("unspecified stp ascii array size");
        asciiMoveTo(v + 1);
        return 0;
    }
    asciiMoveTo(t.end());
    return 0;
}

void STPMessage::asciiLeaveArray(int32_t saved) {
    AsciiText t(*this);
    int32_t p = t.skipBlanks(t.clamp(bytes.readOffset()));
    while (t.at(p) && t.at(p) != ']') p = t.skipValue(p);
    asciiSetCursor(t.at(p) ? p + 1 : t.end());
    textOffset = t.clamp(saved);
}

void STPMessage::asciiEnterRecord(int32_t* saved) {
    AsciiText t(*this);
    int32_t p = t.skipBlanks(t.clamp(bytes.readOffset()));
    *saved = textOffset;
    // Without the brace the record is empty: every field reads as absent.
    asciiMoveTo(t.at(p) == '{' ? p + 1 : t.end());
}

void STPMessage::asciiLeaveRecord(int32_t saved) {
    AsciiText t(*this);
    int32_t p = t.skipBlanks(t.clamp(bytes.readOffset()));
    while (t.at(p) && t.at(p) != '}') {
        char c;
        while ((c = t.at(p)) && c != ':' && c != '}' && !is_blank(c)) ++p;
        if (c == ':') ++p;
        p = t.skipBlanks(p);
        if (t.at(p) && t.at(p) != '}') p = t.skipValue(p);
    }
    asciiSetCursor(t.at(p) ? p + 1 : t.end());
    textOffset = t.clamp(saved);
}
