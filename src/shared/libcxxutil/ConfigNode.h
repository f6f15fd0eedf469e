// The tree of a configuration file: named nodes holding typed attributes
// (a string, a 32-bit or 64-bit integer, a list of strings or a list of
// 32-bit integers).
//
// Nodes and attributes belong to their parent; removing or replacing one
// releases it. Attribute names need not be unique: the add operations
// append another entry, and every lookup finds the first entry of a name.
// Getters never fail: they return the default (the required forms with a
// warning). Texts a getter returns belong to the tree unless the entry
// says "new". A tree belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

enum ConfigAttributeKind : uint8_t {
    CFG_KIND_STR = 0,
    CFG_KIND_INT32 = 1,
    CFG_KIND_STR_LIST = 2,
    CFG_KIND_INT32_LIST = 3,
    CFG_KIND_INT64 = 4,
};

struct ConfigListElement {
    ConfigListElement* next = nullptr;
    char* text = nullptr;  // owned, in a string list
    int32_t number = 0;    // in an integer list

    ConfigListElement* nextElement() const { return next; }
    const char* elementText() const { return text; }
};

struct ConfigAttribute {
    uint8_t kind;
    char* name;  // owned
    union {
        char* text;  // owned, may be NULL
        int32_t int32;
        int64_t int64;
        ConfigListElement* list;
    } value;
    ConfigListElement* listTail;
};

class ConfigNode {
public:
    // Flag bits.
    static constexpr uint8_t kFileRoot = 0x80;        // the root of a ConfigFile
    static constexpr uint8_t kOpenBlock = 0x40;       // a "{" block being parsed
    static constexpr uint8_t kMissingRequired = 0x20;  // a required attribute was missing
    static constexpr uint8_t kHidden = 0x04;

    explicit ConfigNode(const char* name);
    virtual ~ConfigNode();
    ConfigNode(const ConfigNode&) = delete;
    ConfigNode& operator=(const ConfigNode&) = delete;

    // "str", "int32", "str_list", "int32_list", "int64", else "".
    static const char* kindName(int kind);

    // Children.
    ConfigNode* findChild(const char* name) const;
    ConfigNode* addChild(const char* name);
    ConfigNode* getOrAddChild(const char* name);
    ConfigNode* replaceChild(const char* name);
    // NULL after deleting (destroy set and the child found); else the
    // child, unlinked.
    ConfigNode* removeChild(ConfigNode* child, bool destroy);
    ConfigNode* removeChild(const char* name, bool destroy);
    ConfigNode* findChildPath(const char* a, const char* b) const;
    ConfigNode* findChildPath(const char* a, const char* b, const char* c) const;
    int childCount(bool skipHidden) const;
    ConfigNode* firstChild(bool skipHidden) const;
    ConfigNode* nextSibling(bool skipHidden) const;
    ConfigNode* clone() const;
    ConfigNode* copyChild(const ConfigNode* source, bool recursive, const char* name);
    void copyAttributes(const ConfigNode* source, bool overwrite);
    void sortChildren(const char* key1, const char* key2, bool noCase, bool fallback);
    void sortChildrenByName();
    void moveChildrenToFront(const char* name);
    // The dotted names from the top down; with withFile and a file tree
    // that read exactly one file, "path:" in front. New.
    char* path(bool withFile) const;

    // Lookup.
    ConfigAttribute* findAttribute(const char* name) const;
    bool hasAttribute(const char* name) const;
    // The first attribute of the name when its kind matches (an int32
    // also where int64 is asked); else a warning, flag kMissingRequired,
    // NULL.
    ConfigAttribute* requireAttribute(const char* name, int kind);

    // Strings.
    const char* getString(const char* name, const char* def);
    const char* getStringOpt(const char* name, const char* def) const;
    char* getStringQuoted(const char* name, const char* def);   // new
    char* getStringEscaped(const char* name, const char* def);  // new
    const char* getFilename(const char* name, const char* def);
    const char* getFilenameOpt(const char* name, const char* def) const;
    const char* addString(const char* name, const char* text);
    bool setString(const char* name, const char* text);
    bool appendString(const char* name, const char* text);

    // 32-bit integers; the Loose forms also read a string attribute that
    // holds a whole number.
    int32_t getInt(const char* name, int32_t def);
    int32_t getIntOpt(const char* name, int32_t def) const;
    int32_t getIntLoose(const char* name, int32_t def);
    int32_t getIntLooseOpt(const char* name, int32_t def) const;
    int32_t addInt(const char* name, int32_t value);
    bool setInt(const char* name, int32_t value);

