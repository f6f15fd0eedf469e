// The reader's tokenizer and macro expansion.
#include <cstring>

#include "shared/gen_mbchar.h"
#include "shared/gen_memory.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ConfigReader.h"
#include "shared/libcxxutil/cfg_scan.h"
#include "shared/libcxxutil/simple_preprocessor.h"

namespace {

// Macro text that one logical line may take in, and how deeply
// expansions may nest, before a reference counts as undefined: values
// that refer to each other several times would otherwise grow without
// bound.
constexpr size_t kMaxLineExpansion = 1 << 20;
constexpr int kMaxExpansionDepth = 64;

// Pairs that nextToken() keeps together. Outside word mode a pair not listed, such as "==", comes
// out as two tokens.
const char* const two_char_operators[] = {"&&", "++", "--", "||", "&=", "+=", "-=", "|=", "%=", "*=", "/=", "^="};

// The end of a number that starts on the digit at p. The number reader
// reads no digit at all from "0x" without hex digits after it; the token
// is then the "0" alone, so that the scan always moves on.
const char* number_token_end(const char* p) {
    const char* end = cfg_number_end(p);
    return end == p ? p + 1 : end;
}

}  // namespace

// Puts text on top of the pending stack, to be read before what lies below. A macro's value is
// held by the entry itself; a line of a file is only pointed to, and its null macroName keeps it
// out of the recursion check in expandMacro().
void ConfigReader::pushLine(const char* text, const char* macroName, int nameLength) {
    PendingLine* l = freeLines;
    if (l) {
        freeLines = l->next;
    } else {
        l = new PendingLine;
    }
    if (macroName) {
        l->macroName = SharedString(macroName, nameLength);
        l->value = SharedString(text);
        l->cursor = l->value.c_str();
    } else {
        l->macroName = SharedString();
        l->value = SharedString();
        l->cursor = text;
    }
    l->next = pending;
    pending = l;
}

// Clears both strings before the entry goes to the free list, so no pointer into the macro's value
// may be used after this.
void ConfigReader::popLine() {
    PendingLine* l = pending;
    if (!l) return;
    pending = l->next;
    l->macroName = SharedString();
    l->value = SharedString();
    l->cursor = nullptr;
    l->next = freeLines;
    freeLines = l;
}

void ConfigReader::dropPendingLines() {
    while (pending) popLine();
}

// Ends the life of all tokens handed out so far and resets the expansion count for the new line. A
// line of 6000 characters asks for 18512 bytes; up to 5162 characters the floor of 16000 applies.
void ConfigReader::startTokens(int lineLength) {
    for (TextBuffer* b : fullTokenBuffers) delete b;
    fullTokenBuffers.clear();
    tokenBuffer->clear();
    int want = 3 * lineLength + 512;
    tokenBuffer->reserve(want > 16000 ? want : 16000);
    lastToken = nullptr;
    expandedBytes = 0;
}

// Copies the token into the line's storage and remembers it as lastToken for unquoteToken().
const char* ConfigReader::storeToken(const std::string& token) {
    int need = static_cast<int>(token.size()) + 2;
    // Tested before appending, because a buffer that grew could move and take earlier tokens of
    // the line with it.
    if (tokenBuffer->length() + need > tokenBuffer->capacity()) {
        // Earlier tokens of the line stay where they are.
        fullTokenBuffers.push_back(tokenBuffer);
        tokenBuffer = new TextBuffer(need > 16000 ? need : 16000);
    }
    int offset = tokenBuffer->length();
    tokenBuffer->appendN(token.data(), static_cast<int>(token.size()));
    tokenBuffer->terminate();
    lastToken = tokenBuffer->text() + offset;
    return lastToken;
}

// On true, pending is set and its cursor is on the first character of a token; the methods below
// rely on that. A used-up macro value is popped, so reading resumes behind its reference. A '#'
// drops the rest of the text it stands in, which inside a macro value is only that value.
bool ConfigReader::skipToToken() {
    for (;;) {
        while (pending) {
            const char* p = pending->cursor;
            if (!p) return false;
            p = cfg_skip_blanks(p);
            if (!*p || *p == '#') {
                popLine();
                continue;
            }
            pending->cursor = p;
            return true;
        }
        if (lineEndMode || !readLogicalLine()) return false;
    }
}

// lineEndMode stops skipToToken() from reading another line during this one call. Finished texts
// are still popped, and before the first line has been read the answer is true.
bool ConfigReader::atLineEnd() {
    lineEndMode = true;
    bool found = skipToToken();
    lineEndMode = false;
    return !found;
}

// May read the next logical line to find out, which invalidates the tokens of the current one.
bool ConfigReader::atEnd() { return !skipToToken(); }

