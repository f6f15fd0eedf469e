// The printf engine: the format walk, the integer, character, text and
// count conversions, the field layout, and the front ends that put the
// output into buffers, new texts and streams. The floating-point
// conversions live in gen_format_float.cpp.
#include "shared/gen_format.h"

#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "shared/gen_format_field.h"
#include "shared/gen_memory.h"
#include "shared/genout.h"

namespace {

// Wraps the argument list so that conversions can take arguments through
// a reference on every platform.
struct ArgCursor {
    // On some platforms va_list is an array type that decays when passed as a parameter. Inside a
    // struct it can go by reference, so each va_arg in a conversion advances the one shared
    // position.
    va_list ap;
};

// State of one walk that conversions need besides their own record.
struct WalkState {
    // Grows even when the sink is full or missing, so it gives the length the whole text needs.
    int64_t count;  // characters of the full output so far
    bool refusing;  // refusal mode: %n and %s of NULL stop the walk
};

// Failures a conversion answers; the negated value is the refusal code.
constexpr int64_t kRefuseCount = -1;
// A field length cannot be negative, so convert can return these in its place.
constexpr int64_t kRefuseNullText = -2;
constexpr int64_t kFailWideChar = -3;

const char kLowerDigits[] = "0123456789abcdef";
const char kUpperDigits[] = "0123456789ABCDEF";

// Reads decimal digits, saturating at INT32_MAX.
int32_t read_number(const char*& p) {
    // Held in 64 bits so that the step past INT32_MAX can be seen before it is cut back. No digits
    // at all give 0, so "%.f" asks for precision 0.
    int64_t value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p++ - '0');
        if (value > INT32_MAX) value = INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

// Flags, width, precision, blanks and length modifiers; answers the
// position of the conversion letter.
const char* parse_spec(const char* p, FormatSpec& spec, ArgCursor& args) {
    for (;; ++p) {
        char c = *p;
        if (c == '-') {
            spec.left_flag = 1;
        } else if (c == '+') {
            spec.sign_flag = '+';
        } else if (c == ' ') {
            // A plus sign wins over a blank in either order: it overwrites the blank, and the
            // blank does not overwrite it.
            if (spec.sign_flag != '+') spec.sign_flag = ' ';
        } else if (c == '0') {
            spec.zero_flag = 1;
        } else if (c == '#') {
            spec.alternate_flag = 1;
        } else {
            break;
        }
    }
    if (*p == '*') {
        ++p;
        // Width, then precision, then the value: the arguments must be taken in this order, as
        // each va_arg moves the list on.
        int32_t width = va_arg(args.ap, int32_t);
        if (width < 0) {
            spec.left_flag = 1;
            // An argument of -8 means a left-aligned width of 8. INT32_MIN has no positive
            // counterpart in 32 bits and negating it would overflow, so it becomes INT32_MAX.
            width = width == INT32_MIN ? INT32_MAX : -width;
        }
        spec.width = width;
    } else {
        spec.width = read_number(p);
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            ++p;
            int32_t precision = va_arg(args.ap, int32_t);
            // A negative precision counts as none given, which differs from 0: with 0, an integer
            // zero prints no digits.
            spec.precision = precision < 0 ? kFormatNoPrecision : precision;
        } else {
            spec.precision = read_number(p);
        }
    }
    while (*p == ' ') ++p;
    for (;; ++p) {
        char c = *p;
        if (c == 'l') {
            // A second 'l' trades the wide flag for the 64-bit one. A single 'l' does not widen
            // integers: convert_integer looks only at flag64, so "%ld" takes 32 bits and an
            // int64_t needs "ll" or another 64-bit modifier.
            if (spec.wide_flag) {
                spec.wide_flag = 0;
                spec.flag64 = 1;
            } else {
                spec.wide_flag = 1;
            }
        } else if (c == 'L') {
            spec.flag64 = 1;
            spec.long_double_flag = 1;
        } else if (c == 'j' || c == 'z' || c == 't') {
            spec.flag64 = 1;
        } else if (c == 'I') {
            spec.flag64 = 1;
            // Moves onto the '4' of "I64"; the loop's own step then passes it. 'I' alone means 64
            // bits too.
            if (p[1] == '6' && p[2] == '4') p += 2;
        } else if (c == 'h') {
            if (spec.short_flag) {
                spec.short_flag = 0;
                spec.char_flag = 1;
            } else {
                spec.short_flag = 1;
            }
        } else {
            break;
        }
    }
    return p;
}

