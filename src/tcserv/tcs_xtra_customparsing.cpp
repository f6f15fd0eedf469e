/*
 * Converts a status extra to JSON and to a compact text, and back, with the JSON object as the
 * middle step for the text in both directions. Because parsing builds the whole object first, a
 * syntax error is found before the record is touched. One table ties a status code to the pair of
 * functions for its data, and both directions look it up there. The status name moves on the way:
 * the writer takes "which" out of the object and puts it before the parenthesis, and the parser
 * puts it back.
 */
#include "tcserv/tcs_xtra_customparsing.h"

#include <cstring>

#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/genout.h"
#include "tcserv/tcs_xtra_text_parser.h"

namespace {

// One status's member in the JSON object: its key and the two directions.
struct MemberForm {
    TCS_STATUS_CODE which;
    void (*to_json)(JsonValue* object, const TCS_XTRA_DATA& data);
    void (*from_json)(const JsonValue* object, TCS_XTRA_DATA& data);
};

JsonValue* sub_object(const JsonValue* object, const char* key) {
    JsonValue* v = nullptr;
    // An absent key and a value that is not an object both give null, and the readers below then
    // leave their data as they were.
    return json_object_get(object, key, &v) && v && v->type == JSON_OBJECT ? v : nullptr;
}

void add_sub_object(JsonValue* object, const char* key, JsonValue* member) { json_object_add(object, key, member); }

// Also used for StatException and StatTerminated: exception and exit_status share the first four
// bytes of the union, so those codes carry the key "exit_status" too.
void exit_status_to(JsonValue* o, const TCS_XTRA_DATA& d) { json_object_add_u32(o, "exit_status", d.exit_status); }
void exit_status_from(const JsonValue* o, TCS_XTRA_DATA& d) { json_object_get_u32(o, "exit_status", &d.exit_status); }

void hardbreak_to(JsonValue* o, const TCS_XTRA_DATA& d) {
    JsonValue* m = json_new_object();
    json_object_add_u32(m, "id", d.hardbreak.id);
    json_object_add_u32(m, "cause", d.hardbreak.cause);
    json_object_add_u32(m, "accessSize", d.hardbreak.accessSize);
    add_sub_object(o, "hardbreak", m);
}
void hardbreak_from(const JsonValue* o, TCS_XTRA_DATA& d) {
    if (JsonValue* m = sub_object(o, "hardbreak")) {
        json_object_get_u32(m, "id", &d.hardbreak.id);
        json_object_get_u32(m, "cause", &d.hardbreak.cause);
        json_object_get_u32(m, "accessSize", &d.hardbreak.accessSize);
    }
}

void syscall_to(JsonValue* o, const TCS_XTRA_DATA& d) {
    JsonValue* m = json_new_object();
    JsonValue* args = json_new_array();
    if (d.syscall.args && d.syscall.count != 0) {
        // The words pass as signed numbers with the same bits: a word of all ones is written as -1
        // and becomes all ones again when read.
        json_array_append_i64_array(args, reinterpret_cast<const int64_t*>(d.syscall.args), d.syscall.count);
    }
    json_object_add(m, "args", args);
    add_sub_object(o, "syscall", m);
}
// Called only while the record says StatSysCall, so words it already
// holds are its own and are released before new ones replace them.
void syscall_from(const JsonValue* o, TCS_XTRA_DATA& d) {
    JsonValue* m = sub_object(o, "syscall");
    JsonValue* args = nullptr;
    // These tests come before any change, so a missing or malformed list keeps the words the
    // record has.
    if (!m || !json_object_get(m, "args", &args) || !args || args->type != JSON_ARRAY) return;
    uint16_t count = static_cast<uint16_t>(args->count);
    auto* words = static_cast<uint64_t*>(gen_calloc_hook(count, sizeof(uint64_t)));
    if (count != 0) json_array_get_i64_array(args, 0, reinterpret_cast<int64_t*>(words), count);
    // The new words are filled before the swap, so the record does not point at a half-read list.
    gen_replace_owned(&d.syscall.args, words);
    d.syscall.count = count;
}

void new_process_to(JsonValue* o, const TCS_XTRA_DATA& d) {
    const TCS_XTRA_NEW_PROCESS& p = d.new_process;
    JsonValue* m = json_new_object();
    json_object_add_u32(m, "pid", p.pid);
    json_object_add_u64(m, "tcs_id_num", p.tcs_id_num);
    json_object_add_u32(m, "tcs_id_type", p.tcs_id_type);
    json_object_add_i32(m, "tcs_id_uniquifier", p.tcs_id_uniquifier);
    json_object_add_u32(m, "type", p.type);
    json_object_add_i32(m, "climbLevel", p.climbLevel);
    add_sub_object(o, "new_process", m);
}
// Reading new_process=(pid=7) over a record with a known id leaves the old tcs_id_num but sets
// tcs_id_type to 0, so tcs_xtra_equal then goes by the pid.
void new_process_from(const JsonValue* o, TCS_XTRA_DATA& d) {
    TCS_XTRA_NEW_PROCESS& p = d.new_process;
    if (JsonValue* m = sub_object(o, "new_process")) {
        json_object_get_u32(m, "pid", &p.pid);
        json_object_get_u64(m, "tcs_id_num", &p.tcs_id_num);
        p.tcs_id_type = 0;  // only the pid is known unless the type says more
        json_object_get_u32(m, "tcs_id_type", &p.tcs_id_type);
        json_object_get_i32(m, "tcs_id_uniquifier", &p.tcs_id_uniquifier);
        json_object_get_u32(m, "type", &p.type);
        json_object_get_i32(m, "climbLevel", &p.climbLevel);
    }
}

void object_to(JsonValue* o, const TCS_XTRA_DATA& d) {
    JsonValue* m = json_new_object();
    json_object_add_u32(m, "objType", d.object.objType);
    json_object_add_u32(m, "objId", d.object.objId);
    add_sub_object(o, "object", m);
}
void object_from(const JsonValue* o, TCS_XTRA_DATA& d) {
    if (JsonValue* m = sub_object(o, "object")) {
        json_object_get_u32(m, "objType", &d.object.objType);
        json_object_get_u32(m, "objId", &d.object.objId);
    }
}

// In the order of the four flag bytes, which are the first bytes of data.
const char* const kMappingKeys[] = {"is_currently_halted", "modules_were_loaded", "modules_were_unloaded",
                                    "some_loads_were_dynamic"};
// The two functions below treat the struct as four bytes. Another flag needs a key in the list
// above and a higher bound in both loops.
static_assert(sizeof(TCS_XTRA_MAPPING_CHANGE) == 4);

void mapping_to(JsonValue* o, const TCS_XTRA_DATA& d) {
    JsonValue* m = json_new_object();
    for (int i = 0; i < 4; ++i) json_object_add_u8(m, kMappingKeys[i], d.bytes[i]);
    add_sub_object(o, "mapping_change", m);
}
void mapping_from(const JsonValue* o, TCS_XTRA_DATA& d) {
    if (JsonValue* m = sub_object(o, "mapping_change")) {
        for (int i = 0; i < 4; ++i) json_object_get_u8(m, kMappingKeys[i], &d.bytes[i]);
    }
}

void pid_to(JsonValue* o, const TCS_XTRA_DATA& d) { json_object_add_u32(o, "pid", d.pid); }
void pid_from(const JsonValue* o, TCS_XTRA_DATA& d) { json_object_get_u32(o, "pid", &d.pid); }

void trace_end_to(JsonValue* o, const TCS_XTRA_DATA& d) {
    JsonValue* m = json_new_object();
    json_object_add_u32(m, "reason", d.trace_end.reason);
    add_sub_object(o, "trace_end", m);
}
void trace_end_from(const JsonValue* o, TCS_XTRA_DATA& d) {
    if (JsonValue* m = sub_object(o, "trace_end")) {
        // An absent reason reads as 0 instead of keeping what the union's bytes held, perhaps
        // under another status code.
        d.trace_end.reason = 0;
        json_object_get_u32(m, "reason", &d.trace_end.reason);
    }
}

// A code without a row, such as StatRunning, has no data member and is written with its name and
// optional values only.
const MemberForm kMemberForms[] = {
    {StatException, exit_status_to, exit_status_from},   {StatExited, exit_status_to, exit_status_from},
    {StatTerminated, exit_status_to, exit_status_from},  {StatZombie, exit_status_to, exit_status_from},
    {StatHardBreak, hardbreak_to, hardbreak_from},       {StatSysCall, syscall_to, syscall_from},
    {StatNewProcess, new_process_to, new_process_from},  {StatPending, object_to, object_from},
    {StatMappingChanged, mapping_to, mapping_from},      {StatNeedCheckStatus, pid_to, pid_from},
    {StatTraceEnd, trace_end_to, trace_end_from},
};

const MemberForm* member_form(TCS_STATUS_CODE which) {
    for (const MemberForm& f : kMemberForms) {
        if (f.which == which) return &f;
    }
    return nullptr;
}

// The compact text syntax of one value.
void write_value(TextBuffer& out, const JsonValue* v) {
    // The longest 64-bit number, the smallest negative one, takes 20 characters with its sign, so
    // it fits with its terminator.
    char number[32];
    switch (v ? v->type : JSON_NULL) {
    case JSON_BOOL:
        out.append(v->value.boolean ? "true" : "false");
        break;
    case JSON_INTEGER:
        gen_snprintf(number, sizeof number, "%I64d", v->value.integer);
        out.append(number);
        break;
    case JSON_STRING:
        json_write_string(&out, v->value.string);
        break;
    case JSON_OBJECT:
        out.putChar('(');
        for (uint32_t i = 0; i < v->count; ++i) {
            if (i > 0) out.append(", ");
            // Names go out without quotes, and the text parser accepts only a letter followed by
            // letters, digits, '_' and '.', so the JSON keys used in this form have to keep to
            // that.
            out.append(v->value.members[i]->name);
            out.putChar('=');
            write_value(out, v->value.members[i]->value);
        }
        out.putChar(')');
        break;
    case JSON_ARRAY:
        out.putChar('[');
        for (uint32_t i = 0; i < v->count; ++i) {
            if (i > 0) out.append(", ");
            write_value(out, v->value.items[i]);
        }
        out.putChar(']');
        break;
    default:
        out.append("null");
        break;
    }
}

}  // namespace

