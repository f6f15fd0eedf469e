// SharedString: representations, construction, assignment and appends.
#include "shared/libcxxutil/SharedString.h"

#include <cstring>

#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/libcxxutil/SharedStringRep.h"
#include "shared/libcxxutil/text_quoting.h"

namespace shared_string_rep {

namespace {

// A header word of count 1 over an empty text. These two are never counted
// up or down, so every thread may share them without a lock.
struct StaticText {
    alignas(8) uint64_t header;
    char text[8];
};
// Both hold the same bytes and are told apart by address alone, which is how isNull separates a
// null string from an empty one.
StaticText g_null = {kCountUnit + kPlainHeader, {}};
StaticText g_empty = {kCountUnit + kPlainHeader, {}};

}  // namespace

bool isStatic(const char* text) { return text == g_null.text || text == g_empty.text; }
char* nullText() { return g_null.text; }
char* emptyText() { return g_empty.text; }

char* newPlain(const char* s, int64_t n) {
    // 8 bytes of header, n characters and a NUL, which the zeroed block supplies: "abc" takes 12
    // bytes. A NUL within the first n ends the copy early and leaves the remaining bytes zero.
    char* block = static_cast<char*>(gen_calloc_hook(1, static_cast<uint64_t>(n) + 9));
    char* text = block + kPlainHeader;
    setHeader(text, kCountUnit + kPlainHeader);
    for (int64_t i = 0; i < n && s[i]; ++i) text[i] = s[i];
    return text;
}

char* newGrowable(int64_t needed) {
    // 24 bytes of header plus 2 * needed + 7 for text. For "hello", needed is 6 with the NUL: the
    // block is 43 bytes, 19 of them after the header, and the text end sits at text + 5. The spare
    // half lets later appends stay in place.
    uint64_t size = static_cast<uint64_t>(2 * needed + 31);
    char* block = static_cast<char*>(gen_calloc_hook(1, size));
    char* text = block + kGrowableHeader;
    char* capacity_end = block + size;
    std::memcpy(block + 8, &capacity_end, sizeof capacity_end);
    setTextEnd(text, text + needed - 1);
    setHeader(text, kPrivateGrowable);
    return text;
}

void addRef(char* text) {
    if (!isStatic(text)) setHeader(text, header(text) + kCountUnit);
}

void release(char* text) {
    if (isStatic(text)) return;
    uint32_t h = header(text) - kCountUnit;
    // With the last reference gone only the header size is left, 8 (40 - 32) or 24 (56 - 32), and
    // h & 31 leads back to the start of the block. A plain text held twice goes from 72 to 40,
    // which is above 32, and lives on.
    if (h <= kCountUnit) {
        gen_free_hook(text - (h & 31));
    } else {
        setHeader(text, h);
    }
}

int64_t length(const char* text) {
    // The stored end makes this a subtraction, so whoever writes a growable text must keep its end
    // on the NUL; a plain text is scanned instead.
    if (isGrowable(text)) return textEnd(text) - text;
    return static_cast<int64_t>(std::strlen(text));
}

}  // namespace shared_string_rep

namespace rep = shared_string_rep;

namespace {

// Null, empty or a plain copy of the first n characters of s.
char* text_from(const char* s, int64_t n) {
    // A null pointer wins over the count: null s gives the null text even when n is 0, while a
    // non-null s with nothing to copy gives the empty one.
    if (!s) return rep::nullText();
    if (n <= 0 || !s[0]) return rep::emptyText();
    return rep::newPlain(s, n);
}

int text_length(const char* s, int n) {
    int len = 0;
    while (len < n && s[len]) ++len;
    return len;
}

// Two quotes plus one backslash per escaped character: a"b has 3 characters and needs 3 + 2 + 1 =
// 6. It must agree exactly with what write_quoted stores, since the room is sized from it.
int quoted_length(const char* s, int n) {
    int len = n + 2;
    for (int i = 0; i < n; ++i) len += s[i] == '\\' || s[i] == '"';
    return len;
}

// Writes no NUL; the caller's block must already hold one after the closing quote.
void write_quoted(char* out, const char* s, int n) {
    *out++ = '"';
    for (int i = 0; i < n; ++i) {
        if (s[i] == '\\' || s[i] == '"') *out++ = '\\';
        *out++ = s[i];
    }
    *out = '"';
}

}  // namespace

