// A configuration file: the root of a tree of ConfigNodes together with
// what a parse needs (a macro table preloaded with the installation's
// directories, the options of the parser and writer, the host hooks and
// the list of files read), its parser and its writer.
//
// Syntax: statements 'name = value', 'name += value', 'a.b.c = value',
// 'name { ... }'; values are quoted strings, integers (0x hexadecimal,
// leading 0 octal; beyond 32 bits an int64), booleans (on/off, yes/no,
// true/false, none) and lists '{ "a", "b" }'. Everything the reader does
// comes first: '#' comments, backslash continuation, % directives and
// macro references. A file lives on one thread; parse errors are reported
// through gen_error with the file position.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "shared/libcxxutil/ConfigNode.h"
#include "shared/libcxxutil/MacroTable.h"
#include "shared/libcxxutil/StringList.h"

class ConfigReader;

class ConfigFile : public ConfigNode {
public:
    // hooks may be NULL; with ownsHooks the file destroys them.
    ConfigFile(const char* title, ConfigHostHooks* hooks, bool ownsHooks);
    ~ConfigFile() override;

    ConfigNode* root() { return this; }
    const ConfigNode* root() const { return this; }

    // False when the top file cannot be opened (no message) or at the
    // first parse error (unless continueAfterErrors). A second parse
    // merges into the tree.
    bool parseFile(const char* path);
    bool parseInto(const char* path, ConfigNode* node);
    // The nested form (or the flat one with flatForm); false when the file
    // cannot be opened or written ("failed when writing ..." for the
    // latter).
    bool writeFile(const char* path);
    bool write(FILE* stream);
    void writeNode(const ConfigNode* node, FILE* stream, const char* prefix, bool flat);

    bool hadErrors() const { return openFailed || parseFailed; }
    StringList* includedFiles() { return &filesRead; }

    void setFlatForm(bool on) { flatForm = on; }
    void setSizeSuffixes(bool on) { sizeSuffixes = on; }
    void setIntegerLists(bool on) { integerLists = on; }
    void setExportMacros(bool on) { exportMacros = on; }
    void setContinueAfterErrors(bool on) { continueAfterErrors = on; }

    void defineMacro(const char* name, const char* value);
    // "NAME=value", or "NAME" for a macro without a value.
    void defineMacroAssignment(const char* text);
    void defineMacroInt(const char* name, int value);
    // Each attribute's name with its string value (no value for others).
    void defineMacrosFromNode(const ConfigNode* node);
    void copyMacros(const ConfigFile* other);
    // NULL when not defined (with report set, also an error message).
    const char* macroValue(const char* name, bool report) const;

    // "position: parse error: text"; marks the parse as failed.
    void reportParseError(const char* format, ...);
    // A name as the nested form writes it: unchanged when made only of
    // letters, digits and '_', else double-quoted. New.
    static char* quoteName(const char* name);

    char* title;
    MacroTable* macros;
    ConfigReader* reader = nullptr;  // only while a parse runs
    StringList filesRead;
    ConfigHostHooks* hooks;
    bool openFailed = false;
    bool parseFailed = false;
    bool continueAfterErrors = false;
    bool flatForm = false;
    bool sizeSuffixes = false;
    bool integerLists = false;
    bool ownsHooks;
    bool exportMacros = false;

private:
    bool parseStatements(ConfigNode* block, ConfigNode* node);
    bool parseAssignment(ConfigNode* node, const char* name, bool append);
    bool parseList(ConfigNode* node, const char* name, bool append);
    bool parseScalar(ConfigNode* node, const char* name, bool append, const char* token);
};
