// Recursive descent over the status text form. An error never ends the
// parse at once: it is recorded as one line and the failing step returns
// what it has built so far; a member whose value fails is reported and the
// object goes on from where that value stopped.
#include "tcserv/tcs_xtra_text_parser.h"

#include <cstdint>
#include <string>

#include "shared/json/json_scan.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '.'; }

class Parser final : public JsonScanner {
public:
    Parser(const char* text, JsonText& errors)
        : JsonScanner(text, errors,
                      {.ff_ends_input = false,
                       .stop_when_abandoned = false,
                       .max_depth = TCS_XTRA_TEXT_MAX_DEPTH,
                       .object_close = ')',
                       .name_separator = '=',
                       .separator_name = "equal"}) {}

    JsonValue* value() override;
    int member_name(JsonText& name) override;

private:
    JsonValue* number();
    JsonValue* string();
};

JsonValue* Parser::number() {
    bool negative = false;
    uint64_t magnitude = 0;
    if (!integer(&negative, &magnitude)) return nullptr;
    uint64_t limit = negative ? UINT64_C(1) << 63 : (UINT64_C(1) << 63) - 1;
    if (magnitude > limit) {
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

// Member names are unquoted: a letter, then letters, digits, '_' and '.'.
int Parser::member_name(JsonText& name) {
    if (!is_letter(*cur_)) return 0;
    const char* begin = cur_;
    while (cur_ < end_ && is_name_char(*cur_)) ++cur_;
    name.clear();
    name.append(begin, static_cast<int32_t>(cur_ - begin));
    return 1;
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
    if (c == '(' || c == '[') return nested(c == '(');
    error("unexpected character '%c', expected a value, got: '%s'", c, rest());
    return nullptr;
}

}  // namespace

JsonValue* tcs_xtra_text_parse(const char* text, JsonText& errors) {
    Parser parser(text, errors);
    return parser.value();
}