SharedString::SharedString() : text(rep::nullText()) {}

SharedString::SharedString(const char* s) : text(s ? text_from(s, static_cast<int64_t>(std::strlen(s))) : rep::nullText()) {}

SharedString::SharedString(const char* s, int n) : text(text_from(s, n)) {}

SharedString::SharedString(const SharedString& other) : text(other.text) { rep::addRef(text); }

SharedString::~SharedString() { rep::release(text); }

SharedString& SharedString::operator=(const SharedString& other) {
    // Equal pointers mean both already share one representation, or are the same object, so the
    // count stays as it is.
    if (text != other.text) {
        rep::addRef(other.text);
        rep::release(text);
        text = other.text;
    }
    return *this;
}

// The old text is released last. Callers build t completely before calling, so their source may
// lie in the text being replaced.
void SharedString::adopt(char* t) {
    char* old = text;
    text = t;
    rep::release(old);
}

void SharedString::clear() { adopt(rep::nullText()); }

void SharedString::assign(const char* s) {
    if (s == text) return;
    adopt(s ? text_from(s, static_cast<int64_t>(std::strlen(s))) : rep::nullText());
}

void SharedString::assign(const char* s, int n) { adopt(text_from(s, n)); }

void SharedString::assignQuoted(const char* s) {
    if (s) assignQuoted(s, static_cast<int>(std::strlen(s)));
}

void SharedString::assignQuoted(const char* s, int n) {
    if (!s || n <= 0) {
        adopt(rep::nullText());
        return;
    }
    if (!s[0]) {
        adopt(rep::emptyText());
        return;
    }
    n = text_length(s, n);
    int len = quoted_length(s, n);
    char* block = static_cast<char*>(gen_calloc_hook(1, static_cast<uint64_t>(len) + 9));
    char* t = block + rep::kPlainHeader;
    rep::setHeader(t, rep::kCountUnit + rep::kPlainHeader);
    write_quoted(t, s, n);
    adopt(t);
}

void SharedString::assignConcat(const char* a, const char* b) { assignConcat(a, b, nullptr); }

void SharedString::assignConcat(const char* a, const char* b, const char* c) {
    const char* parts[3] = {a, b, c};
    size_t lengths[3] = {};
    size_t total = 0;
    for (int i = 0; i < 3; ++i) {
        lengths[i] = parts[i] ? std::strlen(parts[i]) : 0;
        total += lengths[i];
    }
    if (total == 0) {
        // Nothing to copy: the result is null only when all three parts are null; a single empty
        // part makes it empty.
        adopt(a || b || c ? rep::emptyText() : rep::nullText());
        return;
    }
    char* block = static_cast<char*>(gen_calloc_hook(1, total + 9));
    char* t = block + rep::kPlainHeader;
    rep::setHeader(t, rep::kCountUnit + rep::kPlainHeader);
    char* out = t;
    for (int i = 0; i < 3; ++i) {
        if (lengths[i]) std::memcpy(out, parts[i], lengths[i]);
        out += lengths[i];
    }
    adopt(t);
}

char* SharedString::reserve(int n, char** old) {
    *old = nullptr;
    // In place only when no other string shares the text and a byte remains for the NUL, hence the
    // strict comparison with the capacity end. The caller must then fill exactly n characters,
    // because the text end has already moved past them.
    if (rep::header(text) == rep::kPrivateGrowable) {
        char* at = rep::textEnd(text);
        if (at + n < rep::capacityEnd(text)) {
            at[n] = 0;
            rep::setTextEnd(text, at + n);
            return at;
        }
    }
    int64_t len = rep::length(text);
    // newGrowable puts the text end at len + n, so it needs no further update. Adding 3 characters
    // to a plain "hello" asks for 9, giving 25 bytes after the header; with 8 used, 16 more
    // characters fit before the next copy.
    char* t = rep::newGrowable(static_cast<int64_t>(n) + len + 1);
    std::memcpy(t, text, static_cast<size_t>(len));
    *old = text;
    text = t;
    return t + len;
}

