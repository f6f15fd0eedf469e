// Probe values as text: hexadecimal formatting, parsing of hexadecimal and
// decimal text with number-flag letters, and printf with %v.
//
// Parsed text is outside input: every length is checked before it is
// used, and texts are only ever arguments of a format, never the format.
#include <cstdio>
#include <cstring>

#include "probe/pb_error.h"
#include "probe/pb_string_buffer.h"
#include "probe/pb_value.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"

namespace {

constexpr char kDigits[] = "0123456789abcdef";
// None of these letters is a hexadecimal digit, a separator or a fill marker, so the first one
// found ends the number and starts the flags.
constexpr const char* kFlagLetters = "pvrits";
constexpr uint32_t kMaxFill = 63;  // nibbles one fill marker may cover

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The digits of element a from byte start upwards covering n bits, most
// significant first, into out (room for them and a NUL); answers the
// length.
size_t digits_text(const pb_value* v, uint32_t a, uint32_t start, long n, char* out, size_t room) {
    // Bytes are read upwards, so the text is built backwards here and reversed at the end. The
    // size covers 65536 bits: 16384 digits, 2048 colons and a little slack. One pass adds at most
    // 3 characters, hence the len + 3 test.
    char rev[0x10000 / 4 + 0x10000 / 32 + 4];
    size_t len = 0;
    long remaining = n;
    for (uint32_t i = start; remaining > 0 && len + 3 < sizeof rev; ++i) {
        // Colons fall on 32-bit boundaries counted from byte 0 of the element, not from start, so
        // the grouping stays the same when low bytes are dropped.
        if (i != start && i % 4 == 0) rev[len++] = ':';
        uint8_t b = pb_value_get_byte(v, a, i);
        rev[len++] = kDigits[b & 0xF];
        // With 4 or fewer bits left the high nibble is not shown: 12 bits give 3 digits, 13 bits
        // give 4.
        if (remaining <= 4) break;
        rev[len++] = kDigits[b >> 4];
        remaining -= 8;
    }
    // A text that does not fit is not written at all; the length returned tells pb_value_format to
    // try again with fewer bytes.
    if (len >= room) return len;
    for (size_t k = 0; k < len; ++k) out[k] = rev[len - 1 - k];
    out[len] = '\0';
    return len;
}

// A negative size means no limit and size 0 writes nothing. Otherwise the count includes the NUL:
// "NULL" into size 4 becomes "NUL" and gives 4.
void put_bounded(char* out, long size, const char* text, long* written) {
    long n = static_cast<long>(std::strlen(text));
    if (size >= 0 && n > size - 1) n = size > 0 ? size - 1 : 0;
    if (size != 0) {
        std::memcpy(out, text, static_cast<size_t>(n));
        out[n] = '\0';
        *written = n + 1;
    } else {
        *written = 0;
    }
}

struct HexToken {
    bool fill;
    uint8_t nibble;   // digit, or the fill nibble
    uint32_t count;   // fill nibbles (closed markers)
};

// The value a parse writes: the slot's, or a new one of count 1 that a
// failed parse frees again.
struct Target {
    pb_value* v;
    bool created;
    // A new value has one element, so with an empty slot only a = 0 passes the index check.
    int32_t take(uint32_t new_bits, uint32_t a) {
        if (!v) {
            v = pb_value_new_bits(new_bits, 1);
            if (!v) return PB_ERROR_NO_MEMORY;
            created = true;
        }
        if (a >= pb_value_count(v)) {
            pb_assert_report(__FILE__, __LINE__);
            return fail(PB_ERROR_INVALID_PARAMETER);
        }
        return 0;
    }
    // Only a value created by take is freed. One that came from the caller's slot stays the
    // caller's, though its element may already have been cleared or partly written.
    int32_t fail(int32_t code) {
        if (created) gen_free_hook(v);
        v = nullptr;
        created = false;
        return code;
    }
};

}  // namespace