JsonValue* tcs_xtra_to_json(const TCS_XTRA* xtra) {
    JsonValue* object = json_new_object();
    json_object_add_string(object, "which", tcs_status_name(xtra->which));
    // Keeps StatNil (-1) and the codes behind StatTraceEnd out of the lookup. A table row for a
    // higher code would need this bound raised, and the same one in tcs_xtra_from_json.
    if (xtra->which >= 0 && xtra->which <= StatTraceEnd) {
        if (const MemberForm* form = member_form(xtra->which)) form->to_json(object, xtra->data);
    }
    // Absent values get no key at all, which is how the reader knows to clear the flag. The minor
    // code is written as signed: 0xFFFFFFFF appears as -1, and the reader casts it back.
    if (xtra->haveMinor) json_object_add_i32(object, "minor", static_cast<int32_t>(xtra->minor));
    if (xtra->haveCallDepthChange) json_object_add_i32(object, "callDepthChange", xtra->callDepthChange);
    if (xtra->haveSerial) json_object_add_u64(object, "serial", xtra->serial);
    return object;
}

void tcs_xtra_from_json(TCS_XTRA* xtra, const JsonValue* object) {
    const char* name = nullptr;
    json_object_get_string(object, "which", &name);
    // Without a "which" the name stays null, and null or unknown names both give StatNil.
    TCS_STATUS_CODE which = tcs_status_from_name(name);
    if (xtra->which == StatSysCall && which != StatSysCall) tcs_xtra_destroy(xtra);  // its words would be lost
    // The bytes of args may still hold another status's data, such as an exit status of 3, which
    // syscall_from would take for owned words and release.
    if (xtra->which != StatSysCall && which == StatSysCall) xtra->data.syscall = SYSCALL_ARGS{};
    // Assigned only after the two tests above, which need the old code; tcs_xtra_destroy also
    // frees nothing unless the record still says StatSysCall.
    xtra->which = which;
    if (which >= 0 && which <= StatTraceEnd) {
        if (const MemberForm* form = member_form(which)) form->from_json(object, xtra->data);
    }
    int32_t minor = 0;
    // Unlike the data members, an absent optional key does change the record: its presence flag is
    // cleared, though the old value stays behind it.
    xtra->haveMinor = json_object_get_i32(object, "minor", &minor) ? 1 : 0;
    if (xtra->haveMinor) xtra->minor = static_cast<uint32_t>(minor);
    xtra->haveCallDepthChange = json_object_get_i32(object, "callDepthChange", &xtra->callDepthChange) ? 1 : 0;
    xtra->haveSerial = json_object_get_u64(object, "serial", &xtra->serial) ? 1 : 0;
}