// d i u o x X p P (and D I O U): the integer field layout.
int64_t convert_integer(FormatSpec& spec, ArgCursor& args, WalkState&) {
    const char letter = gen_format_to_lower(spec.conversion);
    const bool is_signed = letter == 'd' || letter == 'i';
    uint64_t magnitude;
    bool negative = false;
    if (letter == 'p') {
        // A pointer is read as 64 bits whatever modifiers were given.
        magnitude = va_arg(args.ap, uint64_t);
    } else if (is_signed) {
        int64_t value = spec.flag64 ? va_arg(args.ap, int64_t) : va_arg(args.ap, int32_t);
        // Small types arrive promoted to int, so narrowing happens after the argument is read:
        // "%hhd" of 300 prints 44.
        if (spec.char_flag) {
            value = static_cast<signed char>(value);
        } else if (spec.short_flag) {
            value = static_cast<int16_t>(value);
        }
        negative = value < 0;
        // Subtracting in unsigned arithmetic also gives the right magnitude for INT64_MIN, whose
        // negation does not fit in int64_t.
        magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    } else {
        magnitude = spec.flag64 ? va_arg(args.ap, uint64_t) : va_arg(args.ap, uint32_t);
        if (spec.char_flag) {
            magnitude = static_cast<uint8_t>(magnitude);
        } else if (spec.short_flag) {
            magnitude = static_cast<uint16_t>(magnitude);
        }
    }

    const bool hex = letter == 'x' || letter == 'p';
    const unsigned base = hex ? 16 : (letter == 'o' ? 8 : 10);
    const char* digit_set = gen_format_is_upper(spec.conversion) ? kUpperDigits : kLowerDigits;
    const bool has_precision = spec.precision != kFormatNoPrecision;

    // 64 bits in octal take 22 digits; one more for the '#' zero.
    char buffer[24];
    // Digits are written backwards from the end of the buffer, so digits marks the first one and
    // end - digits is their number.
    char* end = buffer + sizeof buffer;
    char* digits = end;
    // Zero with an explicit precision of 0 produces no digits and leaves digits equal to end.
    if (magnitude != 0 || spec.precision != 0) {
        if (base == 10) {
            do {
                *--digits = static_cast<char>('0' + magnitude % 10);
                magnitude /= 10;
            } while (magnitude != 0);
        } else {
            // Both bases are powers of two, so masking and shifting replace division: 0x1f yields
            // 'f', then '1'.
            const unsigned shift = base == 16 ? 4 : 3;
            do {
                *--digits = digit_set[magnitude & (base - 1)];
                magnitude >>= shift;
            } while (magnitude != 0);
        }
    }
    const bool zero_value = digits == end || (end - digits == 1 && digits[0] == '0');
    // Precision is a minimum number of digits: "%.5d" of 42 gets three zeros in front.
    int64_t precision_zeros = has_precision && spec.precision > end - digits ? spec.precision - (end - digits) : 0;

    FormatField field;
    if (negative) {
        field.add_prefix('-');
    } else if (is_signed && spec.sign_flag) {
        field.add_prefix(spec.sign_flag);
    }
    // "%#o" of 8 prints 010. With "%#.3o" the precision already supplies that leading zero, so
    // none is added.
    if (spec.alternate_flag) {
        // Octal: the first digit printed must be a zero.
        if (letter == 'o' && precision_zeros == 0 && (digits == end || digits[0] != '0')) *--digits = '0';
        // Zero gets no 0x prefix, whether it printed as a single digit or as nothing.
        if (hex && !zero_value) {
            field.add_prefix('0');
            field.add_prefix(gen_format_is_upper(spec.conversion) ? 'X' : 'x');
        }
    }
    field.add_zeros(precision_zeros);
    field.add_text(digits, static_cast<int32_t>(end - digits));
    // A precision switches off the '0' flag: "%08.3d" of 5 prints five blanks and 005.
    field.zero_fill = spec.zero_flag && !has_precision;
    return gen_format_emit_field(spec, field);
}