long pb_value_format(const pb_value* v, uint32_t a, uint32_t skip, char* out, long size) {
    long written = 0;
    if (!v) {
        put_bounded(out, size, "NULL", &written);
        return written;
    }
    if (a >= pb_value_count(v)) {
        put_bounded(out, size, "empty", &written);
        return written;
    }
    if (size >= 0 && size < 3) {
        if (size > 0) out[0] = '\0';
        return 0;
    }
    char letters[8];
    pb_value_flags_text(pb_value_flags(v), letters);
    long letters_len = static_cast<long>(std::strlen(letters));
    out[0] = '0';
    out[1] = 'x';
    // The 3 covers "0x" and the NUL. The flag letters are reserved up front so that shortening
    // drops digits and not flags.
    long room = size < 0 ? 0x7FFFFFFF : size - 3 - letters_len;
    if (room < 1) {
        out[2] = '\0';
        return 3;
    }
    // skip leaves out bits at the most significant end: 32 bits with skip 16 show the low 4
    // digits.
    long n = long{pb_value_bits(v)} - long{skip};
    uint32_t start = 0;
    size_t len = 0;
    for (;;) {
        if (n <= 0) {
            len = 0;
            break;
        }
        len = digits_text(v, a, start, n, out + 2, static_cast<size_t>(room) + 1);
        if (static_cast<long>(len) <= room) break;
        // Each retry drops the lowest byte, so the most significant digits survive. For 64 bits
        // without flags in size 16, room is 13: 17 characters, then 15, then 13 fit, which shows
        // the top 6 bytes.
        n -= 8;
        ++start;
    }
    if (len == 0) out[2] = '\0';
    std::memcpy(out + 2 + len, letters, static_cast<size_t>(letters_len) + 1);
    return static_cast<long>(2 + len) + letters_len + 1;
}

char* pb_value_to_new_text(const pb_value* v, uint32_t a, uint32_t skip) {
    size_t size = 64;
    for (;;) {
        GenOwned text(static_cast<char*>(gen_calloc_hook(1, size)));
        if (!text) return nullptr;
        pb_value_format(v, a, skip, text.get(), static_cast<long>(size));
        // pb_value_format shortens without reporting it, but a shortened text ends within 3
        // characters of size. More than 8 to spare therefore proves that the text is whole;
        // otherwise the buffer is freed and a larger one tried (64, 72, 81 and so on).
        if (std::strlen(text.get()) < size - 8) return text.release();
        size += size / 8;
    }
}

void pb_value_flags_text(uint16_t flags, char* out) {
    size_t n = 0;
    // p and v are compared under the mask, so a flags word with both bits set shows neither
    // letter. That leaves at most 5 letters and the NUL.
    if ((flags & PB_VALUE_PV_MASK) == PB_VALUE_P) out[n++] = 'p';
    if ((flags & PB_VALUE_PV_MASK) == PB_VALUE_V) out[n++] = 'v';
    if (flags & PB_VALUE_R) out[n++] = 'r';
    if (flags & PB_VALUE_I) out[n++] = 'i';
    if (flags & PB_VALUE_T) out[n++] = 't';
    if (flags & PB_VALUE_S) out[n++] = 's';
    out[n] = '\0';
}

int32_t pb_value_parse_flags(uint16_t* flags, const char* text) {
    for (const char* c = text; *c; ++c) {
        switch (*c) {
        case 'i': *flags |= PB_VALUE_I; break;
        case 'r': *flags |= PB_VALUE_R; break;
        case 's': *flags |= PB_VALUE_S; break;
        case 't': *flags |= PB_VALUE_T; break;
        case 'p':
        case 'v':
            // The test also sees bits that *flags held on entry, so a p or v is refused when
            // either is already set, even the same one. Letters handled before a failure stay
            // merged.
            if (*flags & PB_VALUE_PV_MASK) {
                return pb_error_set(PB_ERROR_INVALID_PARAMETER, "Can only specify one of 'p' or 'v'.");
            }
            *flags |= *c == 'p' ? PB_VALUE_P : PB_VALUE_V;
            break;
        default: return pb_error_set(PB_ERROR_INVALID_PARAMETER, "Unknown number flag: '%c'", *c);
        }
    }
    return 0;
}

int32_t pb_value_parse(pb_value** slot, uint32_t a, const char* text) { return pb_value_parse_ex(slot, a, text, 0); }

int32_t pb_value_parse_record(const pb_string_buffer* record, pb_value** slot, uint32_t a) {
    if (!record || !record->buffer) return PB_ERROR_INVALID_PARAMETER;
    return pb_value_parse(slot, a, record->buffer);
}

