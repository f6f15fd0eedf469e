// Formatted heap strings: printf formatting (the library's own engine)
// into a new string of exactly the needed size.
//
// The result comes from gen_calloc_hook and belongs to the caller, who
// frees it through gen_free_hook. A null format is reported as an error
// and gives null. Any thread may call these.
#pragma once

#include <cstdarg>

char* gen_asprintf(const char* fmt, ...);
char* gen_vasprintf(const char* fmt, va_list args);
