// The argument list of one command execution and the word accessors.
#include <cerrno>
#include <cstring>

#include "shared/dbscript/dbs_internal.h"
#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"

namespace {

// White space that separates command words.
bool is_word_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The unsigned rule on exactly the n characters at text (a copy is cut so
// that the whole part must be consumed).
int32_t parse_uint_part(const char* text, size_t n, uint32_t* out) {
    // The temporary copy lives until the end of the full expression, so it outlasts the parse and
    // is then released.
    return dbs_parse_uint(GenOwned(gen_strndup(text, n)).get(), out);
}

}  // namespace

// Splits in place by writing a NUL after each word, so the words point into the caller's buffer,
// which must outlive them. The unchanged text is copied to args->line first, for commands that
// need the original spacing. A blank line gives DBS_ERR_PARSE but still leaves that copy for
// dbs_free_args to release.
int32_t dbs_split_args(char* line, dbs_arg_list* args) {
    args->line = gen_strdup(line);
    args->count = 0;
    char* p = line;
    while (args->count < DBS_MAX_ARGS) {
        while (is_word_space(*p)) ++p;
        if (!*p) break;
        dbs_arg& word = args->words[args->count++];
        word.marker = 1;
        word.offset = p - line;
        word.text = p;
        if (args->count == DBS_MAX_ARGS) break;  // the last word keeps the rest of the line
        while (*p && !is_word_space(*p)) ++p;
        if (!*p) break;
        *p++ = '\0';
    }
    return args->count == 0 ? DBS_ERR_PARSE : DBS_OK;
}

void dbs_free_args(dbs_arg_list* args) { gen_free_and_clear(&args->line); }

// Ends the first token in place and returns the start of the next one. The cut happens even when
// only blanks follow: "help " becomes "help" and the result is nullptr. Text that starts with a
// blank has no first token and is left alone.
char* dbs_next_token(char* text) {
    if (!text || !*text || dbs_is_blank(*text)) return nullptr;
    char* p = text;
    while (*p && !dbs_is_blank(*p)) ++p;
    if (!*p) return nullptr;
    *p++ = '\0';
    while (dbs_is_blank(*p)) ++p;
    return *p ? p : nullptr;
}

int32_t dbs_arg_string(const dbs_arg* arg, const char** out) {
    *out = arg->text;
    return DBS_OK;
}

int32_t dbs_parse_uint(const char* text, uint32_t* out) {
    if (!text || !out) return DBS_ERR_BAD_PARAMETER;
    while (is_word_space(*text)) ++text;
    // Requiring a digit here turns away empty text and signs before the number parser sees them;
    // dbs_arg_int and dbs_arg_float strip one sign themselves.
    if (!is_digit(*text)) return DBS_ERR_PARSE;
    char* end = nullptr;
    // Cleared because the ERANGE test below would otherwise react to an error left by some earlier
    // call.
    errno = 0;
    uint64_t value = gen_parse_uint64(text, &end, 0);
    // The number must run to the end of the text, so "12x" and "12 " both fail.
    if (errno == ERANGE || value > 0xFFFFFFFFu || *end) return DBS_ERR_PARSE;
    *out = static_cast<uint32_t>(value);
    return DBS_OK;
}

int32_t dbs_arg_uint(const dbs_arg* arg, uint32_t* out) { return dbs_parse_uint(arg->text, out); }

// The sign is taken off first and the rest follows the unsigned rule. Negation is done on the
// unsigned magnitude, so "-2147483648" yields the lowest int32_t without signed overflow.
int32_t dbs_arg_int(const dbs_arg* arg, int32_t* out) {
    if (!arg->text || !out) return DBS_ERR_BAD_PARAMETER;
    const char* text = arg->text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    uint32_t magnitude = 0;
    int32_t status = dbs_parse_uint(text, &magnitude);
    if (status != DBS_OK) return status;
    *out = static_cast<int32_t>(negative ? 0u - magnitude : magnitude);
    return DBS_OK;
}

// Exactly "on" gives 1. Other text, "ON" included, and a missing text give 0, and the status is
// DBS_OK in both cases.
int32_t dbs_arg_on(const dbs_arg* arg, int32_t* out) {
    *out = arg->text && std::strcmp(arg->text, "on") == 0 ? 1 : 0;
    return DBS_OK;
}

int32_t dbs_arg_float(const dbs_arg* arg, float* out) {
    if (!arg->text || !out) return DBS_ERR_BAD_PARAMETER;
    const char* text = arg->text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    const char* point = std::strchr(text, '.');
    uint32_t whole = 0;
    float value = 0;
    if (!point) {
        int32_t status = dbs_parse_uint(text, &whole);
        if (status != DBS_OK) return status;
        value = static_cast<float>(whole);
    } else {
        uint32_t fraction = 0;
        // Both sides of the point go through the unsigned rule, which needs at least one digit, so
        // "1." and ".5" are parse errors.
        int32_t status = parse_uint_part(text, static_cast<size_t>(point - text), &whole);
        if (status == DBS_OK) status = dbs_parse_uint(point + 1, &fraction);
        if (status != DBS_OK) return status;
        float scale = 1;
        // One factor of ten for each character after the point: "2.25" has fraction 25 and scale
        // 100, giving 2 + 0.25.
        for (const char* d = point + 1; *d; ++d) scale *= 10;
        value = static_cast<float>(whole) + static_cast<float>(fraction) / scale;
    }
    *out = negative ? -value : value;
    return DBS_OK;
}

int32_t dbs_arg_ipv4(const dbs_arg* arg, uint32_t* out) {
    if (!arg->text || !out) return DBS_ERR_BAD_PARAMETER;
    uint32_t address = 0;
    const char* p = arg->text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *p++ != '.') return DBS_ERR_BAD_PARAMETER;
        uint32_t value = 0;
        int digits = 0;
        // Stopping after four digits keeps value at 9999 or less, so it cannot overflow before the
        // test against 255.
        for (; is_digit(*p) && digits < 4; ++p, ++digits) value = value * 10 + static_cast<uint32_t>(*p - '0');
        if (digits == 0 || value > 255) return DBS_ERR_BAD_PARAMETER;
        address = address << 8 | value;
    }
    if (*p) return DBS_ERR_BAD_PARAMETER;
    *out = address;
    return DBS_OK;
}

