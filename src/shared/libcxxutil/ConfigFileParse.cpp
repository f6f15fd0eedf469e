// The parser of configuration files: statements build the tree, values
// become typed attributes.
#include <cstring>
#include <string>

#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ConfigFile.h"
#include "shared/libcxxutil/ConfigReader.h"
#include "shared/libcxxutil/cfg_scan.h"
#include "shared/libcxxutil/gen_asprintf.h"

namespace {

// Nodes nested deeper than this below the node a parse starts in are a
// parse error: the tree's own walks (release, copy, write) recurse.
constexpr int kMaxNesting = 200;

// Returns 0 for top itself and 2 for b in "a.b" below top. The walk also ends at the root if top
// is not an ancestor.
int depth_below(const ConfigNode* node, const ConfigNode* top) {
    int depth = 0;
    for (const ConfigNode* n = node; n && n != top; n = n->parent) ++depth;
    return depth;
}

// Booleans by the first letter of the token (ASCII case-insensitive):
// 1 or 0, or -1 when the token is none.
int boolean_value(const char* token) {
    // Setting bit 0x20 folds an ASCII capital to its small letter, for example 'N' (0x4e) to 'n'
    // (0x6e).
    switch (token[0] | 0x20) {
    case 'n': return gen_strprefix_nocase(token, "no") ? 0 : -1;
    case 'o':
        if (gen_strprefix_nocase(token, "on")) return 1;
        return gen_strprefix_nocase(token, "off") ? 0 : -1;
    case 't': return gen_strprefix_nocase(token, "true") ? 1 : -1;
    case 'y': return gen_strprefix_nocase(token, "yes") ? 1 : -1;
    case 'f': return gen_strequal(token, "false") ? 0 : -1;
    default: return -1;
    }
}

}  // namespace

// Works without a running parse, giving an empty position. parseInto does not reset parseFailed,
// so hadErrors stays true through later parses, and also when continueAfterErrors lets a parse
// return true.
void ConfigFile::reportParseError(const char* format, ...) {
    GenOwned text;
    if (format) {
        va_list args;
        va_start(args, format);
        text.reset(gen_vasprintf(format, args));
        va_end(args);
    }
    gen_error("%s: parse error: %s", reader ? reader->position() : "", text ? text.get() : "");
    text.reset();
    parseFailed = true;
}

bool ConfigFile::parseFile(const char* path) { return parseInto(path, this); }

bool ConfigFile::parseInto(const char* path, ConfigNode* node) {
    // A file that the hook refuses counts as success: nothing is opened, the tree is unchanged and
    // openFailed is not set.
    if (hooks && hooks->mayInclude && !hooks->mayInclude(hooks->userData, nullptr, path, 0)) return true;
    bool ok = false;
    {
        // The member reader points at this local object while the statements are parsed. Each way
        // out of the block must clear it, or reportParseError would use a dead reader.
        ConfigReader r(false, true, macros, hooks);
        reader = &r;
        if (!r.openTopFile(path)) {
            openFailed = true;
            reader = nullptr;
            return false;
        }
        ok = parseStatements(node, node);
        // The file list is taken over even after a failed parse, and must be fetched before r goes
        // out of scope.
        filesRead.appendAll(r.filesRead());
        // Copying the reader's macros back lets a later parse start with them, as macros is handed
        // to each new reader.
        if (exportMacros) macros->copyAll(r.macroTable());
        reader = nullptr;
    }
    return ok;
}

