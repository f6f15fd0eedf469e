// The macro table of the configuration language, and the host hook table
// through which an embedding program takes over file access and supplies
// variables.
//
// A table maps a macro name (exact, case-sensitive) to a value and a flag
// byte; a macro defined without a value looks up as "", never as NULL
// (NULL means "not defined"). Tables and hook records belong to one thread
// at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "shared/libcxxutil/SharedString.h"

class MacroTable {
public:
    static MacroTable* create();
    static void destroy(MacroTable* table);

    // Adds the entry or replaces the value and flag of an existing one; a
    // NULL value gives the empty value.
    void set(const SharedString& name, const SharedString& value, uint8_t flag);
    void set(const char* name, const char* value, uint8_t flag);
    void set(const char* name, int nameLength, const char* value, int valueLength, uint8_t flag);
    // Nothing happens for a name that is not defined.
    void remove(const SharedString& name);
    void remove(const char* name);
    void remove(const char* name, int nameLength);
    // The value text, valid while the entry is unchanged, or NULL.
    const char* lookup(const SharedString& name) const;
    const char* lookup(const char* name) const;
    const char* lookup(const char* name, int nameLength) const;
    // Adds every entry of other whose name is not yet here.
    void copyAll(const MacroTable* other);

    int count() const { return static_cast<int>(entries.size()); }

private:
    struct Entry {
        SharedString value;
        uint8_t flag = 0;
    };
    std::map<std::string, Entry> entries;
};

// Callbacks of an embedding program; each receives userData first. A
// NULL callback (or no table) means the default noted beside it.
struct ConfigHostHooks {
    // Called once when a configuration file owning the table goes away.
    using ReleaseFn = void (*)(void* userData, uint32_t flags);
    // Whether the host defines a variable (default: no).
    using IsDefinedFn = bool (*)(void* userData, const char* name);
    // The host's text of a variable, owned by the host, or NULL.
    using GetValueFn = const char* (*)(void* userData, const char* name);
    // A new text for a command (the caller frees it) or NULL.
    using EvalCmdFn = char* (*)(void* userData, const char* command);
    // Whether to read a file (default: yes); includer is NULL for a top
    // file.
    using MayIncludeFn = bool (*)(void* userData, const char* includer, const char* path, int depth);
    // An open stream for mode "rt" or "wt" (default: gen_fopen).
    using OpenFileFn = FILE* (*)(void* userData, const char* path, const char* mode);
    // Called before each node is written.
    using BeforeWriteNodeFn = void (*)(void* userData, FILE* stream, const char* prefix, bool flat);

    void init(void* user, ReleaseFn releaseFn, IsDefinedFn isDefinedFn, GetValueFn getValueFn,
              EvalCmdFn evalCmdFn, MayIncludeFn mayIncludeFn, OpenFileFn openFileFn,
              BeforeWriteNodeFn beforeWriteNodeFn);
    void clear();
    // Calls release (when set) and deletes the record, which must come
    // from new.
    void destroy(uint32_t flags);

    void* userData = nullptr;
    ReleaseFn release = nullptr;
    IsDefinedFn isDefined = nullptr;
    GetValueFn getValue = nullptr;
    EvalCmdFn evalCmd = nullptr;
    MayIncludeFn mayInclude = nullptr;
    OpenFileFn openFile = nullptr;
    BeforeWriteNodeFn beforeWriteNode = nullptr;
};