// One byte, or with 'l' the low 16 bits as a wide character in the
// locale's encoding. Self-printing characters share the layout.
int64_t emit_bytes(FormatSpec& spec, const char* bytes, int32_t length) {
    FormatField field;
    field.add_text(bytes, length);
    // The '0' flag applies to characters, unlike in convert_string: "%03c" of 'x' prints 00x.
    field.zero_fill = spec.zero_flag;
    return gen_format_emit_field(spec, field);
}

int64_t convert_char(FormatSpec& spec, ArgCursor& args, WalkState&) {
    spec.single_char_mode = 1;
    int value = va_arg(args.ap, int);
    if (!spec.wide_flag) {
        char byte = static_cast<char>(value);
        return emit_bytes(spec, &byte, 1);
    }
    char bytes[MB_LEN_MAX];
    std::mbstate_t state{};
    // A wide zero converts to one zero byte, which is sent and counted like any other character.
    // An unconvertible one ends the whole walk through kFailWideChar.
    size_t n = std::wcrtomb(bytes, static_cast<wchar_t>(value & 0xffff), &state);
    if (n == static_cast<size_t>(-1)) return kFailWideChar;
    return emit_bytes(spec, bytes, static_cast<int32_t>(n));
}

// Converts a 16-bit wide text unit by unit, stopping before a unit whose
// bytes would pass limit (negative: none). Sends the bytes when emit is
// set. Answers the byte count, or kFailWideChar.
int64_t wide_text(const FormatSpec& spec, const uint16_t* text, int64_t limit, bool emit) {
    std::mbstate_t state{};
    int64_t total = 0;
    char bytes[MB_LEN_MAX];
    for (; *text; ++text) {
        size_t n = std::wcrtomb(bytes, static_cast<wchar_t>(*text), &state);
        if (n == static_cast<size_t>(-1)) return kFailWideChar;
        // A character is kept whole or not at all: with a limit of 4 and two three-byte
        // characters, only the first is taken and the total is 3. The test stands before the
        // output so that measuring and printing stop at the same unit.
        if (limit >= 0 && total + static_cast<int64_t>(n) > limit) break;
        if (emit) gen_format_put_text(spec, bytes, static_cast<int64_t>(n));
        total += static_cast<int64_t>(n);
    }
    return total;
}

int64_t convert_string(FormatSpec& spec, ArgCursor& args, WalkState& walk) {
    spec.string_mode = 1;
    const void* pointer = va_arg(args.ap, const void*);
    const bool has_precision = spec.precision != kFormatNoPrecision;
    if (!pointer) {
        if (walk.refusing) return kRefuseNullText;
        // The replacement is a narrow literal, so "%ls" has to take the narrow path to read it. A
        // precision still applies: "%.3s" prints (nu.
        spec.wide_flag = 0;
        pointer = "(null)";
    }
    if (!spec.wide_flag) {
        const char* text = static_cast<const char*>(pointer);
        size_t length;
        if (has_precision) {
            // Precision limits the bytes read: the text need not be terminated.
            const void* end = std::memchr(text, 0, static_cast<size_t>(spec.precision));
            length = end ? static_cast<size_t>(static_cast<const char*>(end) - text) : static_cast<size_t>(spec.precision);
        } else {
            length = std::strlen(text);
        }
        FormatField field;
        field.add_text(text, static_cast<int32_t>(length));
        return gen_format_emit_field(spec, field);
    }
    const auto* units = static_cast<const uint16_t*>(pointer);
    const int64_t limit = has_precision ? spec.precision : -1;
    // The first pass only measures, because padding on the left must go out before the text and
    // depends on its length in bytes. It also finds an unconvertible character before any part of
    // this field is printed.
    int64_t length = wide_text(spec, units, limit, false);
    if (length < 0) return length;
    const int64_t pad = spec.width > length ? spec.width - length : 0;
    if (!spec.left_flag) gen_format_put_repeated(spec, ' ', pad);
    if (spec.output) wide_text(spec, units, limit, true);
    if (spec.left_flag) gen_format_put_repeated(spec, ' ', pad);
    return length + pad;
}

