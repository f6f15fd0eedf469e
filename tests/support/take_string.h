// Turns strings from the library into std::string for comparisons.
#pragma once

#include <string>

#include "shared/gen_memory.h"

// A new string from the library, released here; "<NULL>" for NULL.
inline std::string take_string(char* s) {
    if (!s) return "<NULL>";
    std::string text(s);
    gen_free_hook(s);
    return text;
}

// A borrowed string; "<NULL>" for NULL.
inline std::string view_string(const char* s) { return s ? s : "<NULL>"; }
