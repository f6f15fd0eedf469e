// The recursive-descent parser: integers, strings, words, arrays, objects.
//
// Errors never end the parse at once: each is recorded as one "Error: "
// line and the failing step returns what it has built so far, so the
// caller sees every problem on the way out. Only too deep nesting stops
// everything, to keep the report to one line.
#include <cstdint>
#include <cstring>

#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/json/json_parse.h"
#include "shared/json/json_scan.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Appends code point cp as UTF-8; surrogates that are not part of a pair
// are encoded like any other code point, so nothing is lost.
void put_utf8(JsonText& out, uint32_t cp) {
    char bytes[4];
    int n = 0;
    if (cp < 0x800) {
        bytes[n++] = static_cast<char>(0xC0 | (cp >> 6));
    } else if (cp < 0x10000) {
        bytes[n++] = static_cast<char>(0xE0 | (cp >> 12));
        bytes[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    } else {
        bytes[n++] = static_cast<char>(0xF0 | (cp >> 18));
        bytes[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        bytes[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    bytes[n++] = static_cast<char>(0x80 | (cp & 0x3F));
    out.append(bytes, n);
}

class Parser final : public JsonScanner {
public:
    Parser(const char* text, JsonText& errors)
        : JsonScanner(text, errors,
                      {.ff_ends_input = true,
                       .stop_when_abandoned = true,
                       .max_depth = JSON_MAX_DEPTH,
                       .object_close = '}',
                       .name_separator = ':',
                       .separator_name = "colon"}) {}

    JsonValue* value() override;
    int member_name(JsonText& name) override;

private:
    uint32_t hex4(const char* at) const;
    bool string_text(JsonText& text);
    JsonValue* number();
    JsonValue* word(const char* text, JsonValue* (*make)(), const char* failure);
};

// The value of four hex digits at `at`, or UINT32_MAX when there are not four.
uint32_t Parser::hex4(const char* at) const {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        int h = at + i < end_ ? gen_hex_digit_value(at[i]) : -1;
        if (h < 0) return UINT32_MAX;
        v = v * 16 + static_cast<uint32_t>(h);
    }
    return v;
}

// Appends the text of a string whose opening quote is behind the cursor;
// false after an error.
bool Parser::string_text(JsonText& text) {
    for (;;) {
        const char* run = cur_;
        while (cur_ < end_ && *cur_ != '\\' && *cur_ != '"') ++cur_;
        text.append(run, static_cast<int32_t>(cur_ - run));
        if (cur_ == end_ || (*cur_ == '\\' && cur_ + 1 == end_)) {
            error("unterminated string constant");
            return false;
        }
        if (*cur_++ == '"') return true;
        char c = *cur_++;
        static const char from[] = "bfnrt";
        static const char to[] = "\b\f\n\r\t";
        if (c && std::strchr(from, c)) {
            text.put(to[std::strchr(from, c) - from]);
            continue;
        }
        uint32_t cp = c == 'u' ? hex4(cur_) : UINT32_MAX;
        if (cp == UINT32_MAX) {
            text.put(c);
            continue;
        }
        cur_ += 4;
        if (cp <= 0xFF) {
            text.put(static_cast<char>(cp));  // \u0000 adds nothing
            continue;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF && end_ - cur_ >= 6 && cur_[0] == '\\' && cur_[1] == 'u') {
            uint32_t low = hex4(cur_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                cur_ += 6;
            }
        }
        put_utf8(text, cp);
    }
}

JsonValue* Parser::number() {
    bool negative = false;
    uint64_t magnitude = 0;
    if (!integer(&negative, &magnitude)) return nullptr;
    if (negative && magnitude > (UINT64_C(1) << 63)) {
        error("negative integer value out of range");
        return nullptr;
    }
    // Magnitudes above 2^63 - 1 keep their 64-bit pattern.
    return json_new_int(static_cast<int64_t>(negative ? 0 - magnitude : magnitude));
}

JsonValue* Parser::word(const char* text, JsonValue* (*make)(), const char* failure) {
    size_t n = std::strlen(text);
    if (static_cast<size_t>(end_ - cur_) >= n && std::memcmp(cur_, text, n) == 0) {
        cur_ += n;
        return make();
    }
    error(failure, rest());
    return nullptr;
}

JsonValue* Parser::value() {
    if (abandoned_) return nullptr;
    if (!next_char()) {
        error("unexpected end of input, expected a value");
        return nullptr;
    }
    char c = *cur_;
    if (c == '-' || is_digit(c)) return number();
    if (c == '"') {
        ++cur_;
        JsonText text;
        return string_text(text) ? json_new_string_owned(text.release()) : nullptr;
    }
    if (c == '[' || c == '{') return nested(c == '{');
    if (c == 't') return word("true", [] { return json_new_bool(true); }, "unable to parse Boolean, got '%s'");
    if (c == 'f') return word("false", [] { return json_new_bool(false); }, "unable to parse Boolean, got '%s'");
    if (c == 'n') return word("null", json_new_null, "unable to parse null, got '%s'");
    error("unexpected character '%c', expected a value, got: '%s'", c, rest());
    return nullptr;
}

int Parser::member_name(JsonText& name) {
    if (*cur_ != '"') return 0;
    ++cur_;
    name.clear();
    return string_text(name) ? 1 : -1;
}

}  // namespace

JsonValue* json_parse(const char* text, JsonText* errors) {
    if (errors) errors->clear();
    JsonText lines;
    Parser parser(text ? text : "", lines);
    JsonValue* v = parser.value();
    if (lines.length == 0) return v;
    json_free(v);
    if (errors) errors->append(lines.text, lines.length);
    return nullptr;
}