int64_t convert_count(FormatSpec& spec, ArgCursor& args, WalkState& walk) {
    // Taken before the tests, so a NULL target still uses up its argument and later conversions
    // read the right ones.
    void* target = va_arg(args.ap, void*);
    if (walk.refusing) return kRefuseCount;
    if (!target) return 0;
    // The modifiers choose how many bytes are stored, so they must match the caller's variable.
    // For "abc%n" the value is 3, even if the buffer had room for less.
    if (spec.char_flag) {
        *static_cast<signed char*>(target) = static_cast<signed char>(walk.count);
    } else if (spec.short_flag) {
        *static_cast<int16_t*>(target) = static_cast<int16_t>(walk.count);
    } else if (spec.flag64) {
        *static_cast<int64_t*>(target) = walk.count;
    } else {
        *static_cast<int32_t*>(target) = static_cast<int32_t>(walk.count);
    }
    return 0;
}

int64_t convert_double(FormatSpec& spec, ArgCursor& args, WalkState&) {
    return gen_format_double(spec, va_arg(args.ap, double));
}

using ConvertFn = int64_t (*)(FormatSpec&, ArgCursor&, WalkState&);

// Conversions by lower-case letter, 'a' to 'x'; NULL entries print the
// letter itself. O and U take the octal and unsigned decimal paths.
constexpr ConvertFn kConversions['x' - 'a' + 1] = {
    convert_double,   // a
    nullptr,          // b
    convert_char,     // c
    convert_integer,  // d
    convert_double,   // e
    convert_double,   // f
    convert_double,   // g
    nullptr,          // h
    convert_integer,  // i
    nullptr,          // j
    nullptr,          // k
    nullptr,          // l
    nullptr,          // m
    convert_count,    // n
    convert_integer,  // o
    convert_integer,  // p
    nullptr,          // q
    nullptr,          // r
    convert_string,   // s
    nullptr,          // t
    convert_integer,  // u
    nullptr,          // v
    nullptr,          // w
    convert_integer,  // x
};

int64_t convert(FormatSpec& spec, ArgCursor& args, WalkState& walk) {
    const char letter = gen_format_to_lower(spec.conversion);
    // The range test guards the table index; 'y' and 'z' lie outside it. Only the lookup uses the
    // folded letter: spec.conversion keeps its case, which later selects upper-case digits.
    if (letter >= 'a' && letter <= 'x') {
        if (ConvertFn fn = kConversions[letter - 'a']) return fn(spec, args, walk);
    }
    // Letters without a conversion, and '%' itself, print as a one-character field and take no
    // argument: "%%" gives a percent sign, "%5q" four blanks and a q.
    spec.single_char_mode = 1;
    return emit_bytes(spec, &spec.conversion, 1);
}

}  // namespace

void gen_format_put_text(const FormatSpec& spec, const char* text, int64_t length) {
    // Without an output function this is a measuring pass. Callers add up the lengths themselves,
    // so the count does not depend on printing.
    if (!spec.output) return;
    // The cast keeps bytes from 0x80 up positive in the int that the output function receives.
    for (int64_t i = 0; i < length; ++i) spec.output(static_cast<unsigned char>(text[i]), spec.context);
}

void gen_format_put_repeated(const FormatSpec& spec, char c, int64_t count) {
    if (!spec.output) return;
    for (int64_t i = 0; i < count; ++i) spec.output(static_cast<unsigned char>(c), spec.context);
}