int32_t dbs_arg_mac(const dbs_arg* arg, uint8_t out[6]) {
    if (!arg->text || !out) return DBS_ERR_BAD_PARAMETER;
    const char* p = arg->text;
    uint8_t bytes[6];
    for (int part = 0; part < 6; ++part) {
        if (part > 0 && *p++ != ':') return DBS_ERR_BAD_PARAMETER;
        int value = 0;
        int digits = 0;
        // Takes one or two hex digits for each part, so "a" and "0a" mean the same byte. A third
        // digit is left over and fails the ':' or end-of-text test.
        for (int d; digits < 2 && (d = gen_hex_digit_value(static_cast<unsigned char>(*p))) >= 0; ++p, ++digits) {
            value = value * 16 + d;
        }
        if (digits == 0) return DBS_ERR_BAD_PARAMETER;
        bytes[part] = static_cast<uint8_t>(value);
    }
    if (*p) return DBS_ERR_BAD_PARAMETER;
    // The bytes are gathered locally and copied only now, so a malformed address leaves out
    // unchanged.
    std::memcpy(out, bytes, sizeof bytes);
    return DBS_OK;
}

// Turns a range text into a start and a count, where count 0xFFFFFFFF stands for no upper end. "5"
// gives 5 and 1, "5..8" gives 5 and 4, "5.." gives 5 with no end, "..8" gives 0 and 9, and "*"
// gives 0 with no end. A bare ".." is a parse error.
int32_t dbs_arg_range(const dbs_arg* arg, uint32_t* start, uint32_t* count) {
    if (!arg->text || !start || !count) return DBS_ERR_BAD_PARAMETER;
    const char* text = arg->text;
    if (std::strcmp(text, "*") == 0) {
        *start = 0;
        *count = 0xFFFFFFFFu;
        return DBS_OK;
    }
    const char* dots = std::strstr(text, "..");
    uint32_t first = 0;
    uint32_t last = 0;
    if (!dots) {
        int32_t status = dbs_parse_uint(text, &first);
        if (status != DBS_OK) return status;
        *start = first;
        *count = 1;
        return DBS_OK;
    }
    bool has_first = dots != text;
    bool has_last = dots[2] != '\0';
    if (!has_first && !has_last) return DBS_ERR_PARSE;
    if (has_first) {
        int32_t status = parse_uint_part(text, static_cast<size_t>(dots - text), &first);
        if (status != DBS_OK) return status;
    }
    if (has_last) {
        int32_t status = dbs_parse_uint(dots + 2, &last);
        if (status != DBS_OK) return status;
        // Without this test "8..5" would wrap around to a huge unsigned count.
        if (last < first) return DBS_ERR_BAD_PARAMETER;
    }
    *start = first;
    *count = has_last ? last - first + 1 : 0xFFFFFFFFu;
    return DBS_OK;
}