// Two positions are tracked: block is the innermost node opened with '{', and node is where the
// current dotted statement has got to. For "a.b.c = 1" node moves from block to a and then b,
// where c is stored; at the line end it falls back to block.
bool ConfigFile::parseStatements(ConfigNode* block, ConfigNode* node) {
    ConfigNode* const start = block;
    // If the starting node already has an open block, that brace belongs to someone else, and
    // reaching the end of input there is no error.
    const bool startOpen = (start->flags & kOpenBlock) != 0;
    for (;;) {
        if (reader->atLineEnd()) node = block;
        const char* token = reader->nextToken();
        if (token && strcmp(token, ";") == 0) continue;
        if (!token) {
            if ((block->flags & kOpenBlock) && !startOpen) {
                reportParseError("expected '}'");
                return continueAfterErrors;
            }
            return true;
        }
        bool ok = true;
        std::string name;
        // A token that is not a word, such as '}', acts as the operator itself and leaves name
        // empty.
        const char* op = token;
        if (!*token) {
            reportParseError("");
            ok = false;
        } else if (cfg_is_word_char(static_cast<unsigned char>(token[0]))) {
            if (token[0] == '"') reader->unquoteToken(token);
            // The name is kept apart from the reader's tokens: a value may
            // begin on the next line.
            name = token;
            // The operator must stand on the same line as the name, unlike the value, which may
            // follow on the next.
            op = reader->atLineEnd() ? nullptr : reader->nextToken();
            if (!op) {
                reportParseError("unexpected end of line");
                ok = false;
            }
        }
        if (ok) {
            switch (op[0]) {
            case '.':
            case '{':
                // The test comes before the child is made: a node at depth 199 may still get a
                // child at depth 200, but that child may get none.
                if (depth_below(node, start) >= kMaxNesting) {
                    reportParseError("nodes nested too deeply");
                    ok = false;
                } else if (op[0] == '.') {
                    node = node->getOrAddChild(name.c_str());
                    // Nodes passed through by a dotted name must not count as open, because the
                    // search at '}' stops at the first open ancestor.
                    node->flags &= static_cast<uint8_t>(~kOpenBlock);
                } else {
                    node = node->getOrAddChild(name.c_str());
                    node->flags |= kOpenBlock;
                    block = node;
                }
                break;
            case '}':
                if (!block->parent) {
                    reportParseError("unexpected '}'");
                    ok = false;
                    break;
                }
                block->flags &= static_cast<uint8_t>(~kOpenBlock);
                {
                    // Skips dotted ancestors: after "a.b {" the '}' closes b, passes a, which is
                    // not open, and ends at the enclosing block or at the root, which has no
                    // parent.
                    ConfigNode* b = block->parent;
                    while (b->parent && !(b->flags & kOpenBlock)) b = b->parent;
                    block = b;
                }
                node = block;
                break;
            case '=': ok = parseAssignment(node, name.c_str(), false); break;
            default:
                if (strcmp(op, "+=") == 0) {
                    ok = parseAssignment(node, name.c_str(), true);
                } else {
                    reportParseError("unknown operator sequence \"%.2s\" ", op);
                    ok = false;
                }
                break;
            }
        }
        if (!ok) {
            if (!continueAfterErrors) return false;
            // Recovery drops the pending input and goes on in the same block; braces opened
            // earlier remain open and still need their '}'.
            reader->dropPendingLines();
            node = block;
        }
    }
}

bool ConfigFile::parseAssignment(ConfigNode* node, const char* name, bool append) {
    const char* token = reader->nextToken();
    if (!*name) {
        reportParseError("empty attribute name");
        return false;
    }
    if (!token) {
        reportParseError("empty attribute value");
        return false;
    }
    // In the flat form each value becomes a string, quoted or not, so "x=5" stores the text "5"
    // and not an int32.
    if (token[0] == '"' || flatForm) {
        if (token[0] == '"') token = reader->unquoteToken(token);
        if (append) {
            node->appendString(name, token);
        } else {
            node->setString(name, token);
        }
        return true;
    }
    if (strcmp(token, "{") == 0) return parseList(node, name, append);
    return parseScalar(node, name, append, token);
}

