// SharedString: the reference-counted, copy-on-write text value that the
// program's classes hold and pass around.
//
// The object is one pointer to NUL-terminated characters, so it converts
// to a C string wherever one is read. The 64-bit word just before the
// characters holds count * 32 + header size. A plain representation (from
// construction and assignment) is header word + text; a growable one (from
// appends and edits) has two more words in front, the end of the text and
// the end of the block, and spare room after the text so that appends work
// in place. Only a growable representation held by one string is written
// in place; any other is copied before a write.
//
// The null and the empty representation are static and immortal: copying
// or releasing them changes no count, so they cost no allocation and may be
// read from any thread. Counted representations use plain (not atomic)
// counts: a string and its copies belong to one thread at a time.
//
// Every block comes from gen_calloc_hook and goes back via gen_free_hook.
#pragma once

#include <cstdarg>
#include <cstdint>

class SharedString {
public:
    SharedString();
    SharedString(const char* s);
    // At most n bytes of s (the text ends at a NUL among them).
    SharedString(const char* s, int n);
    SharedString(const SharedString& other);
    ~SharedString();
    SharedString& operator=(const SharedString& other);

    operator const char*() const { return text; }
    const char* c_str() const { return text; }

    void clear();
    // s may point into this string's own text.
    void assign(const char* s);
    void assign(const char* s, int n);
    // The text between double quotes, with a backslash before each
    // backslash and double quote. Null s or n <= 0 gives the null string.
    void assignQuoted(const char* s);
    void assignQuoted(const char* s, int n);
    // Null parts count as empty.
    void assignConcat(const char* a, const char* b);
    void assignConcat(const char* a, const char* b, const char* c);

    // Appends; the source may point into this string's own text.
    void append(const char* s, int n);
    void append(const char* s);
    void append(char c);
    void append(const SharedString& s);
    void appendQuoted(const char* s, int n);
    void appendQuoted(const char* s);
    // Quoted only when the text holds a blank, a double or a single quote.
    void appendMaybeQuoted(const char* s, int n);
    void appendMaybeQuoted(const char* s);
    // Appends printf-formatted text (the library's own format engine).
    void format(const char* fmt, ...);
    void formatV(const char* fmt, va_list args);
    void assignFormat(const char* fmt, ...);
    void assignFormatV(const char* fmt, va_list args);

    // In-place edits; each makes the representation private first.
    // Storing a NUL ends the text there. Null when pos is out of range.
    char* setChar(int pos, char c);
    // The character that was at pos, or 0 when pos is out of range.
    char replaceChar(int pos, char c);
    // count -1 (or a count past the end): to the end.
    void erase(int pos, int count);
    void replace(int pos, int count, const char* s);
    // A new zero-filled plain representation with room for n characters.
    void resetBlank(int n);

    int length() const;
    bool isNull() const;
    // The first characters compare as signed bytes, the rest as strcmp.
    int compare(const SharedString& other) const;
    int compare(const char* s) const;
    bool less(const SharedString& other) const { return compare(other) < 0; }
    bool less(const char* s) const { return s && compare(s) < 0; }
    bool operator==(const SharedString& other) const;
    // A null s equals the empty text.
    bool operator==(const char* s) const;
    bool operator!=(const SharedString& other) const { return !(*this == other); }
    bool operator!=(const char* s) const { return !(*this == s); }

    // pos < 0, pos >= length or count 0 give the null string; a negative
    // count reaches the end.
    SharedString substr(int pos, int count) const;
    // Copies from pos including the NUL, at most max bytes (-1: no limit);
    // returns the number of bytes copied.
    int copyOut(char* buf, int max, int pos) const;
    // Index of the first c or s at or after from (within the text), or -1.
    int find(char c, int from = 0) const;
    int find(const char* s, int from = 0) const;
    // Last s starting at or before from - strlen(s) (from -1: the length).
    int rfind(const char* s, int from = -1) const;
    // ELF symbol hash of the text modulo n (n > 0).
    unsigned hash(unsigned n) const;
    // Word wrap at width: the result starts with first, and every line
    // break is followed by next; *breaks (when not null) receives the
    // number of breaks. A word longer than the room stays whole.
    void wrap(SharedString& out, int width, const char* first, const char* next, int* breaks) const;
    void wrapInPlace(int width, const char* first, const char* next, int* breaks);

private:
    // Room for n more characters at the end of the text: the place to write
    // them. When a new representation was needed, *old receives the former
    // text, which the caller releases after writing (the source may lie in
    // it).
    char* reserve(int n, char** old);
    void makePrivate();
    void appendQuotedText(const char* s, int n);
    // Replaces the representation by t (already counted for this string).
    void adopt(char* t);

    char* text;
};

SharedString operator+(const SharedString& a, const SharedString& b);
SharedString operator+(const char* a, const SharedString& b);
SharedString operator+(const SharedString& a, const char* b);