// In the plain form the value is only pushed and nextToken() goes on in it. In string form its
// text is appended to output and the value is popped again before returning. On false nothing was
// pushed or appended, so the caller writes the reference itself. The report flag covers only the
// lookup; recursion and size errors are reported either way.
bool ConfigReader::expandMacro(std::string& output, const char* name, int length, bool stringForm, bool report) {
    std::string key(name, static_cast<size_t>(length));
    const char* value = preprocessor->lookupMacro(key.c_str(), report);
    if (!value) return false;
    int depth = 0;
    // A macro still pending is still being read. With a as "${b}" and b as "${a}", the second
    // request for a finds it below b and fails. The walk also counts the nesting depth.
    for (PendingLine* l = pending; l; l = l->next) {
        if (!l->macroName.isNull() && strcmp(l->macroName.c_str(), key.c_str()) == 0) {
            error("macro recursion detected for: \"%s\"", key.c_str());
            return false;
        }
        ++depth;
    }
    // Adds up over the whole line, refused values included, so once the limit is passed later
    // references on that line fail too.
    expandedBytes += strlen(value);
    if (expandedBytes > kMaxLineExpansion || depth > kMaxExpansionDepth) {
        error("macro expansion too large for: \"%s\"", key.c_str());
        return false;
    }
    // From here until popLine() this value is on top. Nested calls in string form remove what they
    // push, so p stays usable throughout.
    pushLine(value, key.c_str(), static_cast<int>(key.size()));
    if (!stringForm) return true;
    const char* p = pending->cursor;
    while (*p) {
        const char* end = cfg_ident_end(p);
        if (end != p) {
            // Inside a value bare names are expanded too: with x defined as 1, x becomes 1, while
            // an undefined name is kept without a message.
            if (!expandMacro(output, p, static_cast<int>(end - p), true, false)) output.append(p, end);
            p = end;
            continue;
        }
        // Numbers are copied whole; otherwise the "x1F" of "0x1F" would be looked up as a macro
        // name.
        if (cfg_is_digit(*p)) {
            end = number_token_end(p);
            output.append(p, end);
            p = end;
            continue;
        }
        if (p[0] == '$' && p[1] == '{') {
            const char* close = strchr(p + 2, '}');
            if (close) {
                if (!expandMacro(output, p + 2, static_cast<int>(close - p - 2), true, false)) {
                    // An unresolved reference inside a value keeps its "${" and "}", unlike one
                    // written directly in the string.
                    output.append(p, close + 1);
                }
                p = close + 1;
                continue;
            }
        }
        int letter = cfg_escape_letter(static_cast<unsigned char>(*p));
        if (letter) {
            // The output is text within a quoted string whose escapes are still in place, so such
            // a character goes in as an escape too.
            output.push_back('\\');
            output.push_back(static_cast<char>(letter));
        } else {
            output.push_back(*p);
        }
        ++p;
    }
    popLine();
    return true;
}

// A quoted string from p (on its opening quote), with its quotes and
// escapes kept and the macro references inside expanded; p ends after it.
void ConfigReader::scanString(std::string& token, const char*& p) {
    token.push_back(*p++);
    // Without a closing quote the string ends with the text, and the token then has no closing
    // quote either.
    while (*p) {
        int n = gen_mblen(p);
        // A multibyte character is copied whole, so that none of its later bytes is taken for a
        // quote, backslash or '$'.
        if (n >= 2) {
            token.append(p, static_cast<size_t>(n));
            p += n;
            continue;
        }
        if (*p == '"') {
            token.push_back(*p++);
            return;
        }
        // The pair is copied together, so an escaped quote does not end the string.
        if (*p == '\\' && p[1]) {
            token.append(p, 2);
            p += 2;
            continue;
        }
        if (*p == '$' && p[1] == '{') {
            const char* close = strchr(p + 2, '}');
            if (!close) {
                token.push_back(*p++);
                continue;
            }
            // The line's cursor must stay on this line while the value is
            // read from above it.
            const char* name = p + 2;
            int length = static_cast<int>(close - name);
            p = close + 1;
            // If the macro cannot be expanded, the bare name takes the place of the reference.
            if (!expandMacro(token, name, length, true, true)) token.append(name, static_cast<size_t>(length));
            continue;
        }
        if (*p == '$') {
            const char* name = p + 1;
            const char* end = cfg_ident_end(name);
            p = end;
            // Starts one character before the name, so an unknown "$name" stays as written, with
            // its '$'.
            if (!expandMacro(token, name, static_cast<int>(end - name), true, false)) token.append(name - 1, end);
            continue;
        }
        token.push_back(*p++);
    }
}

