// The reader of the configuration language: opens a top file and every
// file it includes, keeps the include stack and line counters, hands
// directive lines ('%' first) to the preprocessor, drops the lines a
// false conditional skips, expands macro references and cuts the rest
// into tokens for a parser.
//
// Tokens point into the reader's token storage and stay valid, all tokens
// of a logical line together, until the reader starts the next logical
// line. A reader lives for one parse on the calling thread. Files can
// come from anywhere: includes are limited in depth and may not include a
// file that is still being read, and the text that macro expansion may add
// to one logical line is bounded.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "shared/libcxxutil/MacroTable.h"
#include "shared/libcxxutil/SharedString.h"
#include "shared/libcxxutil/StringList.h"
#include "shared/libcxxutil/TextBuffer.h"

class simple_preprocessor;

// One entry of the include stack: an open file, or the files still to
// read for an include_many (path and stream NULL).
struct ConfigSourceFile {
    char* path = nullptr;       // owned
    char* directory = nullptr;  // owned; NULL when the path has none
    FILE* stream = nullptr;
    StringList* fileList = nullptr;  // owned
    int32_t lineStart = 0;  // first physical line of the current logical line
    int32_t nextLine = 1;
};

// Text being tokenized: the current line, or a macro's value being read.
struct PendingLine {
    SharedString macroName;  // empty for a line of a file
    SharedString value;      // the macro's value (the cursor points into it)
    const char* cursor = nullptr;
    PendingLine* next = nullptr;
};

class ConfigReader {
public:
    // fatalMode: errors end the program (through the exit hook, code 1) and
    // messages go out in the plain form. wordMode: tokens are
    // configuration words rather than identifiers and numbers. shared and
    // hooks are not owned; either may be NULL.
    ConfigReader(bool fatalMode, bool wordMode, MacroTable* shared, ConfigHostHooks* hooks);
    ~ConfigReader();
    ConfigReader(const ConfigReader&) = delete;
    ConfigReader& operator=(const ConfigReader&) = delete;

    // Opens the top file quietly (no message when it cannot be opened);
    // only once per reader.
    bool openTopFile(const char* path);

    // The next token, or NULL at the end of all input.
    const char* nextToken();
    bool atEnd();
    // True when no token is left on the current line; reads no line.
    bool atLineEnd();
    // When the text at the next token start begins with text, moves past
    // it (no token boundary needed).
    bool accept(const char* text);
    // 1 after consuming a, 2 after consuming b, else 0.
    int acceptEither(const char* a, const char* b);
    bool expect(const char* text);
    uint32_t expectNumber();
    // NULL without reading a token when the next token start begins with
    // text (with a or b); else the next token.
    const char* nextTokenUnless(const char* text);
    const char* nextTokenUnlessEither(const char* a, const char* b);
    // The raw text from the next token start up to delimiter on that line
    // (which stays unread); NULL when the delimiter is not there.
    const char* rawTextUntil(const char* delimiter);
    const char* rawTextUntilUnless(const char* delimiter, const char* stop);
    // The rest of the current line; the line is then used up.
    const char* restOfLine();
    // Unquotes the most recent token in place when it opens with '"';
    // else NULL.
    char* unquoteToken(const char* token);
    void dropPendingLines();
    // "\"path\", line N", "\"path\", At end of source" or ""; owned by the
    // reader, replaced by each call.
    const char* position();
    void error(const char* format, ...);
    void warning(const char* format, ...);
    StringList* filesRead() { return &opened; }
    MacroTable* macroTable();
    int includeDepth() const { return static_cast<int>(includeStack.size()); }

private:
    int readPhysicalLines();
    bool readLogicalLine();
    bool skipToToken();
    bool expandMacro(std::string& output, const char* name, int length, bool stringForm, bool report);
    ConfigSourceFile* openFile(const char* path, bool quiet);
    ConfigSourceFile* pushFileList(StringList* files);
    ConfigSourceFile* nextFile();
    bool includeAllowed(const char* path);
    bool includeMatching(const char* path);
    void stopReading();
    void popFile();
    void setDirMacro();
    void pushLine(const char* text, const char* macroName, int nameLength);
    void popLine();
    void startTokens(int lineLength);
    const char* storeToken(const std::string& token);
    void scanString(std::string& token, const char*& p);
    void report(bool isError, const char* format, va_list args);

    bool fatalMode;
    bool wordMode;
    bool lineEndMode = false;
    bool errorSeen = false;
    char* topFile = nullptr;
    char* positionText = nullptr;
    StringList opened;
    std::vector<ConfigSourceFile*> includeStack;
    PendingLine* pending = nullptr;
    PendingLine* freeLines = nullptr;
    TextBuffer lineBuffer;
    // The token storage of the current line; a full buffer is kept (so
    // that earlier tokens stay valid) and a fresh one started.
    TextBuffer* tokenBuffer;
    std::vector<TextBuffer*> fullTokenBuffers;
    const char* lastToken = nullptr;
    size_t expandedBytes = 0;  // macro text added to the current line
    simple_preprocessor* preprocessor;
    ConfigHostHooks* hooks;
};
