// The reader's files, lines, includes and messages; the tokenizer is in
// ConfigReaderTokens.cpp.
#include "shared/gen_owned.h"
#include "shared/libcxxutil/ConfigReader.h"

#include <algorithm>
#include <cstring>

#include "shared/gen_dir.h"
#include "shared/gen_format.h"
#include "shared/gen_fsops.h"
#include "shared/gen_memory.h"
#include "shared/gen_path.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/libcxxutil/gen_asprintf.h"
#include "shared/libcxxutil/simple_preprocessor.h"

namespace {

// Include stack entries (files and include_many lists) beyond this are an
// error: a file may be written to include itself through a chain that
// names it differently.
constexpr int kMaxIncludeDepth = 32;
// Bytes one logical line may take from a file (NUL bytes included, which
// are dropped): a device such as /dev/zero named by an include must not
// keep the reader busy for ever.
constexpr int64_t kMaxLineBytes = 16 << 20;

}  // namespace

// The token buffer starts at 16000 bytes, the same floor that startTokens() keeps for each new
// line.
ConfigReader::ConfigReader(bool fatalMode, bool wordMode, MacroTable* shared, ConfigHostHooks* hooks)
    : fatalMode(fatalMode),
      wordMode(wordMode),
      tokenBuffer(new TextBuffer(16000)),
      preprocessor(simple_preprocessor::create('%', shared, hooks)),
      hooks(hooks) {}

ConfigReader::~ConfigReader() {
    if (topFile) gen_free_hook(topFile);
    if (positionText) gen_free_hook(positionText);
    while (!includeStack.empty()) popFile();
    // Must come before the loop over freeLines: popLine() moves entries to that list instead of
    // deleting them, so one loop then frees both used and unused entries.
    dropPendingLines();
    while (freeLines) {
        PendingLine* l = freeLines;
        freeLines = l->next;
        delete l;
    }
    for (TextBuffer* b : fullTokenBuffers) delete b;
    delete tokenBuffer;
    delete preprocessor;
}

MacroTable* ConfigReader::macroTable() { return preprocessor ? preprocessor->macroTable() : nullptr; }

// Formats the text first, then puts position() and the kind in front of it. Ending the program in
// fatal mode is left to error(), so a warning returns in both modes.
void ConfigReader::report(bool isError, const char* format, va_list args) {
    GenOwned owned_text(format ? gen_vasprintf(format, args) : gen_strdup(""));
    const char* text = owned_text.get();
    const char* where = position();
    const char* kind = isError ? "error" : "warning";
    if (fatalMode) {
        gen_message("%s: %s: %s", where, kind, text);
    } else if (isError) {
        gen_error("%s: %s: %s", where, kind, text);
    } else {
        gen_warning("%s: %s: %s", where, kind, text);
    }
}

// Outside fatal mode this returns, so a caller that cannot go on must end the reading itself,
// usually with stopReading().
void ConfigReader::error(const char* format, ...) {
    errorSeen = true;
    va_list args;
    va_start(args, format);
    report(true, format, args);
    va_end(args);
    if (fatalMode) gen_exit_hook(1);
}

void ConfigReader::warning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    report(false, format, args);
    va_end(args);
}

// Searches from the innermost entry outwards for one with a stream, because an include_many list
// has neither path nor line. The line is where the logical line began: a line continued over 5 to
// 7 is reported as 5. report() calls this too, so any message frees the text a caller still holds
// from here.
const char* ConfigReader::position() {
    gen_free_and_clear(&positionText);
    const ConfigSourceFile* top = nullptr;
    for (auto it = includeStack.rbegin(); it != includeStack.rend() && !top; ++it) {
        if ((*it)->stream) top = *it;
    }
    if (top) {
        positionText = gen_asprintf("\"%s\", line %d", top->path, top->lineStart);
    } else if (!pending && topFile) {
        positionText = gen_asprintf("\"%s\", At end of source", topFile);
    } else {
        positionText = gen_strdup("");
    }
    return positionText;
}

// topFile is set only after the open worked, so a failed path may be followed by another try. It
// stays set when the stack has run empty, which is why a finished reader refuses a second file.
bool ConfigReader::openTopFile(const char* path) {
    if (!includeStack.empty() || topFile || !path) return false;
    if (!openFile(path, true)) return false;
    topFile = gen_strdup(path);
    return true;
}

