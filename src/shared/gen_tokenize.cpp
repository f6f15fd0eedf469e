/*
 * Cuts words out of text, matches wildcards, takes URLs apart and sorts characters into lexer
 * classes. The two in-place tokenizers build a SeparatorSet for the length of the call and share
 * cut_token, so they differ only in how they treat leading separators and an empty set. The URL
 * functions look for the first "://" afresh on every call and answer pointers into the given text
 * or new copies of parts of it. The lexer classes depend on their arguments alone, the larger ones
 * resting on gen_is_ident_char and gen_is_blank_token.
 */
#include "shared/gen_tokenize.h"

#include <cctype>
#include <cstring>

#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"

namespace {

// Membership in a separator set, with the one- and two-character sets
// (the usual ones) tested without a scan of the set.
class SeparatorSet {
public:
    // Keeps the caller's pointer, so the set must not outlive seps. seps_ has to stay declared
    // before size_, because the length is taken from seps_ during initialization.
    explicit SeparatorSet(const char* seps) : seps_(seps ? seps : ""), size_(std::strlen(seps_)) {}
    bool empty() const { return size_ == 0; }
    bool contains(char c) const {
        // std::strchr also finds the terminating NUL. Without this test a NUL could count as a
        // separator, and the skipping loop in gen_strtok would run past the end of the buffer.
        if (c == '\0') return false;
        switch (size_) {
            case 1:
                return c == seps_[0];
            case 2:
                return c == seps_[0] || c == seps_[1];
            default:
                return std::strchr(seps_, c) != nullptr;
        }
    }

private:
    const char* seps_;
    size_t size_;
};

// Cuts the token that starts at token: writes a NUL over the separator
// that ends it and points *next past that separator (NULL at the end).
char* cut_token(char* token, const SeparatorSet& set, char** next) {
    char* at = token;
    while (*at && !set.contains(*at)) ++at;
    char* after = nullptr;
    if (*at) {
        *at = '\0';
        // For "a," this points at the empty string behind the comma, not NULL; the next tokenizer
        // call on it then answers NULL.
        after = at + 1;
    }
    if (next) *next = after;
    return token;
}

bool letters_match(char p, char t, bool case_sensitive) {
    if (p == t) return true;
    // The casts matter: the ctype functions are undefined for negative values, which a plain char
    // above 0x7F can have.
    if (case_sensitive || !std::isalpha(static_cast<unsigned char>(p))) return false;
    return std::tolower(static_cast<unsigned char>(p)) == std::tolower(static_cast<unsigned char>(t));
}

// Depth-first match of pattern against text[0..n); recursion only at '*'.
int match_from(const char* pattern, const char* text, int n, bool case_sensitive) {
    int t = 0;
    for (;; ++pattern) {
        char p = *pattern;
        if (p == '\0') return t == n ? 1 : 0;
        if (t < n && letters_match(p, text[t], case_sensitive)) {
            ++t;
            continue;
        }
        if (p == '?' && t < n) {
            ++t;
            continue;
        }
        if (p != '*') return 0;
        // k runs up to n itself so that '*' can also take the whole rest or nothing. "a*c" on
        // "abbc": 'a' leaves t at 1, then k = 1 and 2 fail and k = 3 matches the final 'c'.
        for (int k = t; k <= n; ++k) {
            if (match_from(pattern + 1, text + k, n - k, case_sensitive)) return 1;
        }
        return 0;
    }
}

// The minimum of 2 keeps a lone quote from being its own pair, and keeps the callers' length - 2
// from going below zero.
bool quoted_pair(const char* s, size_t n) { return n >= 2 && s[0] == '"' && s[n - 1] == '"'; }

// Keeps the low 8 bits, so 0x141 is taken as 'A'.
char char8(int c) { return static_cast<char>(c); }

}  // namespace

char* gen_strtok(char* buf, const char* seps, char** next) {
    if (!buf) return nullptr;
    SeparatorSet set(seps);
    while (set.contains(*buf)) ++buf;
    if (*buf == '\0') {
        if (next) *next = nullptr;
        return nullptr;
    }
    return cut_token(buf, set, next);
}

char* gen_strsep(char* buf, const char* seps, char** next) {
    if (!buf || !*buf) return nullptr;
    SeparatorSet set(seps);
    if (set.empty()) {
        if (next) *next = nullptr;
        return nullptr;
    }
    return cut_token(buf, set, next);
}

int gen_wildcard_match(const char* pattern, const char* text, int n, int case_sensitive) {
    if (!pattern || !text || n < 0) return 0;
    return match_from(pattern, text, n, case_sensitive != 0);
}

