/*
 * Assembles text in one heap block, with two pointers for the block's bounds and two for the text
 * inside it. Construction from text and assignment make a fresh copy and pass it to adopt, while
 * additions first call makeRoom, which enlarges the block through grow. Skipping at the front just
 * moves textStart; removal at the back also writes zeros, because later additions write no NUL of
 * their own and count on finding one behind the text.
 */
#include "shared/libcxxutil/TextBuffer.h"

#include <cstring>

#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/libcxxutil/text_quoting.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

TextBuffer::TextBuffer() : TextBuffer(8) {}

TextBuffer::TextBuffer(int n) {
    if (n <= 0) n = 1;
    storage = static_cast<char*>(gen_calloc_hook(1, static_cast<uint64_t>(n)));
    storageEnd = storage + n;
    textStart = cursor = storage;
}

TextBuffer::TextBuffer(const char* s) {
    char* copy = gen_strdup(s ? s : "");
    adopt(copy, static_cast<int>(std::strlen(copy)));
}

TextBuffer::TextBuffer(const char* s, int n) {
    char* copy = s && n >= 0 ? gen_strndup(s, static_cast<uint64_t>(n)) : gen_strdup("");
    adopt(copy, static_cast<int>(std::strlen(copy)));
}

TextBuffer::TextBuffer(const TextBuffer& other) {
    int len = other.length();
    // Copied by length, not as a C string, so NULs packed in by terminate survive.
    char* copy = static_cast<char*>(gen_memdup(other.text(), static_cast<uint64_t>(len) + 1));
    adopt(copy, len);
}

TextBuffer::TextBuffer(const SharedString& s) : TextBuffer(s.c_str()) {}

TextBuffer::~TextBuffer() { gen_free_hook(storage); }

// Leaves no spare byte: a text of 3 gets capacity 4, and the next putChar finds 1 byte where it
// needs 2 and grows to 2 * 4 + 1 = 9.
void TextBuffer::adopt(char* block, int len) {
    gen_replace_owned(&storage, block);
    textStart = block;
    cursor = block + len;
    storageEnd = cursor + 1;
}

TextBuffer& TextBuffer::operator=(const TextBuffer& other) {
    if (this != &other) {
        int len = other.length();
        adopt(static_cast<char*>(gen_memdup(other.text(), static_cast<uint64_t>(len) + 1)), len);
    }
    return *this;
}

void TextBuffer::assign(const char* s) {
    char* copy = gen_strdup(s ? s : "");
    adopt(copy, static_cast<int>(std::strlen(copy)));
}

char* TextBuffer::release(bool destroy) {
    char* block = storage;
    // The move takes the NUL along and must come before the pointers are cleared, as length() is
    // computed from them.
    if (block && textStart != storage) std::memmove(storage, textStart, static_cast<size_t>(length()) + 1);
    // Cleared before delete this, so that the destructor does not free the block being handed out.
    storage = storageEnd = textStart = cursor = nullptr;
    if (destroy) delete this;
    return block;
}

void TextBuffer::clear() {
    textStart = cursor = storage;
    if (storage) std::memset(storage, 0, static_cast<size_t>(capacity()));
}

void TextBuffer::grow(int n) {
    int64_t old_capacity = capacity();
    // Computed in 64 bits, so that the doubling cannot wrap before the limit test.
    int64_t size = 2 * old_capacity + n;
    if (size > INT32_MAX) gen_out_of_memory(static_cast<uint64_t>(size));
    // Kept as offsets, because the block may move when it is resized.
    int64_t start = textStart - storage;
    int64_t end = cursor - storage;
    if (storage) {
        storage = static_cast<char*>(gen_realloc_hook(storage, size));
    } else {
        storage = static_cast<char*>(gen_calloc_hook(1, static_cast<uint64_t>(size)));
    }
    storageEnd = storage + size;
    textStart = storage + start;
    cursor = storage + end;
    // Resizing does not promise zeros beyond the old size, so the rule of zeros behind the text is
    // restored here.
    std::memset(cursor, 0, static_cast<size_t>(storageEnd - cursor));
}

void TextBuffer::reserve(int n) {
    if (capacity() < n + 1) grow(n + 1 - capacity());
}

void TextBuffer::makeRoom(int n) {
    // With storage at least the NUL's byte is always free, so this grows
    // by exactly n; a buffer whose storage was handed over needs the NUL's
    // byte too.
    if (storageEnd - cursor >= static_cast<int64_t>(n) + 1) return;
    grow(storage ? n : n + 1);
}

void TextBuffer::putChar(char c) {
    if (!c) return;
    makeRoom(1);
    *cursor++ = c;
}

// Text ab, terminate, then cd has length 5, though a C string reader sees just ab. The address
// returned points into the storage and holds until the block next moves or is freed.
char* TextBuffer::terminate() {
    makeRoom(1);
    char* at = cursor++;
    *at = 0;
    return at;
}

