// The growable text, the compact and indented writers and string literals.
#include <charconv>
#include <cstring>

#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/json/json_parse.h"

// Turns a JsonValue tree into text that accumulates in a JsonText, which owns its hook-allocated
// block and frees it here unless release() has handed it on. Both public writers enter
// write_value, which prints scalars itself and passes objects and arrays to write_container; that
// calls write_value again for each item, so nesting costs stack. Strings and member names go
// through json_write_string and its escape table. All output ends up in append(), which keeps the
// text NUL-terminated.
JsonText::~JsonText() { gen_free_hook(text); }

void JsonText::append(const char* s, int32_t n) {
    if (!s || n <= 0) return;
    // The >= keeps one byte for the NUL: with capacity 6 and length 5, one more character already
    // grows the block, to 6 * 2 + 1 + 1 = 14. Doubling keeps repeated small appends cheap; near
    // the 32-bit limit the exact need is taken instead.
    if (n >= capacity - length) {
        int64_t needed = static_cast<int64_t>(length) + n + 1;
        if (needed > INT32_MAX) gen_out_of_memory(static_cast<uint64_t>(needed));
        int64_t grown = static_cast<int64_t>(capacity) * 2 + n + 1;
        int32_t size = static_cast<int32_t>(grown > INT32_MAX ? needed : grown);
        text = static_cast<char*>(gen_realloc_hook(text, size));
        capacity = size;
    }
    std::memcpy(text + length, s, static_cast<size_t>(n));
    length += n;
    text[length] = 0;
}

void JsonText::append(const char* s) {
    if (s) append(s, static_cast<int32_t>(std::strlen(s)));
}

void JsonText::put(char c) {
    // A NUL is dropped, since it would end the text early for anyone reading it as a C string.
    if (c) append(&c, 1);
}

void JsonText::clear() {
    length = 0;
    if (text) text[0] = 0;
}

char* JsonText::release() {
    // An unused buffer still yields an allocated empty string, so the result is never a null taken
    // from text. The caller now owns the block, and this object starts again from nothing.
    char* out = text ? text : static_cast<char*>(gen_calloc_hook(1, 1));
    text = nullptr;
    length = 0;
    capacity = 0;
    return out;
}

namespace {

// The escape of each byte that needs one; NULL for bytes written as they
// are. Bytes from 0x7F up are escaped one by one, so text in any encoding
// survives a reader that decodes \u00xx to the single byte.
struct EscapeTable {
    char text[256][8];
    bool needed[256];

    EscapeTable() {
        for (int b = 0; b < 256; ++b) {
            needed[b] = b < 0x20 || b >= 0x7F || b == '"' || b == '\\';
            text[b][0] = 0;
            if (needed[b]) gen_snprintf(text[b], sizeof text[b], "\\u%04x", b);
        }
        const struct {
            int byte;
            const char* escape;
        } shorts[] = {{'\b', "\\b"}, {'\t', "\\t"}, {'\n', "\\n"}, {'\f', "\\f"},
                      {'\r', "\\r"}, {'"', "\\\""}, {'\\', "\\\\"}};
        for (const auto& s : shorts) std::strcpy(text[s.byte], s.escape);
    }
};

const EscapeTable& escapes() {
    static const EscapeTable table;
    return table;
}

void write_blanks(JsonText* out, int n) {
    static const char blanks[] = "                                ";
    while (n > 0) {
        // 70 blanks go out as 32, 32 and 6; zero or less writes nothing.
        int chunk = n < 32 ? n : 32;
        out->append(blanks, chunk);
        n -= chunk;
    }
}

void write_value(JsonText* out, const JsonValue* v, int step, int depth);

// Items of an object or array; step 0 gives the compact form.
void write_container(JsonText* out, const JsonValue* v, int step, int depth) {
    bool object = v->type == JSON_OBJECT;
    // The blank after the bracket is written in both forms. Compact [1,2] gives "[ 1, 2 ]", and an
    // empty array gives two blanks between its brackets.
    out->append(object ? "{ " : "[ ");
    if (step > 0) out->put('\n');
    for (uint32_t i = 0; i < v->count; ++i) {
        if (i > 0) {
            out->append(", ");
            if (step > 0) out->put('\n');
        }
        write_blanks(out, step * (depth + 1));
        if (object) {
            const JsonMember* m = v->value.members[i];
            json_write_string(out, m->name);
            out->append(" : ");
            write_value(out, m->value, step, depth + 1);
        } else {
            write_value(out, v->value.items[i], step, depth + 1);
        }
    }
    if (step > 0) {
        out->put('\n');
        // The closing bracket lines up with the container's own depth, one step left of its items.
        write_blanks(out, step * depth);
    } else {
        out->put(' ');
    }
    out->put(object ? '}' : ']');
}

void write_value(JsonText* out, const JsonValue* v, int step, int depth) {
    switch (v->type) {
    case JSON_NULL:
        out->append("null");
        break;
    case JSON_BOOL:
        out->append(v->value.boolean ? "true" : "false");
        break;
    case JSON_INTEGER: {
        char digits[24];
        // to_chars writes no NUL, so the length comes from the end pointer it returns.
        char* end = std::to_chars(digits, digits + sizeof digits, v->value.integer).ptr;
        out->append(digits, static_cast<int32_t>(end - digits));
        break;
    }
    case JSON_STRING:
        json_write_string(out, v->value.string);
        break;
    case JSON_OBJECT:
    case JSON_ARRAY:
        write_container(out, v, step, depth);
        break;
    default:
        break;
    }
}

}  // namespace

void json_write_compact(JsonText* out, const JsonValue* v) { write_value(out, v, 0, 0); }

// depth is the level v itself sits on: it indents the items and the closing bracket, but the
// opening bracket goes wherever the text stands. A negative step acts as 0, the compact form.
void json_write_pretty(JsonText* out, const JsonValue* v, int step, int depth) {
    write_value(out, v, step < 0 ? 0 : step, depth);
}

void json_write_string(JsonText* out, const char* s) {
    const EscapeTable& table = escapes();
    out->put('"');
    if (!s) s = "(null)";
    while (*s) {
        // Plain bytes are copied in runs and only the byte that stops a run is replaced: a"b is
        // written as a, then \", then b. An empty run is harmless because append ignores a length
        // of 0.
        const char* run = s;
        while (*s && !table.needed[static_cast<uint8_t>(*s)]) ++s;
        out->append(run, static_cast<int32_t>(s - run));
        if (*s) out->append(table.text[static_cast<uint8_t>(*s++)]);
    }
    out->put('"');
}
