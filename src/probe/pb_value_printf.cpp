// printf with the conversion %v for probe values.
//
// A format without %v goes to the standard formatter whole. Otherwise the
// format is cut into segments, each starting at a '%'; a segment's one
// conversion takes its arguments here (so that the argument list stays in
// step) and the standard formatter prints it; %v prints a value. %n is
// refused (it prints nothing and takes its argument).
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "probe/pb_value.h"

namespace {

// Test for the NUL before calling strchr on this set, because strchr also finds the terminator and
// a scan would then run past the end of the format.
constexpr const char* kFlagChars = "-+ #0'";

// put counts each character in length but stores only those below size - 1, which keeps the last
// byte free for the NUL that pb_vsnprintf writes at the end. With size 4, putting "abcdef" stores
// abc and leaves length at 6. The size > 0 test keeps size - 1 from wrapping, so with size 0 the
// buffer is not touched.
struct Out {
    char* buffer;
    size_t size;
    size_t length;  // characters that would have been written
    void put(const char* text, size_t n) {
        for (size_t i = 0; i < n; ++i, ++length) {
            if (size > 0 && length < size - 1) buffer[length] = text[i];
        }
    }
};

// Where a conversion at '%' ends: the index of its conversion character
// (0 when the format ends first). Counts length modifiers.
size_t conversion_end(const char* s, size_t at, int* stars, int* lengths, char* length_kind) {
    // For "%-*.*lld" at 0 the scan gives 2 stars, 2 lengths, kind q for the doubled l, and index
    // 7. A doubled h becomes H, which print_segment takes as a plain int. Index 0 can stand for
    // failure because a conversion character comes after its '%'.
    size_t i = at + 1;
    *stars = 0;
    *lengths = 0;
    *length_kind = 0;
    while (s[i] && std::strchr(kFlagChars, s[i])) ++i;
    if (s[i] == '*') {
        ++*stars;
        ++i;
    } else {
        while (s[i] >= '0' && s[i] <= '9') ++i;
    }
    if (s[i] == '.') {
        ++i;
        if (s[i] == '*') {
            ++*stars;
            ++i;
        } else {
            while (s[i] >= '0' && s[i] <= '9') ++i;
        }
    }
    while (s[i] && std::strchr("hlLqjzt", s[i])) {
        ++*lengths;
        *length_kind = (*length_kind == 'l' && s[i] == 'l') ? 'q' : (*length_kind == 'h' && s[i] == 'h' ? 'H' : s[i]);
        ++i;
    }
    return s[i] ? i : 0;
}

// Only '*', 'h' and 'l' may stand between '%' and 'v', so %5v is not a value conversion. *end is
// written only when the answer is true.
bool is_value_conversion(const char* s, size_t at, size_t* end, bool* star) {
    size_t i = at + 1;
    *star = false;
    while (s[i] == '*' || s[i] == 'h' || s[i] == 'l') {
        if (s[i] == '*') *star = true;
        ++i;
    }
    if (s[i] != 'v') return false;
    *end = i;
    return true;
}

bool has_value_conversion(const char* format) {
    for (size_t i = 0; format[i]; ++i) {
        if (format[i] != '%') continue;
        // Both characters of %% are skipped, or the second '%' of "%%v" would be taken for the
        // start of a value conversion.
        if (format[i + 1] == '%') {
            ++i;
            continue;
        }
        size_t end;
        bool star;
        if (is_value_conversion(format, i, &end, &star)) return true;
    }
    return false;
}

// Shows at most four elements from start on, with dots for what is left out on either side: 8
// elements with start 2 give {..., e2, e3, e4, e5, ...}. A single element has no braces, and a
// negative start counts as 0.
void print_value(Out* out, const pb_value* v, long start) {
    char text[256];
    if (!v) {
        out->put("NULL", 4);
        return;
    }
    uint32_t count = pb_value_count(v);
    bool braces = count != 0 && count != 1;
    if (braces) out->put("{", 1);
    if (start > 0) out->put("...", 3);
    long shown = 0;
    long i = start < 0 ? 0 : start;
    for (; i < long(count) && shown < 4; ++i, ++shown) {
        if (i != 0) out->put(", ", 2);
        pb_value_format(v, static_cast<uint32_t>(i), 0, text, sizeof text);
        out->put(text, std::strlen(text));
    }
    if (i < long(count)) out->put(", ...", 5);
    if (braces) out->put("}", 1);
}

// Formats one segment's conversion with its arguments taken from args.
void print_segment(Out* out, const char* segment, int stars, char length_kind, char conv, va_list* args) {
    char text[512];
    int w[2] = {0, 0};
    // Width and precision come before the value in the argument list, so they are taken first.
    // conversion_end counts at most two stars, which is what w holds.
    for (int k = 0; k < stars; ++k) w[k] = va_arg(*args, int);
    int n = 0;
// The macro argument is a va_arg expression that advances the list; just one of the three branches
// runs, so it is evaluated once.
#define PB_EMIT(value)                                                                                       \
    do {                                                                                                     \
        if (stars == 0) n = std::snprintf(text, sizeof text, segment, value);                               \
        else if (stars == 1) n = std::snprintf(text, sizeof text, segment, w[0], value);                    \
        else n = std::snprintf(text, sizeof text, segment, w[0], w[1], value);                              \
    } while (0)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    // The type taken must be the one passed after the default argument promotions: char and short
    // arrive as int and float as double, so kinds h and H need no case of their own.
    switch (conv) {
    case 'd':
    case 'i':
        if (length_kind == 'l') PB_EMIT(va_arg(*args, long));
        else if (length_kind == 'q' || length_kind == 'j' || length_kind == 'L') PB_EMIT(va_arg(*args, long long));
        else if (length_kind == 'z' || length_kind == 't') PB_EMIT(va_arg(*args, long));
        else PB_EMIT(va_arg(*args, int));
        break;
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        if (length_kind == 'l') PB_EMIT(va_arg(*args, unsigned long));
        else if (length_kind == 'q' || length_kind == 'j' || length_kind == 'L') PB_EMIT(va_arg(*args, unsigned long long));
        else if (length_kind == 'z' || length_kind == 't') PB_EMIT(va_arg(*args, size_t));
        else PB_EMIT(va_arg(*args, unsigned));
        break;
    case 'c': PB_EMIT(va_arg(*args, int)); break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        if (length_kind == 'L') PB_EMIT(va_arg(*args, long double));
        else PB_EMIT(va_arg(*args, double));
        break;
    case 's': PB_EMIT(va_arg(*args, const char*)); break;
    case 'p': PB_EMIT(va_arg(*args, void*)); break;
    case 'n': (void)va_arg(*args, void*); break;
    // An unknown conversion prints its own text; its stars have been taken, but no value argument
    // is.
    default: n = std::snprintf(text, sizeof text, "%s", segment); break;
    }
#pragma GCC diagnostic pop
#undef PB_EMIT
    // snprintf answers the full length even when it cut the text, so n is clamped to the 511
    // characters that text really holds. A negative n prints nothing.
    if (n > 0) out->put(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

}  // namespace

int pb_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    if (!has_value_conversion(format)) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        int n = std::vsnprintf(buffer, size, format, args);
#pragma GCC diagnostic pop
        if (n < 0) return n;
        // The answer is the number of characters stored, not the length the full text would have
        // had: 20 characters into size 8 answer 7.
        return size == 0 ? 0 : (static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1));
    }
    Out out{buffer, size, 0};
    if (size > 0) buffer[0] = '\0';
    va_list ap;
    // The local copy has the true va_list type, so its address can go to print_segment and the
    // arguments taken there advance this list too. Where va_list is an array type, &args on the
    // parameter would have another type.
    va_copy(ap, args);
    size_t i = 0;
    while (format[i] && format[i] != '%') ++i;
    out.put(format, i);
    while (format[i]) {
        // format[i] is '%': the segment runs to the next '%' after its
        // conversion.
        size_t end = 0;
        bool star = false;
        if (format[i + 1] == '%') {
            out.put("%", 1);
            end = i + 1;
        } else if (is_value_conversion(format, i, &end, &star)) {
            // The element index precedes the value in the arguments, so it is taken in a statement
            // of its own first.
            long start = star ? va_arg(ap, int) : 0;
            print_value(&out, va_arg(ap, const pb_value*), start);
        } else {
            int stars = 0, lengths = 0;
            char kind = 0;
            end = conversion_end(format, i, &stars, &lengths, &kind);
            if (lengths > 2) {
                pb_assert_report(__FILE__, __LINE__);
                break;
            }
            // The format ended inside a conversion, so the rest is printed as it stands and no
            // argument is taken.
            if (end == 0) {
                out.put(format + i, std::strlen(format + i));
                break;
            }
            char segment[64];
            size_t n = end - i + 1;
            if (n >= sizeof segment) {
                out.put(format + i, n);
            } else {
                // The copy ends right after the conversion character, so snprintf sees one
                // conversion and none of the text behind it.
                std::memcpy(segment, format + i, n);
                segment[n] = '\0';
                print_segment(&out, segment, stars, kind, format[end], &ap);
            }
        }
        size_t next = end + 1;
        while (format[next] && format[next] != '%') ++next;
        out.put(format + end + 1, next - end - 1);
        i = next;
    }
    va_end(ap);
    if (size > 0) buffer[out.length < size - 1 ? out.length : size - 1] = '\0';
    return static_cast<int>(out.length < size ? out.length : (size > 0 ? size - 1 : 0));
}

int pb_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = pb_vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}
