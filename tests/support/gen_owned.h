// Checks on the texts the library returns: take() moves one into a
// std::string and releases it through its owner (shared/gen_owned.h).
// Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "shared/gen_owned.h"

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

// A row of a table of returned texts: the taken result and the expected
// text (nullptr for NULL).
struct TextCase {
    int line;
    std::optional<std::string> got;
    const char* expected;
};

inline void expect_texts(std::initializer_list<TextCase> cases) {
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.got, opt(c.expected));
    }
}