// Outside word mode, "port ${n};" with n as "80" gives the tokens port, 80 and ";". A string is
// one token with its quotes; references in it are expanded into that token, while one outside a
// string is read as further input and may give several tokens or none.
const char* ConfigReader::nextToken() {
    for (;;) {
        if (!skipToToken()) return nullptr;
        PendingLine* line = pending;
        const char* p = line->cursor;
        std::string token;
        if (*p == '"') {
            scanString(token, p);
            line->cursor = p;
            return storeToken(token);
        }
        if (p[0] == '$' && p[1] == '{') {
            const char* close = strchr(p + 2, '}');
            if (!close) {
                line->cursor = p + 1;
                return storeToken("$");
            }
            // Moved past the reference before the value is pushed, so that reading goes on behind
            // it once the value is used up.
            line->cursor = close + 1;
            if (expandMacro(token, p + 2, static_cast<int>(close - p - 2), false, true)) continue;
            // An undefined macro yields its name as the token.
            return storeToken(std::string(p + 2, close));
        }
        const char* end = p + 1;
        if (wordMode && cfg_is_word_char(static_cast<unsigned char>(*p))) {
            end = cfg_word_end(p);
        } else if (!wordMode && cfg_is_ident_start(static_cast<unsigned char>(*p))) {
            end = cfg_ident_end(p);
        } else if (!wordMode && cfg_is_digit(static_cast<unsigned char>(*p))) {
            end = number_token_end(p);
        } else {
            for (const char* op : two_char_operators) {
                if (p[0] == op[0] && p[1] == op[1]) end = p + 2;
            }
        }
        line->cursor = end;
        return storeToken(std::string(p, end));
    }
}

// Compares raw characters, not tokens: accept("on") also matches the start of "only" and leaves
// "ly". On false the text stays unread.
bool ConfigReader::accept(const char* text) {
    if (!text || !skipToToken()) return false;
    size_t n = strlen(text);
    if (strncmp(pending->cursor, text, n) != 0) return false;
    pending->cursor += n;
    return true;
}

// The order matters when one text begins the other: with "<" and "<=", the input "<=" gives 1.
int ConfigReader::acceptEither(const char* a, const char* b) {
    if (accept(a)) return 1;
    if (accept(b)) return 2;
    return 0;
}

// Compares the whole token, unlike accept(), and uses it up even when it differs.
bool ConfigReader::expect(const char* text) {
    const char* token = nextToken();
    if (token && text && strcmp(token, text) == 0) return true;
    error("expected \"%s\", got \"%s\"", text ? text : "", token ? token : "");
    return false;
}

// The token must begin with a digit, so "-5" is refused. The 0 returned after an error is also a
// valid number.
uint32_t ConfigReader::expectNumber() {
    const char* token = nextToken();
    if (token && cfg_is_digit(static_cast<unsigned char>(*token))) {
        return static_cast<uint32_t>(cfg_parse_number(token, nullptr));
    }
    error("expected a number, got \"%s\"", token ? token : "");
    return 0;
}

// NULL stands both for a match and for the end of input; atEnd() tells them apart.
const char* ConfigReader::nextTokenUnless(const char* text) {
    if (!skipToToken()) return nullptr;
    if (text && strncmp(pending->cursor, text, strlen(text)) == 0) return nullptr;
    return nextToken();
}

const char* ConfigReader::nextTokenUnlessEither(const char* a, const char* b) {
    if (!skipToToken()) return nullptr;
    if (a && strncmp(pending->cursor, a, strlen(a)) == 0) return nullptr;
    if (b && strncmp(pending->cursor, b, strlen(b)) == 0) return nullptr;
    return nextToken();
}

const char* ConfigReader::rawTextUntil(const char* delimiter) { return rawTextUntilUnless(delimiter, nullptr); }

// Searches only the text now being read, a line or a macro value, and expands nothing. "a b = c"
// up to "=" gives "a b " with its blank, and the cursor is left on "=". A delimiter right at the
// start gives an empty token, not NULL.
const char* ConfigReader::rawTextUntilUnless(const char* delimiter, const char* stop) {
    if (!delimiter || !skipToToken()) return nullptr;
    const char* p = pending->cursor;
    if (stop && strncmp(p, stop, strlen(stop)) == 0) return nullptr;
    const char* hit = strstr(p, delimiter);
    if (!hit) return nullptr;
    pending->cursor = hit;
    return storeToken(std::string(p, hit));
}

const char* ConfigReader::restOfLine() {
    if (!pending) return nullptr;
    // Copied before the lines are dropped, since the cursor may point into a macro value. Blanks
    // and '#' text after the last token are kept. Inside a macro value this is the rest of that
    // value, and the line below it is dropped as well.
    const char* token = storeToken(pending->cursor ? pending->cursor : "");
    dropPendingLines();
    return token;
}

char* ConfigReader::unquoteToken(const char* token) {
    // Compared by address, so only the token stored last qualifies; startTokens() resets
    // lastToken, which rules out tokens of earlier lines.
    if (!token || token != lastToken || *token != '"') return nullptr;
    char* t = const_cast<char*>(token);
    cfg_unquote(t, t);
    return t;
}
