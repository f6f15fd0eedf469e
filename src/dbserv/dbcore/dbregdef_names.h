// Names that the front end derives from a core's processor id: the
// relative path of its register-definition file (with the preprocessor
// predefines that go with it) and its core-name list, the chain of core
// names from the most specific to the most general ("cortexa53,cortexav8,
// cortexa").
//
// Both are lookups over constant tables; they print nothing and answer
// null for anything they do not know. What they return is a new text that
// the caller releases with gen_free_hook. Any thread.
#pragma once

#include <cstdint>

// "registers2/<family>-<processor>.grd" for the processor id (family in
// bits 8 to 15, minor type in bits 0 to 3 and 16 to 19, coprocessor in
// bits 4 to 7), or null. When predefines is given it receives, with a
// path, "_TARGET_COPROCESSOR=\"c\",_TARGET_OS=\"os\",_TARGET_MINOR_OS=
// \"minor\"" (null when that text cannot be made), and null otherwise.
char* register_definition_file_name(uint32_t processor_id, uint32_t os, uint32_t minor_os, char** predefines);

// The comma-separated core names of the family and minor type, or null
// when the processor has no list.
char* cpu_core_name_list(uint32_t family, uint32_t minor);