void ConfigReader::setDirMacro() {
    if (includeStack.empty()) return;
    const char* dir = includeStack.back()->directory;
    preprocessor->defineMacro("__DIR__", dir ? dir : "");
}

// Makes path the new top of the include stack and records it in filesRead() only once it is open.
// With quiet set, failure shows in the NULL result alone.
ConfigSourceFile* ConfigReader::openFile(const char* path, bool quiet) {
    FILE* stream = nullptr;
    if (path) {
        stream = hooks && hooks->openFile ? hooks->openFile(hooks->userData, path, "rt") : gen_fopen(path, "rt");
    }
    if (!stream) {
        if (!quiet) error("could not open \"%s\" ", path ? path : "");
        return nullptr;
    }
    opened.append(path);
    ConfigSourceFile* f = new ConfigSourceFile;
    f->path = gen_strdup(path);
    char* dir = gen_dirname(path);
    // An empty directory is stored as NULL, the one form that setDirMacro() and the header's rule
    // for directory expect.
    if (dir && !*dir) {
        gen_free_and_clear(&dir);
    }
    f->directory = dir;
    f->stream = stream;
    includeStack.push_back(f);
    // Has to follow the push, since it takes the directory from the top entry.
    setDirMacro();
    return f;
}

// Needs a stack that is not empty. It leaves __DIR__ alone; nextFile() sets that again when an
// outer file goes on.
void ConfigReader::popFile() {
    ConfigSourceFile* f = includeStack.back();
    includeStack.pop_back();
    if (f->stream) fclose(f->stream);
    if (f->path) gen_free_hook(f->path);
    if (f->directory) gen_free_hook(f->directory);
    delete f->fileList;
    delete f;
}

void ConfigReader::stopReading() {
    while (!includeStack.empty()) popFile();
}

// Takes ownership of files. The new entry is itself on top, so nextFile() pops nothing and opens
// the first name above it.
ConfigSourceFile* ConfigReader::pushFileList(StringList* files) {
    ConfigSourceFile* list = new ConfigSourceFile;
    list->fileList = files;
    includeStack.push_back(list);
    return nextFile();
}

// Moves on when the top file is used up. With main including b and c through a list, the stack
// goes from main, list(b, c) to main, list(c), b; when b ends it becomes main, list(), c; when c
// ends both it and the empty list are popped and main is returned, to go on at its nextLine.
ConfigSourceFile* ConfigReader::nextFile() {
    if (!includeStack.empty() && !includeStack.back()->fileList) popFile();
    while (!includeStack.empty() && includeStack.back()->fileList) {
        StringList* list = includeStack.back()->fileList;
        if (list->count == 0) {
            popFile();
            continue;
        }
        // Takes its own hold of the name, because the erase below removes the list's entry.
        SharedString name = list->head->value;
        list->erase(list->head);
        if (!includeAllowed(name)) return nullptr;
        ConfigSourceFile* f = openFile(name, false);
        // A listed file that cannot be opened ends the whole input, not just this list.
        if (!f) stopReading();
        return f;
    }
    setDirMacro();
    return includeStack.empty() ? nullptr : includeStack.back();
}

// Refuses (with an error that ends the reading) an include beyond the
// depth limit or of a file that is still being read.
bool ConfigReader::includeAllowed(const char* path) {
    // Checked before the push: with 31 entries the file becomes the 32nd, with 32 it is refused. A
    // file reached through include_many also has its list counted below it.
    if (includeDepth() >= kMaxIncludeDepth) {
        error("includes nested too deeply: \"%s\" ", path);
        stopReading();
        return false;
    }
    for (const ConfigSourceFile* f : includeStack) {
        if (f->path && gen_same_file_b(f->path, path)) {
            error("recursive include of \"%s\" ", path);
            // This empties the vector being walked, so the return must follow at once.
            stopReading();
            return false;
        }
    }
    return true;
}