int64_t gen_format_emit_field(const FormatSpec& spec, const FormatField& field) {
    int64_t length = field.prefix_length;
    for (int32_t i = 0; i < field.piece_count; ++i) length += field.pieces[i].length + field.pieces[i].zeros;
    const int64_t pad = spec.width > length ? spec.width - length : 0;
    if (spec.output) {
        // Blanks go before the prefix, fill zeros after it: -42 in width 6 prints as three blanks
        // and -42, or as -00042. The '-' flag overrides the zero fill.
        const bool zeros = field.zero_fill && !spec.left_flag;
        if (!spec.left_flag && !zeros) gen_format_put_repeated(spec, ' ', pad);
        gen_format_put_text(spec, field.prefix, field.prefix_length);
        if (zeros) gen_format_put_repeated(spec, '0', pad);
        for (int32_t i = 0; i < field.piece_count; ++i) {
            gen_format_put_text(spec, field.pieces[i].text, field.pieces[i].length);
            gen_format_put_repeated(spec, '0', field.pieces[i].zeros);
        }
        if (spec.left_flag) gen_format_put_repeated(spec, ' ', pad);
    }
    return length + pad;
}

int gen_format_engine(void* ctx, gen_format_output_fn output, const char* format, va_list args,
                      int* refusal_code) {
    if (refusal_code) *refusal_code = 0;
    if (!format) format = "(null)";
    ArgCursor cursor;
    // The walk uses its own copy, so the caller's list stays where it was. The copy must be ended
    // below, which is why failures leave the loop with break instead of returning.
    va_copy(cursor.ap, args);
    WalkState walk{0, refusal_code != nullptr};
    const char* p = format;
    for (;;) {
        const char* run = p;
        while (*p && *p != '%') ++p;
        if (output) {
            for (const char* c = run; c != p; ++c) output(static_cast<unsigned char>(*c), ctx);
        }
        walk.count += p - run;
        if (!*p) break;
        FormatSpec spec{};
        // Zero would be an explicit precision, so the absence of one has to be set by hand after
        // clearing the record.
        spec.precision = kFormatNoPrecision;
        spec.output = output;
        spec.context = ctx;
        p = parse_spec(p + 1, spec, cursor);
        if (!*p) break;  // a trailing '%' prints nothing
        spec.conversion = *p++;
        int64_t field = convert(spec, cursor, walk);
        if (field < 0) {
            // The sign is dropped for the caller: a refused NULL text arrives as 2. Output sent
            // before this conversion stays in the sink.
            if (refusal_code) *refusal_code = static_cast<int>(-field);
            walk.count = -1;
            break;
        }
        walk.count += field;
    }
    va_end(cursor.ap);
    // A count beyond the result type is a failure, not a wrapped length.
    return walk.count > INT_MAX ? -1 : static_cast<int>(walk.count);
}

int gen_vformat(void* ctx, gen_format_output_fn output, const char* format, va_list args) {
    return gen_format_engine(ctx, output, format, args, nullptr);
}

namespace {

// {current position, bytes left}: stores while space is left.
struct BoundedSink {
    char* at;
    size_t left;
};

void bounded_put(int c, void* ctx) {
    auto* sink = static_cast<BoundedSink*>(ctx);
    // Characters without room are dropped while the engine keeps counting, so the result still
    // tells the full length.
    if (sink->left > 0) {
        *sink->at++ = static_cast<char>(c);
        --sink->left;
    }
}

// {current position}: the caller promises the room.
void unbounded_put(int c, void* ctx) {
    char*& at = *static_cast<char**>(ctx);
    *at++ = static_cast<char>(c);
}

// {stream, characters accepted}.
struct StreamSink {
    FILE* stream;
    int written;
};

void stream_put(int c, void* ctx) {
    auto* sink = static_cast<StreamSink*>(ctx);
    // Only accepted characters count. A failed write does not stop the walk, so the total can fall
    // short of the formatted length.
    if (std::fputc(c, sink->stream) != EOF) ++sink->written;
}

}  // namespace

