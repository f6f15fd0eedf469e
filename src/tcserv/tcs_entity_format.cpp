// The readable text form of entity arrays: one line per entity, items as
// name=value pairs. The reader takes what the writer writes (TCS_ID items
// apart, which are not written) and never reads past the terminating NUL.
#include <cstring>
#include <string>

#include "shared/gen_escape.h"
#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "tcserv/tcs_entity.h"
#include "tcserv/tcs_entity_text.h"

namespace {

// Turns an entity array into text and back. Writing builds each line in a local string and appends
// it only once the entity's id proves to have a text form, so a refused entity leaves no partial
// line. Reading moves one pointer through id, optional tag, optional parent and items up to '}',
// with parse_item picking the value type from the first character after '='. An error anywhere
// ends the whole parse with false.
void append_entity_line(std::string& out, const TCS_ENTITY& e) {
    std::string line = "{";
    if (!tcs_id_format(e.tcs_id, line)) return;
    // Death is tested first because the reader builds death entities with update false, and those
    // would otherwise be tagged [full]. No tag means an update.
    if (e.isDeath()) {
        line += " [death]";
    } else if (!e.isUpdate()) {
        line += " [full]";
    }
    if (e.parent_tcs_id != TCS_ID_INVALID) {
        line += " Parent_";
        tcs_id_format(e.parent_tcs_id, line);
    }
    line += ' ';
    // Room for the longest number text: "=0x", 16 hex digits and ", " make 21 characters plus the
    // NUL.
    char number[48];
    for (uint32_t i = 0; i < e.num_bool_items; ++i) {
        line += e.bool_items[i].name ? e.bool_items[i].name : "";
        line += e.bool_items[i].value ? "=true, " : "=false, ";
    }
    for (uint32_t i = 0; i < e.num_uint32_items; ++i) {
        line += e.uint32_items[i].name ? e.uint32_items[i].name : "";
        // The u32: mark lets the reader tell this from a 64-bit value, which starts with 0.
        gen_snprintf(number, sizeof number, "=u32:0x%x, ", e.uint32_items[i].value);
        line += number;
    }
    for (uint32_t i = 0; i < e.num_uint64_items; ++i) {
        line += e.uint64_items[i].name ? e.uint64_items[i].name : "";
        gen_snprintf(number, sizeof number, "=0x%I64x, ", e.uint64_items[i].value);
        line += number;
    }
    for (uint32_t i = 0; i < e.num_string_items; ++i) {
        line += e.string_items[i].name ? e.string_items[i].name : "";
        line += '=';
        line += GenOwned(gen_quote_string(e.string_items[i].value ? e.string_items[i].value : "")).get();
        line += ", ";
    }
    line += "}\n";
    out += line;
}

// strncmp stops at a NUL in text, so a text shorter than the prefix gives false without reading
// on.
bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

bool parse_error(const char* what) {
    gen_error("Invalid TCS_ENTITY string, %s", what);
    return false;
}

// The character after a value (its comma) is skipped, unless the value
// ends the text.
const char* past_value(const char* at) { return *at ? at + 1 : at; }

// Reads one item at *at into e; moves *at behind it.
bool parse_item(const char** at, TCS_ENTITY& e) {
    const char* p = *at;
    const char* equal = std::strchr(p, '=');
    if (!equal) return parse_error("no value for name.");
    std::string name(p, static_cast<size_t>(equal - p));
    const char* v = equal + 1;
    if (*v == '\0') return parse_error("NULL value.");
    switch (*v) {
    case 'f':
    case 't': {
        const char* word = *v == 'f' ? "false" : "true";
        if (!starts_with(v, word)) return parse_error("wrong bool type.");
        e.setBoolItem(name.c_str(), *v == 't');
        *at = past_value(v + std::strlen(word));
        return true;
    }
    case 'u': {
        if (!starts_with(v, "u32:")) return parse_error("wrong u32 format.");
        uint64_t value = 0;
        const char* end = tcs_text_read_hex(v + 4, &value);
        e.setUint32Item(name.c_str(), static_cast<uint32_t>(value));
        *at = past_value(end);
        return true;
    }
    case '0': {
        uint64_t value = 0;
        const char* end = tcs_text_read_hex(v, &value);
        if (end == v) return parse_error("wrong u64 format.");
        e.setUint64Item(name.c_str(), value);
        *at = past_value(end);
        return true;
    }
    case '"': {
        // Steps over a backslash together with the character after it, so in "a\"b" the middle
        // quote does not end the value. The q[1] test keeps the double step from jumping over the
        // NUL.
        const char* q = v + 1;
        while (*q && *q != '"') q += (q[0] == '\\' && q[1]) ? 2 : 1;
        if (*q != '"' || q[1] != ',') return parse_error("wrong string format.");
        std::string quoted(v, static_cast<size_t>(q + 1 - v));
        e.setStringItem(name.c_str(), GenOwned(gen_unquote(quoted.c_str())).get());
        *at = q + 2;
        return true;
    }
    default:
        return parse_error("unknown value type.");
    }
}

}  // namespace

char* tcs_entity_array_format(const TCS_ENTITY_ARRAY& array) {
    std::string out;
    for (uint32_t i = 0; i < array.count; ++i) append_entity_line(out, array.entities[i]);
    return gen_strdup(out.c_str());
}

// Appends to whatever the array already holds. On an error the entities read before it stay in the
// array, and a null text counts as empty and succeeds.
bool tcs_entity_array_parse(const char* text, TCS_ENTITY_ARRAY& array) {
    const char* p = text ? text : "";
    for (;;) {
        p = tcs_text_skip_blanks(p);
        if (*p == '\0') return true;
        if (*p != '{') return parse_error("missing leading '{'.");
        TCS_ID id;
        if (!tcs_id_parse(p + 1, &p, &id)) return false;
        p = tcs_text_skip_blanks(p);
        bool update = true;
        bool death = false;
        if (starts_with(p, "[full]")) {
            update = false;
            p += 6;
        } else if (starts_with(p, "[death]")) {
            update = false;
            death = true;
            p += 7;
        }
        p = tcs_text_skip_blanks(p);
        TCS_ID parent;
        // Without the prefix, parent keeps its default-constructed value, the same as
        // TCS_ID_INVALID, for which the writer leaves the parent out.
        if (starts_with(p, "Parent_") && !tcs_id_parse(p + 7, &p, &parent)) return false;
        p = tcs_text_skip_blanks(p);
        TCS_ENTITY entity(id, parent, update, death);
        // A text that ends before '}' cannot loop here: parse_item finds no '=' in the empty rest
        // and fails.
        while (*p != '}') {
            p = tcs_text_skip_blanks(p);
            if (!parse_item(&p, entity)) return false;
            p = tcs_text_skip_blanks(p);
        }
        array.append(entity);
        ++p;
    }
}
