// TextBuffer: a growable character buffer in which text is assembled and
// then read in place or handed over as a plain heap string.
//
// The text runs from textStart to cursor inside the owned storage; every
// byte from cursor to the end of the storage is zero, so the text is
// always NUL-terminated and at least one byte follows it. Characters can be
// taken off the front (textStart moves) and the back. Growth doubles the
// capacity. Storage comes from the memory hooks; release gives it to the
// caller, who frees it through gen_free_hook. No operation reports an
// error: null strings and out-of-range positions are ignored. A buffer
// belongs to one thread at a time.
#pragma once

#include "shared/libcxxutil/SharedString.h"

class TextBuffer {
public:
    // Empty text in 8 zero bytes.
    TextBuffer();
    // Empty text in n zero bytes (n <= 0 counts as 1).
    explicit TextBuffer(int n);
    // A copy of s (null: empty) in storage exactly long enough.
    explicit TextBuffer(const char* s);
    // At most n characters of s; null s or negative n: empty.
    TextBuffer(const char* s, int n);
    TextBuffer(const TextBuffer& other);
    explicit TextBuffer(const SharedString& s);
    ~TextBuffer();
    // Both take the new text before giving up the old storage, so s may
    // point into it.
    TextBuffer& operator=(const TextBuffer& other);
    void assign(const char* s);

    // Hands the storage over as a NUL-terminated heap string (the text moved
    // to its front) and leaves the buffer without storage; with destroy set
    // the buffer, which must then come from new, is deleted too.
    char* release(bool destroy);
    void clear();
    // Capacity becomes 2 * capacity + n; the new bytes are zero.
    void grow(int n);
    // Makes room for a text of n characters (capacity at least n + 1).
    void reserve(int n);

    // A NUL is ignored.
    void putChar(char c);
    // Appends a NUL that counts in the text, so that several strings can be
    // packed; returns its address.
    char* terminate();
    // At most n characters of s, stopping at a NUL in s.
    void appendN(const char* s, int n);
    void append(const char* s);
    void append(const SharedString& s);
    // Between double quotes, a backslash before each backslash and quote.
    void appendQuoted(const char* s);
    void appendQuoted(const char* s, int n);
    // Quoted only when the text holds a blank, a double or a single quote.
    void appendMaybeQuoted(const char* s);
    void appendMaybeQuoted(const char* s, int n);

    const char* text() const { return storage ? textStart : ""; }
    int length() const { return static_cast<int>(cursor - textStart); }
    int capacity() const { return static_cast<int>(storageEnd - storage); }
    // 0 for an empty text.
    char firstChar() const;
    char lastChar() const;
    void dropFirst();
    void skipFront(int n);
    void unputChar();
    // Blanks and tabs at the front / at the back.
    void skipBlanks();
    void trimBlanks();
    // count -1 or a count past the end: to the end.
    void erase(int pos, int count);
    void substr(TextBuffer& out, int pos, int count) const;
    // Copies from pos to the end (no NUL), at most max bytes unless max is
    // -1; returns the number copied.
    int copyOut(char* buf, int max, int pos) const;
    // Index from the start of the text, or -1.
    int find(char c, int from) const;
    int find(const char* s) const;

private:
    // Room for n more characters and the NUL after them.
    void makeRoom(int n);
    // Takes over block (a text of len characters and its NUL, exactly
    // long enough), freeing the old storage.
    void adopt(char* block, int len);

    char* storage = nullptr;
    char* storageEnd = nullptr;
    char* textStart = nullptr;
    char* cursor = nullptr;
};
