/*
 * Keeps macro definitions in an ordered map and manages the record of host callbacks. Names given
 * as plain characters become map keys through key_of, while SharedString names are copied up to
 * their first NUL, so a macro is found whichever form defined it. The callback record shares no
 * state with the table: it is filled by init, reset by clear and ended by destroy.
 */
#include "shared/libcxxutil/MacroTable.h"

#include <cstring>

namespace {

// A negative length takes the name up to its NUL. Otherwise the key ends at the length or at an
// earlier NUL, so "PATH=x" with length 4 gives "PATH". A null name becomes the empty key.
std::string key_of(const char* name, int length) {
    if (!name) return std::string();
    if (length < 0) return std::string(name);
    return std::string(name, strnlen(name, static_cast<size_t>(length)));
}

}  // namespace

MacroTable* MacroTable::create() { return new MacroTable; }

void MacroTable::destroy(MacroTable* table) { delete table; }

void MacroTable::set(const SharedString& name, const SharedString& value, uint8_t flag) {
    Entry& e = entries[std::string(name.c_str())];
    e.value = value;
    e.flag = flag;
}

void MacroTable::set(const char* name, const char* value, uint8_t flag) {
    Entry& e = entries[key_of(name, -1)];
    e.value = SharedString(value ? value : "");
    e.flag = flag;
}

void MacroTable::set(const char* name, int nameLength, const char* value, int valueLength, uint8_t flag) {
    Entry& e = entries[key_of(name, nameLength)];
    e.value = value ? SharedString(value, valueLength) : SharedString("");
    e.flag = flag;
}

void MacroTable::remove(const SharedString& name) { entries.erase(std::string(name.c_str())); }

void MacroTable::remove(const char* name) { entries.erase(key_of(name, -1)); }

void MacroTable::remove(const char* name, int nameLength) { entries.erase(key_of(name, nameLength)); }

const char* MacroTable::lookup(const SharedString& name) const { return lookup(name.c_str(), -1); }

const char* MacroTable::lookup(const char* name) const { return lookup(name, -1); }

const char* MacroTable::lookup(const char* name, int nameLength) const {
    auto it = entries.find(key_of(name, nameLength));
    if (it == entries.end()) return nullptr;
    // The null and the empty value both read as "".
    return it->second.value.c_str();
}

void MacroTable::copyAll(const MacroTable* other) {
    if (!other || other == this) return;
    // emplace leaves an existing name alone, so the value and flag already here win over those of
    // other.
    for (const auto& [name, entry] : other->entries) entries.emplace(name, entry);
}

void ConfigHostHooks::init(void* user, ReleaseFn releaseFn, IsDefinedFn isDefinedFn, GetValueFn getValueFn,
                           EvalCmdFn evalCmdFn, MayIncludeFn mayIncludeFn, OpenFileFn openFileFn,
                           BeforeWriteNodeFn beforeWriteNodeFn) {
    userData = user;
    release = releaseFn;
    isDefined = isDefinedFn;
    getValue = getValueFn;
    evalCmd = evalCmdFn;
    mayInclude = mayIncludeFn;
    openFile = openFileFn;
    beforeWriteNode = beforeWriteNodeFn;
}

// release is not called here; userData is simply dropped.
void ConfigHostHooks::clear() { *this = ConfigHostHooks(); }

void ConfigHostHooks::destroy(uint32_t flags) {
    // This must come first, because userData is read from the record that the next line deletes.
    if (release) release(userData, flags);
    delete this;
}