char* gen_split_first_word(const char* s, char** word, const char** rest) {
    size_t end = 0;
    bool quoted = false;
    while (s[end] && (quoted || s[end] != ' ')) {
        if (s[end] == '"') quoted = !quoted;
        // Steps over both characters at once, so an escaped quote never toggles quoted. The second
        // one is known not to be NUL, so end cannot jump past the terminator.
        if (s[end] == '\\' && (s[end + 1] == '"' || s[end + 1] == '\\')) {
            end += 2;
            continue;
        }
        ++end;
    }
    const char* start = s;
    size_t length = end;
    if (quoted_pair(start, length)) {
        ++start;
        length -= 2;
    }
    char* copy = gen_strndup(start, length);
    size_t copied = std::strlen(copy);
    // The second pair: ""a"" was copied as "a" with one pair left, and becomes a here.
    if (quoted_pair(copy, copied)) copy = gen_strndup_free(copy, copy + 1, static_cast<int>(copied - 2));
    // Only one blank is skipped, so further blanks stay at the front of *rest.
    if (rest) *rest = s[end] ? s + end + 1 : nullptr;
    if (word) {
        *word = copy;
    } else {
        gen_free_and_clear(&copy);
    }
    return copy;
}

int gen_is_url(const char* s) {
    if (!s) return 0;
    const char* mark = std::strstr(s, "://");
    if (!mark) return 0;
    return (std::strchr(s, ':') == mark && std::strchr(s, '/') == mark + 1) ? 1 : 0;
}

const char* gen_url_host_span(const char* s, size_t* len) {
    const char* mark = s ? std::strstr(s, "://") : nullptr;
    if (!mark) return nullptr;
    const char* host = mark + 3;
    if (len) *len = std::strcspn(host, "/");
    return host;
}

char* gen_url_host(const char* s) {
    size_t len = 0;
    const char* host = gen_url_host_span(s, &len);
    return host ? gen_strndup(host, len) : nullptr;
}

const char* gen_url_path(const char* s) {
    size_t len = 0;
    const char* host = gen_url_host_span(s, &len);
    return host ? host + len : nullptr;
}

char* gen_url_scheme(const char* s) {
    const char* mark = s ? std::strstr(s, "://") : nullptr;
    return mark ? gen_strndup(s, static_cast<uint64_t>(mark - s)) : nullptr;
}

int gen_is_blank_token(int c) {
    char ch = char8(c);
    return (ch == '\t' || ch == '\n' || ch == ' ') ? 2 : 0;
}

int gen_lex_operator_class(int c) {
    char ch = char8(c);
    // The NUL test is needed because std::strchr would find the end of the operator list and
    // answer 9.
    return (ch != '\0' && std::strchr("!&*+-/:<=>|", ch)) ? 9 : 0;
}

int gen_is_ident_char(int c) {
    unsigned char ch = static_cast<unsigned char>(c);
    // '_' is left out here; the two classifiers that use this test add it themselves.
    return (gen_isalnum(ch) || ch == '$' || ch >= 0x80) ? 1 : 0;
}

int gen_lex_simple_class(int c) {
    char ch = char8(c);
    if (ch == '\0') return -1;
    if (gen_is_ident_char(c) || ch == '_') return 0;
    if (gen_is_blank_token(c)) return 2;
    return 3;
}

int gen_lex_char_class(int prev, int c, int next, int escapes, int comments) {
    char p = char8(prev);
    char ch = char8(c);
    char n = char8(next);
    if (ch == '\0') return 0;
    // Comes before the other classes, so with escapes set a letter after a backslash is 8 and not
    // 1.
    if (escapes && (ch == '\\' || p == '\\')) return 8;
    if (gen_is_ident_char(c)) return 1;
    if (gen_is_blank_token(c)) return 2;
    switch (ch) {
        case '\'':
            // An apostrophe between identifier characters stays in the word, as in don't.
            return (gen_is_ident_char(prev) && gen_is_ident_char(next)) ? 1 : 13;
        case '(':
            return n == ')' ? 12 : 5;
        case '*':
            return (comments && (p == '/' || n == '/')) ? 10 : 13;
        case ',':
            return 4;
        case '-':
            return 9;
        case '/':
            return (comments && (p == '*' || p == '/' || n == '*' || n == '/')) ? 10 : 13;
        case ';':
            return 3;
        case '_':
            return 1;
        default:
            break;
    }
    // Brackets: an opening one and the character after it belong to its
    // group; an empty pair is a class of its own.
    if (p == '(') return ch == ')' ? 12 : 5;
    if (ch == '{') return n == '}' ? 12 : 6;
    if (p == '{') return ch == '}' ? 12 : 6;
    if (ch == '[') return n == ']' ? 12 : 7;
    if (p == '[') return ch == ']' ? 12 : 7;
    return 13;
}

int gen_choose_quote(const char* s) {
    if (!s) s = "";
    size_t n = std::strlen(s);
    if (n > 0 && s[0] == '`' && s[n - 1] == '`') return 0;
    if (n == 0) return '"';
    bool has_double = false;
    bool has_single = false;
    for (const char* at = s; *at; ++at) {
        unsigned char ch = static_cast<unsigned char>(*at);
        if (std::isspace(ch) || ch == '(' || ch == ')' || ch == ';') return '"';
        if (ch == '"') has_double = true;
        if (ch == '\'') has_single = true;
    }
    // A single kind of quote inside the word selects the other kind: a"b gives 39.
    if (has_double && !has_single) return '\'';
    if (has_single && !has_double) return '"';
    return 0;
}
