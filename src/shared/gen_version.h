// The program's version numbers and version text, and the table of
// platform names and codes.
//
// The version comes from the release text that the build embeds (the
// DBS_RELEASE_TEXT setting); it is parsed once and kept. The cached
// numbers and the static text buffer are process-wide and meant for the
// main thread.
#pragma once

#include <cstdint>

// The release text the program was built with (NULL when the build set
// none).
const char* gen_release_text();
// Replaces the release text and forgets the parsed version (start-up and
// tests). text must stay valid while it is in use.
void gen_set_release_text(const char* text);

// Parses the release text once: true when a version was found. Without
// digits (or with a first number of 0) the major number becomes 7.
bool gen_version_parse();
// The major number; minor and patch (either may be NULL) receive theirs.
int32_t gen_version_numbers(int32_t* minor, int32_t* patch);
int32_t gen_version_major();
// "Version 7.2.1" / "V7.2.1" (the patch left out when it is 0), or the
// release text itself. The text lives in a static buffer that each call
// overwrites.
const char* gen_version_string(int short_form);

// The name of a platform code, "Unknown" for none; 67 and 68 are aliases
// of 56 and 55.
const char* gen_platform_name(int32_t code);
// The code of a platform name or alias, -1 for none and for NULL.
int32_t gen_platform_code(const char* name);
