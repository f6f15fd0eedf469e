// The cursor and error reporting of the text readers built on the JSON
// value grammar: the JSON reader itself and the status text reader of
// src/tcserv. A reader derives from JsonScanner, gives the value grammar
// of its own form (value, member_name) and uses the shared steps: blanks,
// expected characters, integers, arrays, objects and the nesting limit.
//
// Errors never end a parse at once: each is recorded as one "Error: " line
// in the JsonText given at construction, and the failing step returns what
// it has built so far. Error lines quote at most 40 bytes of the input.
// Too deep nesting abandons the parse: every later value is NULL.
//
// One scanner parses one text on the caller's thread; the text must stay
// in place while it runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/json/json_parse.h"

// Where the forms differ.
struct JsonScanRules {
    // A byte 0xFF between tokens reads as the end of the input (the JSON
    // reader takes bytes as signed, and -1 is its end mark).
    bool ff_ends_input;
    // When the parse is abandoned, open arrays and objects stop at once, so
    // the report stays one line; otherwise each goes on to report where it
    // ends.
    bool stop_when_abandoned;
    // Arrays and objects nested deeper than this are an error, so that
    // outside text cannot exhaust the stack.
    int max_depth;
    // An object: its closing character, and the character between a
    // member's name and its value with that character's name for errors.
    char object_close;
    char name_separator;
    const char* separator_name;
};

class JsonScanner {
public:
    // text is NUL-terminated.
    JsonScanner(const char* text, JsonText& errors, JsonScanRules rules);
    virtual ~JsonScanner() = default;
    JsonScanner(const JsonScanner&) = delete;
    JsonScanner& operator=(const JsonScanner&) = delete;

    // One value of the reader's form at the cursor; NULL after an error.
    virtual JsonValue* value() = 0;
    // Where a member of an object may start: 1 with the member's name read
    // into name, 0 (nothing taken) when the character at the cursor starts
    // no name, -1 after an error.
    virtual int member_name(JsonText& name) = 0;

protected:
    // Skips blanks; true when a character is left (see ff_ends_input).
    bool next_char() {
        while (cur_ < end_ && (*cur_ == ' ' || *cur_ == '\t' || *cur_ == '\r' || *cur_ == '\n')) ++cur_;
        return cur_ < end_ && !(rules_.ff_ends_input && static_cast<unsigned char>(*cur_) == 0xFF);
    }
    // Adds one "Error: " line.
    void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // At most 40 bytes from `from`, with "..." when cut; valid until the
    // next call.
    const char* excerpt(const char* from, size_t length);
    // The excerpt of the input from the cursor on.
    const char* rest() { return excerpt(cur_, static_cast<size_t>(end_ - cur_)); }
    // Takes c at the cursor, or reports "expected 'c' <context>".
    bool consume(char c, const char* context);
    // An optional '-' and the decimal digits at the cursor. False, with
    // the error reported, when no digit follows or the digits pass 64 bits.
    bool integer(bool* negative, uint64_t* magnitude);
    // At the character that opens an object or an array, one level deeper:
    // the object's members up to and past object_close, or the array's
    // elements up to and past the ']'. What was built, also after an error;
    // NULL, with the parse abandoned, when max_depth levels are open
    // already. A repeated member name keeps the last value.
    JsonValue* nested(bool is_object);

    const char* cur_;
    const char* end_;
    bool abandoned_ = false;

private:
    static constexpr size_t kExcerptBytes = 40;

    bool stopped() const { return abandoned_ && rules_.stop_when_abandoned; }
    JsonValue* array();
    JsonValue* object();

    JsonText& errors_;
    const JsonScanRules rules_;
    int depth_ = 0;
    char excerpt_[kExcerptBytes + 4];
};