int32_t pb_value_parse_ex(pb_value** slot, uint32_t a, const char* text, uint32_t mode) {
    if (!slot || !text) return PB_ERROR_INVALID_PARAMETER;
    if (!(text[0] == '0' && text[1] == 'x')) return pb_value_parse_decimal(slot, a, text);
    pb_value* v = *slot;
    // A zero-width value has no room for a digit, so "0x0" is accepted here as nothing to do
    // before the size checks can refuse it.
    if (v && pb_value_bits(v) == 0 && std::strcmp(text, "0x0") == 0) return 0;
    const char* number = text + 2;
    // At least one digit or marker is required, which turns away "0x" alone and "0xp".
    if (hex_value(number[0]) < 0 && number[0] != 'h' && number[0] != 'z') return PB_ERROR_INVALID_PARAMETER;
    size_t number_len = std::strcspn(number, kFlagLetters);
    uint16_t letter_flags = 0;
    // The letters are tried on a scratch word first, so an unknown one fails before anything is
    // allocated or changed.
    if (int32_t r = pb_value_parse_flags(&letter_flags, number + number_len)) return r;

    // Scan from the least significant end; tokens come out least
    // significant first. At most one marker is open at a time.
    GenOwnedPtr<HexToken[]> tokens(static_cast<HexToken*>(gen_calloc_hook(number_len + 1, sizeof(HexToken))));
    if (!tokens) return PB_ERROR_NO_MEMORY;
    size_t token_count = 0;
    // f counts the bits placed so far from the least significant end; leading zeros count, so
    // "0x0001" is 16 bits.
    long f = 0;
    long open = -1;  // token index of the open marker
    for (size_t i = number_len; i-- > 0;) {
        char c = number[i];
        if (c == ':' || c == '_') {
            long boundary = c == ':' ? 32 : 16;
            // A separator closes an open marker by filling up to the next boundary, or by a whole
            // group when f is already on one. In "0x1:z5" the 5 gives f = 4, the colon turns z
            // into 7 zero nibbles and f = 32, and the 1 lands at bit 32. Without a marker the
            // separator must sit exactly on a boundary, so "0x12:34" is refused.
            if (open >= 0) {
                long target = (f + boundary - 1) / boundary * boundary;
                if (target == f) target += boundary;
                long nibbles = (target - f) / 4;
                if (nibbles > long{kMaxFill}) return PB_ERROR_INVALID_PARAMETER;
                tokens[open].count = static_cast<uint32_t>(nibbles);
                f = target;
                open = -1;
            } else if (f % boundary != 0) {
                return PB_ERROR_INVALID_PARAMETER;
            }
            continue;
        }
        if (f > 0xFFFF) return PB_ERROR_INVALID_PARAMETER;
        if (c == 'h' || c == 'z') {
            if (open >= 0) return PB_ERROR_INVALID_PARAMETER;
            // Digits may still follow to the left of an open marker; its count is settled by a
            // separator or, after the scan, by the value's width.
            open = static_cast<long>(token_count);
            tokens[token_count++] = {true, static_cast<uint8_t>(c == 'h' ? 0xF : 0x0), 0};
            continue;
        }
        int d = hex_value(c);
        if (d < 0) return PB_ERROR_INVALID_PARAMETER;
        tokens[token_count++] = {false, static_cast<uint8_t>(d), 1};
        f += 4;
    }

    long g = (f + 7) / 8;
    if (v) {
        if (g > long{pb_value_bytes(v)}) return PB_ERROR_INVALID_PARAMETER;
        // The width is rounded up to whole nibbles, because the leading digit may cover bits
        // beyond it; the check on the top byte further down settles those. For a 12-bit value in 2
        // bytes, 4 digits fit the bytes but exceed 12 bits and fail here.
        long width_nibbles = (long{pb_value_bits(v)} + 3) / 4 * 4;
        if (f > width_nibbles) {
            return pb_error_set(PB_ERROR_NUMBER_TOO_LARGE, "The supplied value is too large to fit in %d bits",
                                int{pb_value_bits(v)});
        }
    }
    Target target{v, false};
    if (int32_t r = target.take(static_cast<uint32_t>(f), a)) return r;
    v = target.v;
    auto fail = [&](int32_t code) { return target.fail(code); };
    // An open marker rules out narrowing because it needs the original width to fill. With mode 1,
    // "0x1234" turns a 64-bit value into a 16-bit one with the same count and flags.
    if ((mode & 1) && open < 0 && f <= 32 && pb_value_bits(v) == 64) {
        // Narrow in place: the block keeps its storage, the header shrinks.
        uint16_t flags = pb_value_flags(v);
        uint16_t count = pb_value_count(v);
        pb_value_init(v, static_cast<uint32_t>(f), count, flags);
    }
    long width = pb_value_bits(v);
    if (open >= 0) {
        // The marker has nothing left to fill. A value created from this text is just f bits wide,
        // so an open marker needs an existing value to give the width.
        if (f >= width) {
            int32_t r = pb_error_set(PB_ERROR_INVALID_PARAMETER, "Ambiguous value: %s for %d bits.", text,
                                     static_cast<int>(width));
            return fail(r);
        }
        // For 13 bits and "0xh5", f is 4 and the marker gets (16 - 4) / 4 = 3 nibbles.
        long nibbles = ((width + 3) / 4 * 4 - f) / 4;
        tokens[open].count = static_cast<uint32_t>(nibbles > long{kMaxFill} ? kMaxFill : nibbles);
    }
    // The nibbles are merged with OR, so the element must be zero first.
    pb_value_clear(v, a);
    uint32_t nibble_at = 0;
    for (size_t t = 0; t < token_count; ++t) {
        for (uint32_t k = 0; k < tokens[t].count; ++k, ++nibble_at) {
            // Even nibbles go to the low half of a byte and odd ones to the high half; big-endian
            // elements count bytes from the far end. "0x1a2" gives byte 0 = a2 and byte 1 = 01 by
            // significance.
            uint32_t p = nibble_at / 2;
            if (p >= pb_value_bytes(v)) continue;
            uint8_t* byte = pb_value_data(v) + size_t{a} * pb_value_bytes(v);
            bool big = (pb_value_flags(v) & PB_VALUE_BIG_ENDIAN) != 0;
            byte += big ? pb_value_bytes(v) - 1 - p : p;
            *byte |= static_cast<uint8_t>(tokens[t].nibble << (nibble_at % 2 ? 4 : 0));
        }
    }
    if (width % 8 != 0 && width > 0) {
        // A leading h may run ones past the width, as FFF5 does for 13 bits, so the excess goes to
        // pb_value_normalize and is not an error.
        if (number[0] == 'h') {
            pb_value_normalize(v);
        } else {
            uint32_t top = static_cast<uint32_t>((width - 1) / 8);
            uint8_t raw = pb_value_get_byte(v, a, top);  // masked
            uint8_t* stored = pb_value_data(v) + size_t{a} * pb_value_bytes(v);
            bool big = (pb_value_flags(v) & PB_VALUE_BIG_ENDIAN) != 0;
            stored += big ? pb_value_bytes(v) - 1 - top : top;
            // The masked and stored bytes differ only when digits reached past the width: 13 bits
            // with "0x3fff" store 3f on top, but 5 valid bits read back as 1f.
            if (*stored != raw) {
                int32_t r = pb_error_set(PB_ERROR_NUMBER_TOO_LARGE,
                                         "The supplied value is too large to fit in %d bits", static_cast<int>(width));
                return fail(r);
            }
        }
    }
    uint16_t merged = pb_value_flags(v);
    // This second pass merges into the value's own flags and can still fail on p or v. *slot is
    // assigned only after it, so a failed parse never hands out a new value.
    if (int32_t r = pb_value_parse_flags(&merged, number + number_len)) return fail(r);
    pb_value_set_flags(v, merged);
    *slot = v;
    return 0;
}

