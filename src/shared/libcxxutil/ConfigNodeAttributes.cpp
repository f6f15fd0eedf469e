// The typed attributes of configuration nodes.
#include <cstring>
#include <string>
#include <vector>

#include "shared/gen_escape.h"
#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ConfigNode.h"

namespace {

// The widening goes one way: an int32 entry serves a request for int64, but an int64 entry asked
// for as int32 is a mismatch, so no value is cut to 32 bits. After asking for int64, a caller must
// still look at the entry's kind to know which union member holds the value.
bool kind_matches(int have, int want) { return have == want || (want == CFG_KIND_INT64 && have == CFG_KIND_INT32); }

// An int32 of -1 becomes 4294967295 with zeroExtend, by way of uint32_t, and stays -1 without it.
int64_t extend(int32_t v, bool zeroExtend) {
    return zeroExtend ? static_cast<int64_t>(static_cast<uint32_t>(v)) : static_cast<int64_t>(v);
}

// A string holding a whole 32-bit number other than all ones.
bool loose_int(const char* text, int32_t* out) {
    // A str attribute may hold a NULL text, which must not reach the parser.
    if (!text) return false;
    char* end = nullptr;
    uint32_t v = gen_strtoul(text, &end, 0);
    // Refused are a text without a number (end has not moved), one with anything left behind the
    // number, as in "12k", and all ones. So "4294967295" is turned down, while "4294967294" passes
    // and becomes -2 in the cast. *out is written only on success.
    if (end == text || *end || v == 0xFFFFFFFFu) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

bool loose_int64(const char* text, int64_t* out) {
    if (!text) return false;
    char* end = nullptr;
    uint64_t v = gen_strtoull(text, &end, 0);
    // Here all ones means 64 bits, so "4294967295", which loose_int turns down, is read as
    // 4294967295.
    if (end == text || *end || v == ~0ull) return false;
    *out = static_cast<int64_t>(v);
    return true;
}

}  // namespace

// The array grows by one entry per call and may move, so a ConfigAttribute pointer obtained
// earlier must not be used after an append. The name is not checked against existing entries.
ConfigAttribute* ConfigNode::appendAttribute(const char* attrName, uint8_t kind) {
    attributes = static_cast<ConfigAttribute*>(gen_realloc_array(attributes, attrCount + 1, sizeof(ConfigAttribute)));
    ConfigAttribute* a = &attributes[attrCount++];
    // Zeroing gives the entry a NULL text or an empty list and a NULL listTail, the state that
    // appendElement and releaseValue rely on.
    memset(a, 0, sizeof *a);
    a->kind = kind;
    a->name = gen_strdup(attrName ? attrName : "");
    return a;
}

// The entry keeps its name and its place in the array, and later entries of the same name stay
// untouched. The old value is gone on return, so a caller whose input may point into it has to
// copy that input first. An empty name is never found and therefore gets a new entry each time.
ConfigAttribute* ConfigNode::resetAttribute(const char* attrName, uint8_t kind, bool* existed) {
    ConfigAttribute* a = findAttribute(attrName);
    *existed = a != nullptr;
    if (!a) return appendAttribute(attrName, kind);
    releaseValue(a);
    a->kind = kind;
    return a;
}

// The kind decides what has to be freed, so this must run before the kind is changed. The name and
// kind stay; the entry is left with an empty value, ready to be refilled or dropped.
void ConfigNode::releaseValue(ConfigAttribute* a) {
    if (a->kind == CFG_KIND_STR) {
        if (a->value.text) gen_free_hook(a->value.text);
    } else if (a->kind == CFG_KIND_STR_LIST || a->kind == CFG_KIND_INT32_LIST) {
        for (ConfigListElement* e = a->value.list; e;) {
            // The link has to be read before the element holding it is deleted.
            ConfigListElement* next = e->next;
            if (e->text) gen_free_hook(e->text);
            delete e;
            e = next;
        }
    }
    // Clearing the whole union lets the entry take another kind next. If listTail kept its old
    // value, the next appendElement would write through a deleted element.
    memset(&a->value, 0, sizeof a->value);
    a->listTail = nullptr;
}

// The kind must already be a list kind, since it picks the field to fill. listTail is NULL exactly
// while the list is empty, which lets an element be linked at the end without walking the list. A
// NULL text becomes an element with a NULL text, distinct from "".
void ConfigNode::appendElement(ConfigAttribute* a, const char* text, int32_t number) {
    ConfigListElement* e = new ConfigListElement;
    if (a->kind == CFG_KIND_STR_LIST) {
        e->text = text ? gen_strdup(text) : nullptr;
    } else {
        e->number = number;
    }
    if (a->listTail) {
        a->listTail->next = e;
    } else {
        a->value.list = e;
    }
    a->listTail = e;
}

// The case-sensitive search runs from the front, which is why the first of several equal names
// wins. An entry added with an empty name is not found here, so it can be reached only by
// iteration.
ConfigAttribute* ConfigNode::findAttribute(const char* attrName) const {
    if (!attrName || !*attrName) return nullptr;
    for (uint32_t i = 0; i < attrCount; ++i) {
        if (strcmp(attributes[i].name, attrName) == 0) return &attributes[i];
    }
    return nullptr;
}

bool ConfigNode::hasAttribute(const char* attrName) const { return findAttribute(attrName) != nullptr; }

// A present entry of the wrong kind gets the same flag and warning as an absent one, even when a
// later entry of that name would match.
ConfigAttribute* ConfigNode::requireAttribute(const char* attrName, int kind) {
    ConfigAttribute* a = findAttribute(attrName);
    if (a && kind_matches(a->kind, kind)) return a;
    flags |= kMissingRequired;
    // path returns a new string. The GenOwned temporary lives until the end of this statement, so
    // the text is still there while the warning is written.
    gen_warning("\"%s\": is missing required %s attribute \"%s\"", GenOwned(path(true)).get(), kindName(kind),
                attrName ? attrName : "");
    return nullptr;
}

// Applies the same lookup and kind rule as requireAttribute but sets no flag, which is what allows
// the const getters to use it.
ConfigAttribute* ConfigNode::optional(const char* attrName, int kind) const {
    ConfigAttribute* a = findAttribute(attrName);
    return a && kind_matches(a->kind, kind) ? a : nullptr;
}

// Strings.

const char* ConfigNode::getString(const char* attrName, const char* def) {
    ConfigAttribute* a = requireAttribute(attrName, CFG_KIND_STR);
    // The default covers only a missing or mismatched attribute. A str attribute whose text is
    // NULL yields NULL even when def is not NULL.
    return a ? a->value.text : def;
}

const char* ConfigNode::getStringOpt(const char* attrName, const char* def) const {
    ConfigAttribute* a = optional(attrName, CFG_KIND_STR);
    return a ? a->value.text : def;
}

// The default passes through the quoting too, so the caller gets a string of its own whichever
// text was used.
char* ConfigNode::getStringQuoted(const char* attrName, const char* def) {
    return gen_quote_string(getString(attrName, def));
}

char* ConfigNode::getStringEscaped(const char* attrName, const char* def) {
    return gen_escape_string(getString(attrName, def));
}

void ConfigNode::warnUnbackslashed(const char* attrName, const char* text) {
    if (!text) return;
    bool letter = (text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z');
    // "C:temp" is reported, "C:/temp" is not; a bare "C:" is reported as well, because its third
    // character is the terminator. The tests run left to right, so an empty or one-letter text
    // stops at its terminator before text[2] is read.
    if (letter && text[1] == ':' && text[2] != '/' && text[2] != '\\') {
        gen_warning("filename attribute \"%s\" appears to not have been backslashed \"%s\"", attrName ? attrName : "",
                    text);
    }
}

const char* ConfigNode::getFilename(const char* attrName, const char* def) {
    const char* text = getString(attrName, def);
    // The check sees whatever getString returned, so a default that looks like a bad drive path is
    // reported too.
    warnUnbackslashed(attrName, text);
    return text;
}

const char* ConfigNode::getFilenameOpt(const char* attrName, const char* def) const {
    const char* text = getStringOpt(attrName, def);
    warnUnbackslashed(attrName, text);
    return text;
}

const char* ConfigNode::addString(const char* attrName, const char* text) {
    ConfigAttribute* a = appendAttribute(attrName, CFG_KIND_STR);
    a->value.text = text ? gen_strdup(text) : nullptr;
    return a->value.text;
}

bool ConfigNode::setString(const char* attrName, const char* text) {
    char* copy = text ? gen_strdup(text) : nullptr;  // text may be the old value
    bool existed = false;
    resetAttribute(attrName, CFG_KIND_STR, &existed)->value.text = copy;
    return existed;
}

// Returns whether the name existed, not whether text was joined: an attribute of another kind
// loses its value and becomes a str holding just the new text.
bool ConfigNode::appendString(const char* attrName, const char* text) {
    ConfigAttribute* a = findAttribute(attrName);
    if (!a) {
        addString(attrName, text);
        return false;
    }
    if (a->kind == CFG_KIND_STR) {
        // The joined string replaces the pointer in the entry, so a text obtained earlier from a
        // getter must not be used afterwards. A NULL text adds nothing.
        a->value.text = gen_strcat2_free(a->value.text, text ? text : "");
    } else {
        setString(attrName, text);
    }
    return true;
}

// 32-bit integers.

int32_t ConfigNode::getInt(const char* attrName, int32_t def) {
    ConfigAttribute* a = requireAttribute(attrName, CFG_KIND_INT32);
    return a ? a->value.int32 : def;
}

int32_t ConfigNode::getIntOpt(const char* attrName, int32_t def) const {
    ConfigAttribute* a = optional(attrName, CFG_KIND_INT32);
    return a ? a->value.int32 : def;
}

int32_t ConfigNode::getIntLoose(const char* attrName, int32_t def) {
    int32_t v = getIntLooseOpt(attrName, def);
    ConfigAttribute* a = findAttribute(attrName);
    // The value is already settled; this only decides about the warning. requireAttribute is
    // reached when the entry is absent or neither int32 nor str, so asking it for a str is bound
    // to fail and report. A string that does not parse, such as "12k", gives the default without a
    // warning.
    if (!a || (a->kind != CFG_KIND_INT32 && a->kind != CFG_KIND_STR)) requireAttribute(attrName, CFG_KIND_STR);
    return v;
}

int32_t ConfigNode::getIntLooseOpt(const char* attrName, int32_t def) const {
    ConfigAttribute* a = findAttribute(attrName);
    if (!a) return def;
    // An int64 entry is not narrowed: it matches neither test and yields the default.
    if (a->kind == CFG_KIND_INT32) return a->value.int32;
    int32_t v = def;
    if (a->kind == CFG_KIND_STR && loose_int(a->value.text, &v)) return v;
    return def;
}

int32_t ConfigNode::addInt(const char* attrName, int32_t value) {
    appendAttribute(attrName, CFG_KIND_INT32)->value.int32 = value;
    return value;
}

bool ConfigNode::setInt(const char* attrName, int32_t value) {
    bool existed = false;
    resetAttribute(attrName, CFG_KIND_INT32, &existed)->value.int32 = value;
    return existed;
}

// 64-bit integers.

int64_t ConfigNode::getInt64(const char* attrName, int64_t def, bool zeroExtend) {
    ConfigAttribute* a = requireAttribute(attrName, CFG_KIND_INT64);
    if (!a) return def;
    // An int32 entry is accepted for this request, so the kind has to pick the union member before
    // the value is read.
    return a->kind == CFG_KIND_INT64 ? a->value.int64 : extend(a->value.int32, zeroExtend);
}

int64_t ConfigNode::getInt64Opt(const char* attrName, int64_t def, bool zeroExtend) const {
    ConfigAttribute* a = optional(attrName, CFG_KIND_INT64);
    if (!a) return def;
    return a->kind == CFG_KIND_INT64 ? a->value.int64 : extend(a->value.int32, zeroExtend);
}

int64_t ConfigNode::getInt64Loose(const char* attrName, int64_t def, bool zeroExtend) {
    int64_t v = getInt64LooseOpt(attrName, def, zeroExtend);
    ConfigAttribute* a = findAttribute(attrName);
    // As in getIntLoose, an entry of a usable kind stays silent even if its string is no number;
    // only lists and absent names are reported.
    if (!a || (!kind_matches(a->kind, CFG_KIND_INT64) && a->kind != CFG_KIND_STR)) {
        requireAttribute(attrName, CFG_KIND_STR);
    }
    return v;
}

int64_t ConfigNode::getInt64LooseOpt(const char* attrName, int64_t def, bool zeroExtend) const {
    ConfigAttribute* a = findAttribute(attrName);
    if (!a) return def;
    if (a->kind == CFG_KIND_INT64) return a->value.int64;
    // zeroExtend matters for this case alone; a number parsed from a string is already 64 bits
    // wide.
    if (a->kind == CFG_KIND_INT32) return extend(a->value.int32, zeroExtend);
    int64_t v = def;
    if (a->kind == CFG_KIND_STR && loose_int64(a->value.text, &v)) return v;
    return def;
}

int64_t ConfigNode::addInt64(const char* attrName, int64_t value) {
    appendAttribute(attrName, CFG_KIND_INT64)->value.int64 = value;
    return value;
}

bool ConfigNode::setInt64(const char* attrName, int64_t value) {
    bool existed = false;
    resetAttribute(attrName, CFG_KIND_INT64, &existed)->value.int64 = value;
    return existed;
}

// Truth.

bool ConfigNode::getBool(const char* attrName, bool def) {
    // Only int32 counts as a truth value: an int64 of 1 or a string "1" gives the default, with
    // the warning.
    ConfigAttribute* a = requireAttribute(attrName, CFG_KIND_INT32);
    return a ? a->value.int32 != 0 : def;
}

bool ConfigNode::getBoolOpt(const char* attrName, bool def) const {
    ConfigAttribute* a = optional(attrName, CFG_KIND_INT32);
    return a ? a->value.int32 != 0 : def;
}

bool ConfigNode::attributeBool(const ConfigAttribute* a) { return a && a->kind == CFG_KIND_INT32 && a->value.int32 != 0; }

// Lists.

ConfigListElement* ConfigNode::getStringList(const char* attrName) {
    // NULL can mean a missing attribute or an empty list, which setStringListCopy can leave
    // behind. The elements belong to the attribute, so setting or removing it ends their life.
    ConfigAttribute* a = requireAttribute(attrName, CFG_KIND_STR_LIST);
    return a ? a->value.list : nullptr;
}

ConfigListElement* ConfigNode::getStringListOpt(const char* attrName) const {
    ConfigAttribute* a = optional(attrName, CFG_KIND_STR_LIST);
    return a ? a->value.list : nullptr;
}

ConfigListElement* ConfigNode::getIntList(const char* attrName) {
    ConfigAttribute* a = requireAttribute(attrName, CFG_KIND_INT32_LIST);
    return a ? a->value.list : nullptr;
}

ConfigListElement* ConfigNode::getIntListOpt(const char* attrName) const {
    ConfigAttribute* a = optional(attrName, CFG_KIND_INT32_LIST);
    return a ? a->value.list : nullptr;
}

ConfigListElement* ConfigNode::attributeIntList(const ConfigAttribute* a) {
    return a && a->kind == CFG_KIND_INT32_LIST ? a->value.list : nullptr;
}

const char* ConfigNode::addStringList(const char* attrName, const char* text) {
    ConfigAttribute* a = appendAttribute(attrName, CFG_KIND_STR_LIST);
    appendElement(a, text, 0);
    // The new attribute has exactly one element, so the head is the one just added; its text is
    // NULL if NULL was passed.
    return a->value.list->text;
}

int32_t ConfigNode::addIntList(const char* attrName, int32_t value) {
    appendElement(appendAttribute(attrName, CFG_KIND_INT32_LIST), nullptr, value);
    return value;
}

bool ConfigNode::setStringList(const char* attrName, const char* text) {
    GenOwned copy(text ? gen_strdup(text) : nullptr);  // text may lie in the old value
    bool existed = false;
    // appendElement makes its own copy for the list, and the temporary one is released on return.
    appendElement(resetAttribute(attrName, CFG_KIND_STR_LIST, &existed), copy.get(), 0);
    return existed;
}

bool ConfigNode::setIntList(const char* attrName, int32_t value) {
    bool existed = false;
    appendElement(resetAttribute(attrName, CFG_KIND_INT32_LIST, &existed), nullptr, value);
    return existed;
}

bool ConfigNode::appendStringList(const char* attrName, const char* text) {
    ConfigAttribute* a = findAttribute(attrName);
    if (a && a->kind == CFG_KIND_STR_LIST) {
        appendElement(a, text, 0);
        return true;
    }
    // Reached for an absent name or another kind. A str "a" followed by an append of "b" ends as a
    // list holding only "b", and the result is still true because the name existed.
    return setStringList(attrName, text);
}

bool ConfigNode::appendIntList(const char* attrName, int32_t value) {
    ConfigAttribute* a = findAttribute(attrName);
    if (a && a->kind == CFG_KIND_INT32_LIST) {
        appendElement(a, nullptr, value);
        return true;
    }
    return setIntList(attrName, value);
}

bool ConfigNode::setStringListCopy(const char* attrName, const ConfigListElement* first) {
    // An empty source creates no attribute, but it does turn an existing one into an empty list.
    if (!first && !findAttribute(attrName)) return false;
    // The source list may be this attribute's own value.
    std::vector<std::string> texts;
    // A std::string cannot express NULL, so this parallel vector records which elements had a text
    // and keeps NULL apart from "" in the copy.
    std::vector<bool> present;
    for (const ConfigListElement* e = first; e; e = e->next) {
        texts.emplace_back(e->text ? e->text : "");
        present.push_back(e->text != nullptr);
    }
    bool existed = false;
    ConfigAttribute* a = resetAttribute(attrName, CFG_KIND_STR_LIST, &existed);
    for (size_t i = 0; i < texts.size(); ++i) appendElement(a, present[i] ? texts[i].c_str() : nullptr, 0);
    return existed;
}

bool ConfigNode::setIntListCopy(const char* attrName, const ConfigListElement* first) {
    if (!first && !findAttribute(attrName)) return false;
    std::vector<int32_t> numbers;
    // The numbers are gathered before the reset, because the source may be the very list that
    // resetAttribute releases.
    for (const ConfigListElement* e = first; e; e = e->next) numbers.push_back(e->number);
    bool existed = false;
    ConfigAttribute* a = resetAttribute(attrName, CFG_KIND_INT32_LIST, &existed);
    for (int32_t n : numbers) appendElement(a, nullptr, n);
    return existed;
}

// Later entries move down one place, so a pointer to the removed entry now shows its successor, if
// there was one. A second entry of the same name becomes the one that lookups find.
bool ConfigNode::removeAttribute(const char* attrName) {
    ConfigAttribute* a = findAttribute(attrName);
    if (!a) return false;
    releaseValue(a);
    gen_free_hook(a->name);
    uint32_t index = static_cast<uint32_t>(a - attributes);
    // With 4 entries and index 1, 4 - 1 - 1 = 2 entries move down; for the last entry the size is
    // 0. The name and value must be freed before this, since the move overwrites their pointers.
    memmove(a, a + 1, (attrCount - index - 1) * sizeof(ConfigAttribute));
    if (--attrCount == 0) {
        gen_free_and_clear(&attributes);
    }
    return true;
}

void ConfigNode::copyAttributes(const ConfigNode* source, bool overwrite) {
    // Copying a node onto itself could not end if it held an entry with an empty name: the set
    // call would append another one each time, moving the array being read and raising the loop's
    // bound.
    if (!source || source == this) return;
    for (uint32_t i = 0; i < source->attrCount; ++i) {
        const ConfigAttribute* a = &source->attributes[i];
        // The check runs against the growing target, so when the source holds a name twice and
        // overwrite is off, the first entry goes in and the second is skipped.
        if (!overwrite && hasAttribute(a->name)) continue;
        switch (a->kind) {
        case CFG_KIND_STR: setString(a->name, a->value.text); break;
        case CFG_KIND_INT32: setInt(a->name, a->value.int32); break;
        case CFG_KIND_INT64: setInt64(a->name, a->value.int64); break;
        // The set calls duplicate texts and elements, so the two nodes share no memory. An empty
        // list adds nothing to a target that lacks the name.
        case CFG_KIND_STR_LIST: setStringListCopy(a->name, a->value.list); break;
        case CFG_KIND_INT32_LIST: setIntListCopy(a->name, a->value.list); break;
        default: break;
        }
    }
}

// Child shortcuts.

const char* ConfigNode::getChildString(const char* child, const char* attrName, const char* def) {
    ConfigNode* c = findChild(child);
    // The lookup runs on the child, so a missing attribute sets kMissingRequired there, and the
    // warning carries the child's path.
    return c ? c->getString(attrName, def) : def;
}

const char* ConfigNode::getChildStringOpt(const char* child, const char* attrName, const char* def) const {
    ConfigNode* c = findChild(child);
    return c ? c->getStringOpt(attrName, def) : def;
}

int32_t ConfigNode::getChildInt(const char* child, const char* attrName, int32_t def) {
    ConfigNode* c = findChild(child);
    return c ? c->getInt(attrName, def) : def;
}

int32_t ConfigNode::getChildIntOpt(const char* child, const char* attrName, int32_t def) const {
    ConfigNode* c = findChild(child);
    return c ? c->getIntOpt(attrName, def) : def;
}

int64_t ConfigNode::getChildInt64(const char* child, const char* attrName, int64_t def) {
    ConfigNode* c = findChild(child);
    return c ? c->getInt64(attrName, def, false) : def;
}

int64_t ConfigNode::getChildInt64Opt(const char* child, const char* attrName, int64_t def) const {
    ConfigNode* c = findChild(child);
    return c ? c->getInt64Opt(attrName, def, false) : def;
}

bool ConfigNode::getChildBoolOpt(const char* child, const char* attrName, bool def) const {
    ConfigNode* c = findChild(child);
    return c ? c->getBoolOpt(attrName, def) : def;
}

const char* ConfigNode::getGrandchildString(const char* child, const char* grandchild, const char* attrName,
                                            const char* def) {
    ConfigNode* c = findChildPath(child, grandchild);
    return c ? c->getString(attrName, def) : def;
}

int32_t ConfigNode::getGrandchildInt(const char* child, const char* grandchild, const char* attrName, int32_t def) {
    ConfigNode* c = findChildPath(child, grandchild);
    return c ? c->getInt(attrName, def) : def;
}

int64_t ConfigNode::getGrandchildInt64(const char* child, const char* grandchild, const char* attrName,
                                       int64_t def) {
    ConfigNode* c = findChildPath(child, grandchild);
    return c ? c->getInt64(attrName, def, false) : def;
}

// Iteration.

ConfigAttribute* ConfigNode::firstAttribute() const { return attrCount ? attributes : nullptr; }

ConfigAttribute* ConfigNode::nextAttribute(const ConfigAttribute* a) const {
    // With 3 entries, index 1 leads to index 2, and from index 2 the sum reaches attributes + 3
    // and ends the walk. Appending or removing during a walk can move the entries under the
    // pointer.
    if (!a || a < attributes || a + 1 >= attributes + attrCount) return nullptr;
    return const_cast<ConfigAttribute*>(a + 1);
}

int ConfigNode::attributeKind(const ConfigAttribute* a) { return a ? a->kind : -1; }

const char* ConfigNode::attributeName(const ConfigAttribute* a) { return a ? a->name : nullptr; }

const char* ConfigNode::attributeString(const ConfigAttribute* a) {
    return a && a->kind == CFG_KIND_STR ? a->value.text : nullptr;
}

int32_t ConfigNode::attributeInt(const ConfigAttribute* a) { return a && a->kind == CFG_KIND_INT32 ? a->value.int32 : -1; }

// A stored -1 looks the same as a mismatch, so callers that care must check attributeKind first.
int64_t ConfigNode::attributeInt64(const ConfigAttribute* a) {
    if (a && a->kind == CFG_KIND_INT64) return a->value.int64;
    if (a && a->kind == CFG_KIND_INT32) return a->value.int32;
    return -1;
}

// The array is new in both modes. Without copy its texts still belong to the tree, so only the
// array itself is the caller's to release.
char** ConfigNode::attributeStringArray(bool copy, int* count, const ConfigAttribute* a) {
    int n = 0;
    if (a && a->kind == CFG_KIND_STR) {
        n = 1;
    } else if (a && a->kind == CFG_KIND_STR_LIST) {
        for (const ConfigListElement* e = a->value.list; e; e = e->next) ++n;
    }
    // Set before the early return, so the caller also gets the 0.
    if (count) *count = n;
    if (n == 0) return nullptr;
    // The extra zeroed slot is the terminator. Elements with a NULL text also leave NULL slots, so
    // for such lists the count is needed to see the entries behind them.
    char** array = static_cast<char**>(gen_calloc_hook(static_cast<uint64_t>(n) + 1, sizeof(char*)));
    auto put = [copy](const char* t) { return copy && t ? gen_strdup(t) : const_cast<char*>(t); };
    if (a->kind == CFG_KIND_STR) {
        array[0] = put(a->value.text);
    } else {
        int i = 0;
        for (const ConfigListElement* e = a->value.list; e; e = e->next) array[i++] = put(e->text);
    }
    return array;
}
