// Recursive descent over the status text form. An error never ends the
// parse at once: it is recorded as one line and the failing step returns
// what it has built so far; a member whose value fails is reported and the
// object goes on from where that value stopped.
#include "tcserv/tcs_xtra_text_parser.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include "shared/gen_memory.h"
#include "shared/libcxxutil/gen_asprintf.h"

namespace {

// How much of the input an error line quotes.
constexpr size_t kExcerptBytes = 40;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '.'; }

class Parser {
public:
    Parser(const char* text, JsonText& errors) : cur_(text), end_(text + std::strlen(text)), errors_(errors) {}

    JsonValue* value();

private:
    enum State { START, AFTER_NAME, AFTER_EQUAL, AFTER_VALUE, AFTER_COMMA };

    // Skips blanks; true when a character is left.
    bool next_char() {
        while (cur_ < end_ && (*cur_ == ' ' || *cur_ == '\t' || *cur_ == '\r' || *cur_ == '\n')) ++cur_;
        return cur_ < end_;
    }
    void error(const char* format, ...);
    const char* excerpt(const char* from, size_t length);
    const char* rest() { return excerpt(cur_, static_cast<size_t>(end_ - cur_)); }
    bool consume(char c, const char* context);
    JsonValue* number();
    JsonValue* string();
    JsonValue* array();
    JsonValue* object();

    const char* cur_;
    const char* end_;
    JsonText& errors_;
    int depth_ = 0;
    bool abandoned_ = false;
    char excerpt_[kExcerptBytes + 4];
};

void Parser::error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* line = gen_vasprintf(format, args);
    va_end(args);
    if (errors_.length > 0) errors_.put('\n');
    errors_.append("Error: ");
    errors_.append(line);
    gen_free_hook(line);
}

const char* Parser::excerpt(const char* from, size_t length) {
    size_t n = length < kExcerptBytes ? length : kExcerptBytes;
    std::memcpy(excerpt_, from, n);
    std::strcpy(excerpt_ + n, length > n ? "..." : "");
    return excerpt_;
}

bool Parser::consume(char c, const char* context) {
    if (cur_ < end_ && *cur_ == c) {
        ++cur_;
        return true;
    }
    error("expected '%c' %s, got '%s'", c, context, rest());
    return false;
}

JsonValue* Parser::number() {
    bool negative = *cur_ == '-';
    if (negative) ++cur_;
    if (cur_ == end_ || !is_digit(*cur_)) {
        error("expected a digit after '-', got '%s'", rest());
        return nullptr;
    }
    uint64_t magnitude = 0;
    bool overflow = false;
    for (; cur_ < end_ && is_digit(*cur_); ++cur_) {
        uint64_t digit = static_cast<uint64_t>(*cur_ - '0');
        if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
        magnitude = magnitude * 10 + digit;
    }
    uint64_t limit = negative ? UINT64_C(1) << 63 : (UINT64_C(1) << 63) - 1;
    if (overflow || magnitude > limit) {
        error("integer value out of range");
        return nullptr;
    }
    return json_new_int(static_cast<int64_t>(negative ? 0 - magnitude : magnitude));
}

// At the opening double quote. The literal is the JSON reader's, so its
// escapes are decoded there: \b \f \n \r \t, \u with four hex digits (one
// byte up to \u00ff, else UTF-8), \u with fewer digits the letter u, any
// other escaped character itself.
JsonValue* Parser::string() {
    const char* open = cur_++;
    while (cur_ < end_ && *cur_ != '"') cur_ += (*cur_ == '\\' && cur_ + 1 < end_) ? 2 : 1;
    if (cur_ >= end_) {
        cur_ = end_;
        error("unterminated string constant");
        return nullptr;
    }
    ++cur_;
    std::string literal(open, static_cast<size_t>(cur_ - open));
    return json_parse(literal.c_str(), nullptr);
}

JsonValue* Parser::array() {
    ++cur_;
    JsonValue* array = json_new_array();
    State state = START;
    for (;;) {
        if (!next_char()) {
            error("unexpected end of input while parsing array");
            break;
        }
        char c = *cur_;
        if (state == AFTER_VALUE && c == ',') {
            if (!consume(',', "after value in array contents")) break;
            state = AFTER_COMMA;
        } else if (state != AFTER_COMMA && c == ']') {
            consume(']', "at end of array");
            break;
        } else if (state == AFTER_COMMA && (c == ',' || c == ']')) {
            error("unexpected '%c' after comma in array contents, got '%s'", c, rest());
            break;
        } else if (state == START && c == ',') {
            error("unexpected '%c' at beginning of array contents, got '%s'", c, rest());
            break;
        } else if (state == AFTER_VALUE) {
            error("unexpected '%c' after value in array contents, got '%s'", c, rest());
            break;
        } else {
            JsonValue* item = value();
            if (!item) break;
            json_array_append(array, item);
            state = AFTER_VALUE;
        }
    }
    return array;
}

JsonValue* Parser::object() {
    ++cur_;
    JsonValue* object = json_new_object();
    State state = START;
    JsonText name;
    for (;;) {
        if (!next_char()) {
            error("unexpected end of input while parsing object");
            break;
        }
        char c = *cur_;
        if ((state == START || state == AFTER_COMMA) && is_letter(c)) {
            const char* begin = cur_;
            while (cur_ < end_ && is_name_char(*cur_)) ++cur_;
            name.clear();
            name.append(begin, static_cast<int32_t>(cur_ - begin));
            state = AFTER_NAME;
        } else if (state == AFTER_NAME) {
            if (!consume('=', "after name in object contents")) break;
            state = AFTER_EQUAL;
        } else if (state == START && c != ')') {
            error("unexpected '%c' at beginning of object contents, got '%s'", c, rest());
            break;
        } else if (state == AFTER_COMMA) {
            error("unexpected '%c' after comma in object contents, got '%s'", c, rest());
            break;
        } else if (state == AFTER_EQUAL && (c == ',' || c == ')')) {
            error("unexpected '%c' after equal in object contents, got '%s'", c, rest());
            break;
        } else if (state == AFTER_EQUAL) {
            JsonValue* member = value();
            if (!member || !json_object_set(object, name.c_str(), member)) {
                json_free(member);
                error("failed to set '%s' property in object", excerpt(name.c_str(), name.length));
            }
            state = AFTER_VALUE;
        } else if (state == AFTER_VALUE && c == ',') {
            if (!consume(',', "after value in object contents")) break;
            state = AFTER_COMMA;
        } else if (state == AFTER_VALUE && c != ')') {
            error("unexpected '%c' after value in object contents, got '%s'", c, rest());
            break;
        } else {
            consume(')', "at end of object");
            break;
        }
    }
    return object;
}

JsonValue* Parser::value() {
    if (abandoned_) return nullptr;
    if (!next_char()) {
        error("unexpected end of input, expected a value");
        return nullptr;
    }
    char c = *cur_;
    if (c == '-' || is_digit(c)) return number();
    if (c == '"') return string();
    if (c == '(' || c == '[') {
        if (depth_ >= TCS_XTRA_TEXT_MAX_DEPTH) {
            error("nesting deeper than %d levels, got '%s'", TCS_XTRA_TEXT_MAX_DEPTH, rest());
            abandoned_ = true;
            return nullptr;
        }
        ++depth_;
        JsonValue* v = c == '(' ? object() : array();
        --depth_;
        return v;
    }
    error("unexpected character '%c', expected a value, got: '%s'", c, rest());
    return nullptr;
}

}  // namespace

JsonValue* tcs_xtra_text_parse(const char* text, JsonText& errors) {
    Parser parser(text, errors);
    return parser.value();
}