int32_t pb_value_parse_decimal(pb_value** slot, uint32_t a, const char* text) {
    if (!slot || !text) return PB_ERROR_INVALID_PARAMETER;
    if (text[0] < '0' || text[0] > '9') return PB_ERROR_INVALID_PARAMETER;
    size_t number_len = std::strcspn(text, kFlagLetters);
    pb_value* v = *slot;
    uint32_t bits = 0;
    if (!v) {
        // The bit length of 10^k for k digits, kept within 32 bits by
        // halving the running value and counting the halvings.
        uint64_t running = 1;
        uint32_t halvings = 0;
        // For "255" running reaches 1000, which needs 10 bits. Nine digits reach 10^9, halved 3
        // times to 125000000, which needs 27 bits, so the width is 30.
        for (size_t i = 0; i < std::strlen(text); ++i) {
            running *= 10;
            while (running > 0x8000000) {
                running /= 2;
                ++halvings;
            }
        }
        uint32_t length = 0;
        while (running >> length) ++length;
        bits = halvings + length;
        if (bits > 0xFFFF) return PB_ERROR_INVALID_PARAMETER;
    }
    Target target{v, false};
    if (int32_t r = target.take(bits, a)) return r;
    v = target.v;
    auto fail = [&](int32_t code) { return target.fail(code); };
    pb_value_clear(v, a);
    for (size_t i = 0; i < number_len; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return fail(PB_ERROR_INVALID_PARAMETER);
        // Each digit multiplies what is there by 10 and is then added, and an overflow of the
        // width ends the parse: "300" into 8 bits goes 3, 30 and fails at the third
        // multiplication.
        if (int32_t r = pb_value_mul_int(v, a, 10)) return fail(r);
        if (int32_t r = pb_value_add_int(v, a, static_cast<uint32_t>(c - '0'))) return fail(r);
    }
    uint16_t merged = pb_value_flags(v);
    if (int32_t r = pb_value_parse_flags(&merged, text + number_len)) return fail(r);
    pb_value_set_flags(v, merged);
    *slot = v;
    return 0;
}
