// Helpers for the JSON tests: a tree dump that does not use the library's
// writers, text helpers and structural equality.
#pragma once

#include <cstdio>
#include <string>

#include "shared/json/json_parse.h"

// Owns a tree for the length of a test.
struct JsonTree {
    JsonValue* v;
    explicit JsonTree(JsonValue* value) : v(value) {}
    ~JsonTree() { json_free(v); }
    JsonTree(const JsonTree&) = delete;
    JsonTree& operator=(const JsonTree&) = delete;
};

inline std::string hex_bytes(const char* s) {
    std::string out;
    char buf[4];
    for (; s && *s; ++s) {
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(*s));
        out += buf;
    }
    return out;
}

// Pre-order, one token a line: null, true, false, "int N", "str HEX",
// "arr N" and "obj N" followed by their items ("key HEX" before each
// member's value). The same form make_python_fixtures.py writes.
inline void dump_tree(const JsonValue* v, std::string& out) {
    if (!out.empty()) out += '\n';
    switch (v->type) {
    case JSON_NULL:
        out += "null";
        break;
    case JSON_BOOL:
        out += v->value.boolean ? "true" : "false";
        break;
    case JSON_INTEGER:
        out += "int " + std::to_string(v->value.integer);
        break;
    case JSON_STRING:
        out += "str " + hex_bytes(v->value.string);
        break;
    case JSON_ARRAY:
        out += "arr " + std::to_string(v->count);
        for (uint32_t i = 0; i < v->count; ++i) dump_tree(v->value.items[i], out);
        break;
    case JSON_OBJECT:
        out += "obj " + std::to_string(v->count);
        for (uint32_t i = 0; i < v->count; ++i) {
            out += "\nkey " + hex_bytes(v->value.members[i]->name);
            dump_tree(v->value.members[i]->value, out);
        }
        break;
    default:
        out += "type " + std::to_string(v->type);
    }
}

inline std::string dump_tree(const JsonValue* v) {
    std::string out;
    if (v) dump_tree(v, out);
    return out;
}

inline std::string compact_text(const JsonValue* v) {
    JsonText out;
    json_write_compact(&out, v);
    return out.c_str();
}

inline std::string pretty_text(const JsonValue* v, int step) {
    JsonText out;
    json_write_pretty(&out, v, step, 0);
    return out.c_str();
}

// Parses text; errors receives the error text ("" when none).
inline JsonValue* parse_text(const std::string& text, std::string* errors = nullptr) {
    JsonText err;
    JsonValue* v = json_parse(text.c_str(), &err);
    if (errors) *errors = err.c_str();
    return v;
}