// The object stays the caller's to free, but without its "which".
void tcs_xtra_custom_write(TextBuffer& text, JsonValue* object) {
    JsonValue* which = nullptr;
    json_object_remove(object, "which", &which);
    // The name points into the removed value, so that value is freed only at the end, after the
    // name has been appended.
    const char* name = which && which->type == JSON_STRING && which->value.string ? which->value.string : "";
    if (std::strncmp(name, "Stat", 4) == 0) name += 4;
    text.append(name);
    // The object itself supplies the parentheses, so a plain StatRunning extra, with no members
    // left, comes out as "Running()".
    write_value(text, object);
    json_free(which);
}

char* tcs_xtra_format(const TCS_XTRA* xtra) {
    TextBuffer text;
    JsonValue* object = tcs_xtra_to_json(xtra);
    tcs_xtra_custom_write(text, object);
    json_free(object);
    return text.release(false);
}

JsonValue* tcs_xtra_custom_parse(const char* text, SharedString* errors) {
    const char* paren = text ? std::strchr(text, '(') : nullptr;
    if (!paren) {
        if (errors) errors->assign("No '(' found to delimit status");
        return nullptr;
    }
    // "Stat" and at most 59 characters of the name; a longer one is cut.
    char name[64] = "Stat";
    size_t n = static_cast<size_t>(paren - text);
    // Of the 64 bytes, 4 hold the prefix and 1 the terminator, which leaves 59.
    if (n > sizeof name - 5) n = sizeof name - 5;
    // The name is taken as it stands, blanks included, and is not checked here: "Foo(" gives
    // "StatFoo", which tcs_xtra_from_json later turns into StatNil without an error.
    std::memcpy(name + 4, text, n);
    name[4 + n] = '\0';
    JsonText lines;
    JsonValue* object = tcs_xtra_text_parse(paren, lines);
    // The parser can return a partly built object together with errors, so the recorded lines
    // decide about success, not the pointer.
    if (lines.length > 0) {
        json_free(object);
        if (errors) errors->assign(lines.c_str());
        return nullptr;
    }
    if (errors) errors->clear();
    // The name before the parenthesis is the status: a "which" written
    // inside would otherwise stand first and be the one read and written.
    JsonValue* given = nullptr;
    while (json_object_remove(object, "which", &given)) json_free(given);
    json_object_add_string(object, "which", name);
    return object;
}

// The record has to be initialised because tcs_xtra_from_json looks at its old status code to
// decide whether there are words to free.
bool tcs_xtra_parse(TCS_XTRA* xtra, const char* text) {
    SharedString errors;
    JsonValue* object = tcs_xtra_custom_parse(text, &errors);
    if (!object) {
        gen_error("while parsing status: %s", errors.c_str());
        return false;
    }
    tcs_xtra_from_json(xtra, object);
    json_free(object);
    return true;
}
