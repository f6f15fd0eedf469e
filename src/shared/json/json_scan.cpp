/*
 * Walks a text from cur_ to end_ and builds arrays and objects with two small state machines,
 * which skip blanks, look at one character and let the state decide what it may be. Elements and
 * member names come from the derived reader through value and member_name; value can call nested
 * again, so the recursion passes through the reader while depth_ counts the open levels. Failing
 * steps add to errors_, and since a broken container is returned like a finished one, a caller has
 * to look at that text to learn whether the parse succeeded.
 */
#include "shared/json/json_scan.h"

#include <cstdarg>
#include <cstring>

#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/libcxxutil/gen_asprintf.h"

// errors is held by reference and must outlive the scanner. text must not be NULL because strlen
// reads it; json_parse passes an empty string instead.
JsonScanner::JsonScanner(const char* text, JsonText& errors, JsonScanRules rules)
    : cur_(text), end_(text + std::strlen(text)), errors_(errors), rules_(rules) {}

void JsonScanner::error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    GenOwned line(gen_vasprintf(format, args));
    va_end(args);
    if (errors_.length > 0) errors_.put('\n');
    errors_.append("Error: ");
    errors_.append(line.get());
}

// The 44 bytes of excerpt_ hold 40 input bytes, the dots and the NUL. As the buffer is shared, one
// error call can quote only one excerpt.
const char* JsonScanner::excerpt(const char* from, size_t length) {
    size_t n = length < kExcerptBytes ? length : kExcerptBytes;
    std::memcpy(excerpt_, from, n);
    std::strcpy(excerpt_ + n, length > n ? "..." : "");
    return excerpt_;
}

bool JsonScanner::consume(char c, const char* context) {
    if (cur_ < end_ && *cur_ == c) {
        ++cur_;
        return true;
    }
    error("expected '%c' %s, got '%s'", c, context, rest());
    return false;
}

bool JsonScanner::integer(bool* negative, uint64_t* magnitude) {
    *negative = cur_ < end_ && *cur_ == '-';
    if (*negative) ++cur_;
    if (cur_ == end_ || *cur_ < '0' || *cur_ > '9') {
        error("expected a digit after '-', got '%s'", rest());
        return false;
    }
    uint64_t v = 0;
    bool overflow = false;
    for (; cur_ < end_ && *cur_ >= '0' && *cur_ <= '9'; ++cur_) {
        uint64_t digit = static_cast<uint64_t>(*cur_ - '0');
        // Tests before multiplying whether v * 10 + digit still fits. With v = 1844674407370955161
        // a digit 5 gives exactly UINT64_MAX and passes, while a 6 sets the flag. The loop runs
        // on, so the cursor ends behind the whole number.
        if (v > (UINT64_MAX - digit) / 10) overflow = true;
        v = v * 10 + digit;
    }
    if (overflow) {
        error("integer value out of range");
        return false;
    }
    *magnitude = v;
    return true;
}

namespace {

// array uses START, AFTER_VALUE and AFTER_COMMA; the two name states serve object.
enum State { START, AFTER_NAME, AFTER_SEPARATOR, AFTER_VALUE, AFTER_COMMA };

}  // namespace

JsonValue* JsonScanner::array() {
    ++cur_;
    JsonValue* array = json_new_array();
    State state = START;
    while (!stopped()) {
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
            // value has already reported the problem, so the array ends here with the items read
            // before it.
            if (!item) break;
            json_array_append(array, item);
            state = AFTER_VALUE;
        }
    }
    return array;
}

JsonValue* JsonScanner::object() {
    const char close = rules_.object_close;
    ++cur_;
    JsonValue* object = json_new_object();
    State state = START;
    JsonText name;
    while (!stopped()) {
        if (!next_char()) {
            error("unexpected end of input while parsing object");
            break;
        }
        char c = *cur_;
        // Names are looked for only at the start and after a comma; elsewhere a quote has to be
        // judged by the branches below.
        int named = state == START || state == AFTER_COMMA ? member_name(name) : 0;
        if (named < 0) break;
        if (named > 0) {
            state = AFTER_NAME;
        } else if (state == AFTER_NAME) {
            if (!consume(rules_.name_separator, "after name in object contents")) break;
            state = AFTER_SEPARATOR;
        } else if (state == START && c != close) {
            error("unexpected '%c' at beginning of object contents, got '%s'", c, rest());
            break;
        } else if (state == AFTER_COMMA) {
            error("unexpected '%c' after comma in object contents, got '%s'", c, rest());
            break;
        } else if (state == AFTER_SEPARATOR && (c == ',' || c == close)) {
            error("unexpected '%c' after %s in object contents, got '%s'", c, rules_.separator_name, rest());
            break;
        } else if (state == AFTER_SEPARATOR) {
            JsonValue* member = value();
            // A value deeper down may have abandoned the parse and still returned a partial
            // container. It is not in the object yet, so it is freed here.
            if (stopped()) {
                json_free(member);
                break;
            }
            if (!member || !json_object_set(object, name.c_str(), member)) {
                json_free(member);
                error("failed to set '%s' property in object", excerpt(name.c_str(), static_cast<size_t>(name.length)));
            }
            state = AFTER_VALUE;
        } else if (state == AFTER_VALUE && c == ',') {
            if (!consume(',', "after value in object contents")) break;
            state = AFTER_COMMA;
        } else if (state == AFTER_VALUE && c != close) {
            error("unexpected '%c' after value in object contents, got '%s'", c, rest());
            break;
        } else {
            // Reached only with c equal to close, at the start or after a value; a close after a
            // comma was reported above.
            consume(close, "at end of object");
            break;
        }
    }
    return object;
}

JsonValue* JsonScanner::nested(bool is_object) {
    // With a limit of 512, the container that would be the 513th open level is refused.
    if (depth_ >= rules_.max_depth) {
        error("nesting deeper than %d levels, got '%s'", rules_.max_depth, rest());
        abandoned_ = true;
        return nullptr;
    }
    ++depth_;
    JsonValue* v = is_object ? object() : array();
    --depth_;
    return v;
}