// Copies exactly n bytes without stopping at a NUL, and the length grows by n. Callers whose n may
// reach past the end of the text trim it with text_length first.
void SharedString::append(const char* s, int n) {
    if (!s || n <= 0) return;
    char* old = nullptr;
    char* at = reserve(n, &old);
    std::memcpy(at, s, static_cast<size_t>(n));
    if (old) rep::release(old);
}

void SharedString::append(const char* s) {
    if (s) append(s, static_cast<int>(std::strlen(s)));
}

void SharedString::append(char c) {
    // A NUL is ignored; stored, it would count in the length while ending the text for C readers.
    if (c) append(&c, 1);
}

// Appending a string to itself works: pointer and length are taken before reserve, and a replaced
// representation lives until the copy is done.
void SharedString::append(const SharedString& s) { append(s.text, s.length()); }

void SharedString::appendQuotedText(const char* s, int n) {
    // Measured before reserve, because s may lie in this text and an in-place write puts the
    // opening quote over its terminating NUL.
    n = text_length(s, n);
    char* old = nullptr;
    char* at = reserve(quoted_length(s, n), &old);
    write_quoted(at, s, n);
    if (old) rep::release(old);
}

void SharedString::appendQuoted(const char* s, int n) {
    if (s && n > 0) appendQuotedText(s, n);
}

void SharedString::appendQuoted(const char* s) {
    if (s) appendQuoted(s, static_cast<int>(std::strlen(s)));
}

void SharedString::appendMaybeQuoted(const char* s, int n) {
    if (!s || n <= 0) return;
    if (ut_text_needs_quoting(s, n)) {
        appendQuotedText(s, n);
    } else {
        append(s, text_length(s, n));
    }
}

void SharedString::appendMaybeQuoted(const char* s) {
    if (s) appendMaybeQuoted(s, static_cast<int>(std::strlen(s)));
}

namespace {

// Room reserved for formatted text; characters beyond it are dropped.
struct Room {
    char* at;
    char* end;
};

// Character sink for the writing pass; ctx is the Room, whose cursor advances with each stored
// character.
void store_char(int character, void* ctx) {
    Room* room = static_cast<Room*>(ctx);
    if (room->at < room->end) *room->at++ = static_cast<char>(character);
}

}  // namespace

void SharedString::formatV(const char* fmt, va_list args) {
    if (!fmt) return;
    // Two passes over the arguments: one to count, one to write straight
    // into the reserved room.
    va_list counting;
    // Traversing a va_list uses it up, so the counting pass works on a copy and args stays fresh
    // for the writing pass.
    va_copy(counting, args);
    int n = gen_vformat(nullptr, nullptr, fmt, counting);
    va_end(counting);
    if (n <= 0) return;
    char* old = nullptr;
    char* at = reserve(n, &old);
    Room room = {at, at + n};
    gen_vformat(&room, store_char, fmt, args);
    if (old) rep::release(old);
}

void SharedString::format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    formatV(fmt, args);
    va_end(args);
}

void SharedString::assignFormatV(const char* fmt, va_list args) {
    // Clearing may free the old text before the arguments are read, so none of them may point into
    // this string. A null fmt or an empty result leaves the null string.
    clear();
    formatV(fmt, args);
}

void SharedString::assignFormat(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    assignFormatV(fmt, args);
    va_end(args);
}

int SharedString::length() const { return static_cast<int>(rep::length(text)); }

bool SharedString::isNull() const { return text == rep::nullText(); }

// The operands convert to non-null pointers, so adding two null strings yields the empty text, not
// null.
SharedString operator+(const SharedString& a, const SharedString& b) {
    SharedString r;
    r.assignConcat(a, b);
    return r;
}

SharedString operator+(const char* a, const SharedString& b) {
    SharedString r;
    r.assignConcat(a, b);
    return r;
}

SharedString operator+(const SharedString& a, const char* b) {
    SharedString r;
    r.assignConcat(a, b);
    return r;
}
