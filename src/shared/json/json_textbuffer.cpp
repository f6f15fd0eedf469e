// The parser and the writers on the library's SharedString and TextBuffer:
// the text is built in a JsonText and handed over in one piece.
#include "shared/json/json_parse.h"
#include "shared/libcxxutil/SharedString.h"
#include "shared/libcxxutil/TextBuffer.h"

namespace {

// The writers never produce a NUL byte, so appendN copies all of it.
void append_to(TextBuffer* out, const JsonText& text) { out->appendN(text.text, text.length); }

}  // namespace

JsonValue* json_parse(const char* text, SharedString* errors) {
    JsonText lines;
    JsonValue* v = json_parse(text, &lines);
    if (errors) {
        if (v) errors->clear();
        else errors->assign(lines.c_str());
    }
    return v;
}

void json_write_compact(TextBuffer* out, const JsonValue* v) {
    JsonText text;
    json_write_compact(&text, v);
    append_to(out, text);
}

void json_write_pretty(TextBuffer* out, const JsonValue* v, int step, int depth) {
    JsonText text;
    json_write_pretty(&text, v, step, depth);
    append_to(out, text);
}

void json_write_string(TextBuffer* out, const char* s) {
    JsonText text;
    json_write_string(&text, s);
    append_to(out, text);
}
