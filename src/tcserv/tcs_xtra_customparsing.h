// Readable forms of a status extra: a JSON object, and the compact text
// form that the status-change log lines carry, the status name followed by
// the members in parentheses:
//     Exited(exit_status=3, serial=12)
//     HardBreak(hardbreak=(id=1, cause=2, accessSize=4), minor=-1)
// The text parser reads what the writer writes. Main thread use; nothing is
// kept between calls. JSON values are owned as the JSON library says (free
// them with json_free); texts handed out are released with gen_free_hook.
#pragma once

#include "shared/json/json_parse.h"
#include "shared/libcxxutil/SharedString.h"
#include "shared/libcxxutil/TextBuffer.h"
#include "tcserv/tcs_xtra.h"

// A new JSON object: "which" (the status name), the status's member, then
// "minor", "callDepthChange" and "serial" when present.
JsonValue* tcs_xtra_to_json(const TCS_XTRA* xtra);
// Sets the fields of an initialised record from such an object: keys that
// are absent, or of another kind, leave their field unchanged.
void tcs_xtra_from_json(TCS_XTRA* xtra, const JsonValue* object);
// Removes "which" from the object and appends the text form to text.
void tcs_xtra_custom_write(TextBuffer& text, JsonValue* object);
// The text form as a new text.
char* tcs_xtra_format(const TCS_XTRA* xtra);
// Parses the text form into a new JSON object with "which" as its last
// member, or answers NULL and leaves one "Error: " line per problem in
// *errors (which is cleared on success; errors may be NULL).
JsonValue* tcs_xtra_custom_parse(const char* text, SharedString* errors);
// Parses the text form into an initialised record; on failure reports
// "while parsing status: %s" with the error lines and leaves it unchanged.
bool tcs_xtra_parse(TCS_XTRA* xtra, const char* text);