void TextBuffer::appendN(const char* s, int n) {
    if (!s || n <= 0) return;
    // s may lie in this buffer's own text, which growth can move.
    bool own = storage && s >= storage && s < storageEnd;
    int64_t own_offset = own ? s - storage : 0;
    makeRoom(n);
    if (own) s = storage + own_offset;
    int copied = 0;
    while (copied < n && s[copied]) {
        cursor[copied] = s[copied];
        ++copied;
    }
    cursor += copied;
}

void TextBuffer::append(const char* s) {
    if (s) appendN(s, static_cast<int>(std::strlen(s)));
}

void TextBuffer::append(const SharedString& s) { append(s.c_str()); }

void TextBuffer::appendQuoted(const char* s) {
    if (s) appendQuoted(s, static_cast<int>(std::strlen(s)));
}

// The text a"b becomes "a\"b", and an n of 0 or less gives two bare quotes.
void TextBuffer::appendQuoted(const char* s, int n) {
    if (!s) return;
    // Characters are read before each putChar; a copy keeps s valid when it
    // lies in this buffer's own storage.
    GenOwned copy(gen_strndup(s, static_cast<uint64_t>(n < 0 ? 0 : n)));
    putChar('"');
    for (const char* p = copy.get(); *p; ++p) {
        if (*p == '\\' || *p == '"') putChar('\\');
        putChar(*p);
    }
    putChar('"');
}

void TextBuffer::appendMaybeQuoted(const char* s) {
    if (s) appendMaybeQuoted(s, static_cast<int>(std::strlen(s)));
}

void TextBuffer::appendMaybeQuoted(const char* s, int n) {
    if (!s) return;
    if (ut_text_needs_quoting(s, n)) {
        appendQuoted(s, n);
    } else {
        appendN(s, n);
    }
}

char TextBuffer::firstChar() const { return cursor > textStart ? *textStart : 0; }

char TextBuffer::lastChar() const { return cursor > textStart ? cursor[-1] : 0; }

void TextBuffer::dropFirst() {
    if (cursor > textStart) ++textStart;
}

void TextBuffer::skipFront(int n) {
    if (n <= 0) return;
    textStart = n >= length() ? cursor : textStart + n;
}

void TextBuffer::unputChar() {
    if (cursor > textStart) *--cursor = 0;
}

void TextBuffer::skipBlanks() {
    while (textStart < cursor && is_blank(*textStart)) ++textStart;
}

void TextBuffer::trimBlanks() {
    while (cursor > textStart && is_blank(cursor[-1])) *--cursor = 0;
}

void TextBuffer::erase(int pos, int count) {
    int len = length();
    if (pos < 0 || pos >= len || count == 0 || count < -1) return;
    if (count == -1 || count > len - pos) count = len - pos;
    // Erasing 2 at position 1 of abcdef moves def down to give adef, and the 2 bytes left over at
    // the back are zeroed.
    std::memmove(textStart + pos, textStart + pos + count, static_cast<size_t>(len - pos - count));
    cursor -= count;
    std::memset(cursor, 0, static_cast<size_t>(count));
}

void TextBuffer::substr(TextBuffer& out, int pos, int count) const {
    int len = length();
    if (&out == this) {
        TextBuffer copy(*this);
        copy.substr(out, pos, count);
        return;
    }
    if (pos < 0 || pos >= len || count == 0) {
        out.assign("");
    } else if (count < 0 || count >= len - pos) {
        out.assign(textStart + pos);
    } else {
        int n = count;
        // Takes one byte beyond the n wanted, which the next line turns into the NUL: 2 from
        // position 1 of hello copies ell and ends as el.
        out.adopt(static_cast<char*>(gen_memdup(textStart + pos, static_cast<uint64_t>(n) + 1)), n);
        out.cursor[0] = 0;
    }
}

int TextBuffer::copyOut(char* buf, int max, int pos) const {
    int len = length();
    if (pos < 0 || pos >= len || max == 0) return 0;
    int n = len - pos;
    if (max > 0 && n > max) n = max;
    std::memcpy(buf, textStart + pos, static_cast<size_t>(n));
    return n;
}

int TextBuffer::find(char c, int from) const {
    int len = length();
    if (from < 0) from = 0;
    for (int i = from; i < len; ++i) {
        if (textStart[i] == c) return i;
    }
    return -1;
}

int TextBuffer::find(const char* s) const {
    if (!s || !storage) return -1;
    const char* p = std::strstr(textStart, s);
    // strstr stops at the first NUL, so text packed behind a terminate is not found here, while
    // the search for a character covers it. The test against cursor turns a match of an empty s in
    // an empty text into -1.
    return p && p < cursor ? static_cast<int>(p - textStart) : -1;
}