bool ConfigFile::parseList(ConfigNode* node, const char* name, bool append) {
    if (reader->atLineEnd()) {
        reportParseError("unexpected end of line");
        return false;
    }
    const char* token = reader->nextToken();
    // Without integerLists only strings are accepted. With it the first token decides for the
    // whole list, so the two kinds cannot be mixed.
    bool strings = !integerLists || (token && token[0] == '"');
    for (bool first = true;; first = false) {
        // Only the first element of a plain '=' replaces the old value; the rest are appended.
        // After an error in the middle, the elements already read stay in the node.
        if (!first) {
            if (!reader->accept(",")) break;
            if (reader->atLineEnd()) {
                reportParseError("unexpected end of line");
                return false;
            }
            token = reader->nextToken();
        }
        if (strings) {
            if (!token || token[0] != '"') {
                reportParseError("expected a string");
                return false;
            }
            const char* text = reader->unquoteToken(token);
            if (first && !append) {
                node->setStringList(name, text);
            } else {
                node->appendStringList(name, text);
            }
            continue;
        }
        bool negative = false;
        if (first && token && strcmp(token, "-") == 0) {
            negative = true;
            token = reader->nextToken();
        }
        char* end = nullptr;
        uint32_t v = token ? gen_strtoul(token, &end, 0) : 0;
        // The digit test applies in addition to the conversion check, so a token that starts with
        // a sign or another character is refused even if the conversion would take it.
        if (!token || end == token || !cfg_is_digit(static_cast<unsigned char>(token[0]))) {
            reportParseError(first ? "expected an integer or string" : "expected an integer");
            return false;
        }
        // Negating as unsigned avoids signed overflow: 5 becomes 4294967291, which converts to -5,
        // and 2147483648 gives the lowest int32.
        int32_t value = static_cast<int32_t>(negative ? 0u - v : v);
        if (first && !append) {
            node->setIntList(name, value);
        } else {
            node->appendIntList(name, value);
        }
    }
    if (!reader->accept("}")) {
        reportParseError("expected '}'");
        return false;
    }
    return true;
}

bool ConfigFile::parseScalar(ConfigNode* node, const char* name, bool append, const char* token) {
    // Boolean words are tried before numbers and stored as int32, so "x = yes" sets 1 and "x +=
    // on" adds 1.
    int boolean = boolean_value(token);
    if (boolean >= 0) {
        if (append) {
            node->addInt(name, boolean);
        } else {
            node->setInt(name, boolean);
        }
        return true;
    }
    bool negative = false;
    if (strcmp(token, "-") == 0) {
        if (reader->atLineEnd()) {
            reportParseError("unexpected end of line");
            return false;
        }
        negative = true;
        token = reader->nextToken();
    }
    char* end32 = nullptr;
    char* end64 = nullptr;
    uint32_t v32 = token ? gen_strtoul(token, &end32, 0) : 0;
    uint64_t v64 = token ? gen_strtoull(token, &end64, 0) : 0;
    // This check must precede the suffix test, because end64 is still NULL when there is no token.
    if (!token || end32 == token || !cfg_is_digit(static_cast<unsigned char>(token[0]))) {
        reportParseError("");
        return false;
    }
    if (sizeSuffixes) {
        // "4k" becomes 4 << 10 = 4096 and "8M" becomes 8 << 20 = 8388608; any other ending shifts
        // by 0.
        int shift = (*end64 | 0x20) == 'k' ? 10 : (*end64 | 0x20) == 'm' ? 20 : 0;
        v32 <<= shift;
        v64 <<= shift;
    }
    // The two widths differ exactly when the value does not fit in 32 bits. With suffixes on,
    // "4096m" wraps to 0 in v32 but is 4294967296 in v64, so it is stored as int64. 0xffffffff is
    // equal in both and becomes the int32 -1.
    if (v32 != v64) {
        int64_t value = static_cast<int64_t>(negative ? 0 - v64 : v64);
        if (append) {
            node->addInt64(name, value);
        } else {
            node->setInt64(name, value);
        }
    } else {
        int32_t value = static_cast<int32_t>(negative ? 0u - v32 : v32);
        if (append) {
            node->addInt(name, value);
        } else {
            node->setInt(name, value);
        }
    }
    return true;
}