    // 64-bit integers; an int32 value is zero-extended with zeroExtend
    // set, else sign-extended.
    int64_t getInt64(const char* name, int64_t def, bool zeroExtend);
    int64_t getInt64Opt(const char* name, int64_t def, bool zeroExtend) const;
    int64_t getInt64Loose(const char* name, int64_t def, bool zeroExtend);
    int64_t getInt64LooseOpt(const char* name, int64_t def, bool zeroExtend) const;
    int64_t addInt64(const char* name, int64_t value);
    bool setInt64(const char* name, int64_t value);

    // Truth: an int32 that is not 0.
    bool getBool(const char* name, bool def);
    bool getBoolOpt(const char* name, bool def) const;
    static bool attributeBool(const ConfigAttribute* attribute);

    // String lists (the first element, or NULL).
    ConfigListElement* getStringList(const char* name);
    ConfigListElement* getStringListOpt(const char* name) const;
    const char* addStringList(const char* name, const char* text);
    bool setStringList(const char* name, const char* text);
    bool setStringListCopy(const char* name, const ConfigListElement* first);
    bool appendStringList(const char* name, const char* text);

    // Integer lists.
    ConfigListElement* getIntList(const char* name);
    ConfigListElement* getIntListOpt(const char* name) const;
    int32_t addIntList(const char* name, int32_t value);
    bool setIntList(const char* name, int32_t value);
    bool setIntListCopy(const char* name, const ConfigListElement* first);
    bool appendIntList(const char* name, int32_t value);
    static ConfigListElement* attributeIntList(const ConfigAttribute* attribute);

    // Releases the first attribute of the name; false when there is none.
    bool removeAttribute(const char* name);

    // Shortcuts through children: the default, without a warning, when a
    // child is missing. The int64 forms sign-extend.
    const char* getChildString(const char* child, const char* name, const char* def);
    const char* getChildStringOpt(const char* child, const char* name, const char* def) const;
    int32_t getChildInt(const char* child, const char* name, int32_t def);
    int32_t getChildIntOpt(const char* child, const char* name, int32_t def) const;
    int64_t getChildInt64(const char* child, const char* name, int64_t def);
    int64_t getChildInt64Opt(const char* child, const char* name, int64_t def) const;
    bool getChildBoolOpt(const char* child, const char* name, bool def) const;
    const char* getGrandchildString(const char* child, const char* grandchild, const char* name, const char* def);
    int32_t getGrandchildInt(const char* child, const char* grandchild, const char* name, int32_t def);
    int64_t getGrandchildInt64(const char* child, const char* grandchild, const char* name, int64_t def);

    // Iteration over attributes in order.
    uint32_t attributeCount() const { return attrCount; }
    ConfigAttribute* firstAttribute() const;
    ConfigAttribute* nextAttribute(const ConfigAttribute* attribute) const;
    static int attributeKind(const ConfigAttribute* attribute);
    static const char* attributeName(const ConfigAttribute* attribute);
    static const char* attributeString(const ConfigAttribute* attribute);  // NULL unless str
    static int32_t attributeInt(const ConfigAttribute* attribute);          // -1 unless int32
    static int64_t attributeInt64(const ConfigAttribute* attribute);        // int64, int32 sign-extended, else -1
    // A new NULL-terminated array of the texts of a str attribute or a
    // non-empty string list (copied when copy is set); else NULL, count 0.
    static char** attributeStringArray(bool copy, int* count, const ConfigAttribute* attribute);

    // Warns when a file name looks like a drive path whose backslash was
    // taken as an escape.
    static void warnUnbackslashed(const char* name, const char* text);

    char* name;  // owned, "" when made without one
    ConfigNode* parent = nullptr;
    ConfigNode* siblingNext = nullptr;
    ConfigNode* childHead = nullptr;
    ConfigNode* lastChild = nullptr;
    uint8_t flags = 0;
    uint32_t attrCount = 0;
    ConfigAttribute* attributes = nullptr;  // attrCount entries; NULL when none
    // The most recently added child of each non-empty name.
    std::unordered_map<std::string, ConfigNode*> childIndex;

private:
    ConfigAttribute* appendAttribute(const char* name, uint8_t kind);
    // The first attribute of the name, its old value released and given
    // the kind; a new one when there is none (*existed false).
    ConfigAttribute* resetAttribute(const char* name, uint8_t kind, bool* existed);
    static void releaseValue(ConfigAttribute* attribute);
    static void appendElement(ConfigAttribute* attribute, const char* text, int32_t number);
    ConfigAttribute* optional(const char* name, int kind) const;
    void linkChild(ConfigNode* child);
};