// Joins physical lines that end in a backslash and returns how many it took; 0 means the end of
// the file or a stop. "a\" followed by "b" gives the text "ab" and 2, while a blank line gives
// empty text and 1, so it is not mistaken for the end.
int ConfigReader::readPhysicalLines() {
    ConfigSourceFile* t = includeStack.empty() ? nullptr : includeStack.back();
    if (!t || !t->stream) return 0;
    lineBuffer.clear();
    int lines = 0;
    for (int64_t taken = 0;; ++taken) {
        if (taken == kMaxLineBytes) {
            error("line too long (more than %d bytes)", static_cast<int>(kMaxLineBytes));
            // With the stack emptied, the 0 makes readLogicalLine() find no further file, instead
            // of going on in the including one.
            stopReading();
            return 0;
        }
        int c = fgetc(t->stream);
        if (c == EOF) {
            if (lines > 0) return lines;
            return lineBuffer.length() > 0 ? 1 : 0;
        }
        if (c == '\r') {
            // CR LF and a lone CR both end the line; the character after a
            // lone CR starts the next one.
            int next = fgetc(t->stream);
            if (next != '\n' && next != EOF) ungetc(next, t->stream);
            c = '\n';
        }
        if (c == '\n') {
            ++lines;
            if (lineBuffer.lastChar() == '\\') {
                lineBuffer.unputChar();
                continue;
            }
            return lines;
        }
        if (c != 0) lineBuffer.putChar(static_cast<char>(c));
    }
}

// The files of an include_many: the pattern must be "*.ext"; the matching
// files of its directory are read in byte order of their paths.
bool ConfigReader::includeMatching(const char* path) {
    GenOwned owned_dir(gen_dirname(path));
    const char* dir = owned_dir.get();
    const char* pattern = gen_basename(path);
    if (!pattern || pattern[0] != '*' || pattern[1] != '.') {
        error("Unsupported format for include_korva");
        stopReading();
        return false;
    }
    GenDirIter it;
    if (!gen_dir_open(&it, dir ? dir : "")) {
        error("could not open directory \"%s\" ", dir ? dir : "");
        gen_dir_close(&it);
        stopReading();
        return false;
    }
    gen_dir_set_dir_filter(&it, 1, 1, 1);
    // Skips the "*." of the pattern: "*.cfg" filters on "cfg".
    gen_dir_set_file_filter(&it, 0, pattern + 2);
    std::vector<std::string> paths;
    while (gen_dir_next(&it)) paths.emplace_back(it.full_path);
    gen_dir_close(&it);
    std::sort(paths.begin(), paths.end());  // strcmp order of the bytes
    // No match is not an error; the including file is still on top and goes on.
    if (paths.empty()) return true;
    StringList* files = new StringList;
    for (const std::string& p : paths) files->append(p.c_str());
    return pushFileList(files) != nullptr;
}

// Reads on through directives, skipped lines and file ends until there is a line for the
// tokenizer. False means the input is over, by its end or by an error.
bool ConfigReader::readLogicalLine() {
    ConfigSourceFile* t = includeStack.empty() ? nullptr : includeStack.back();
    while (t) {
        // Set before reading, so that errors from the line or its directive name its first line.
        // With nextLine 5 and three physical lines, lineStart is 5 and nextLine becomes 8.
        t->lineStart = t->nextLine;
        int n = readPhysicalLines();
        if (n == 0) {
            t = nextFile();
            continue;
        }
        t->nextLine += n;
        const char* line = lineBuffer.text();
        const char* first = line;
        while (*first == ' ' || *first == '\t' || *first == '\n') ++first;
        // Directives are handled before the skip test, since a conditional being skipped can only
        // be ended by one.
        if (*first != '%') {
            if (preprocessor->isSkipping()) continue;
            // Frees the tokens of the line before. The line pushed next is not copied: its cursor
            // points into lineBuffer, which must stay unchanged until the line is used up.
            startTokens(lineBuffer.length());
            pushLine(line, nullptr, 0);
            return true;
        }
        preprocessor->processDirective(first);
        if (preprocessor->isSkipping() || !preprocessor->includeRequested()) continue;
        GenOwned owned_path(gen_path_join_abs(t->directory, preprocessor->includeFileName()));
        const char* path = owned_path.get();
        if (preprocessor->includeMany()) {
            if (!includeMatching(path)) return false;
        } else if (hooks && hooks->mayInclude && !hooks->mayInclude(hooks->userData, t->path, path, includeDepth())) {
            // A refusal by the hook skips this one include without a message, and the same file
            // goes on.
            continue;
        } else {
            ConfigSourceFile* f = includeAllowed(path) ? openFile(path, false) : nullptr;
            owned_path.reset();
            if (!f) {
                stopReading();
                return false;
            }
        }
        // The top may now be an included file, so t has to be fetched again.
        t = includeStack.empty() ? nullptr : includeStack.back();
    }
    return false;
}