int gen_vsnprintf_refusing(char* buffer, size_t size, const char* format, va_list args,
                           gen_format_refusal_fn refusal) {
    // A NULL buffer gets no room whatever size says, which turns the call into a pure measurement.
    BoundedSink sink{buffer, buffer ? size : 0};
    int code = 0;
    int n = gen_format_engine(&sink, bounded_put, format, args, refusal ? &code : nullptr);
    if (buffer && size > 0) {
        // When the buffer is full, its last character gives way to the terminator: "hello" in 4
        // bytes is first stored as "hell", then cut to "hel", and the answer is 5.
        if (sink.left > 0) {
            *sink.at = '\0';
        } else {
            buffer[size - 1] = '\0';
        }
    }
    // The buffer is terminated before the handler runs. The handler's answer replaces the length.
    if (refusal && code != 0) return refusal(code);
    return n;
}

int gen_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    return gen_vsnprintf_refusing(buffer, size, format, args, nullptr);
}

int gen_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = gen_vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

int gen_vsprintf(char* buffer, const char* format, va_list args) {
    // unbounded_put advances this variable through its address, so after the walk it points at the
    // place for the terminator, even when the engine answers -1.
    char* at = buffer;
    int n = gen_format_engine(&at, unbounded_put, format, args, nullptr);
    *at = '\0';
    return n;
}

int gen_sprintf(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = gen_vsprintf(buffer, format, args);
    va_end(args);
    return n;
}

char* gen_vstrprintf(const char* format, va_list args) {
    va_list measure;
    // Measuring gets its own list so that args still stands at the first argument for the printing
    // pass. Both passes must see the same values, or the size would not fit the text.
    va_copy(measure, args);
    int n = gen_format_engine(nullptr, nullptr, format, measure, nullptr);
    va_end(measure);
    // The only failure left without refusal mode is an unconvertible wide
    // character: there is no text to answer.
    if (n < 0) return nullptr;
    const size_t size = static_cast<size_t>(n) + 1;
    // The text comes from std::malloc and belongs to the caller.
    char* text = static_cast<char*>(std::malloc(size));
    if (!text) gen_out_of_memory(size);
    gen_vsnprintf(text, size, format, args);
    return text;
}

char* gen_strprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = gen_vstrprintf(format, args);
    va_end(args);
    return text;
}

int gen_vfprintf(FILE* stream, const char* format, va_list args) {
    // A NULL format is refused here, although the engine itself would print (null) for it.
    if (!stream || !format) return -1;
    StreamSink sink{stream, 0};
    // The engine's result is not used: after an unconvertible wide character the answer is the
    // number of characters written so far, not -1.
    gen_format_engine(&sink, stream_put, format, args, nullptr);
    return sink.written;
}

int gen_fprintf(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = gen_vfprintf(stream, format, args);
    va_end(args);
    return n;
}

// The caller's buffer needs up to 21 bytes: the smallest int64_t takes 20 characters in decimal,
// plus the terminator. The letter is case-sensitive.
char* gen_str64(char* buffer, int64_t value, char letter) {
    if (!buffer) gen_fatal(1, "gen_str64(): Buffer to fill is NULL");
    if (letter == 'x') {
        // Hexadecimal shows the bits of a negative value without a sign: -1 gives sixteen f
        // digits.
        std::sprintf(buffer, "%" PRIx64, static_cast<uint64_t>(value));
    } else if (letter == 'd') {
        std::sprintf(buffer, "%" PRId64, value);
    } else {
        gen_fatal(1, "gen_str64(): Unrecognized format character");
    }
    return buffer;
}

// Answers the position after the stored unit, so calls can be chained, and a NULL passes through
// the chain. It neither checks the room nor adds a terminator; both are up to the caller.
uint16_t* gen_put_wchar(uint16_t* at, uint16_t character) {
    if (!at) return nullptr;
    *at = character;
    return at + 1;
}
