// Takes ownership of strings and blocks the library returns, releasing
// them through gen_free_hook. Test thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shared/gen_memory.h"

struct GenFreeDeleter {
    void operator()(void* p) const {
        if (p) gen_free_hook(p);
    }
};
using GenOwned = std::unique_ptr<char, GenFreeDeleter>;

// The text of a returned string (nullopt for NULL); releases the string.
inline std::optional<std::string> take(char* p) {
    GenOwned owner(p);
    if (!p) return std::nullopt;
    return std::string(p);
}

// An expectation in a table: nullptr stands for a NULL result.
inline std::optional<std::string> opt(const char* s) {
    if (!s) return std::nullopt;
    return std::string(s);
}
