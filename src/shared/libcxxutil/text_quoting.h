// The rule shared by SharedString and TextBuffer for texts written "maybe
// quoted": a text goes in double quotes when it holds a blank or a quote
// character. Internal to src/shared/libcxxutil.
#pragma once

// True when one of the first n characters of s (up to a NUL) is a space,
// a double quote or a single quote.
inline bool ut_text_needs_quoting(const char* s, int n) {
    for (int i = 0; i < n && s[i]; ++i) {
        if (s[i] == ' ' || s[i] == '"' || s[i] == '\'') return true;
    }
    return false;
}
