// The tree operations of configuration nodes; the attribute operations
// are in ConfigNodeAttributes.cpp.
#include "shared/libcxxutil/ConfigNode.h"

#include <cstring>
#include <vector>

#include "shared/gen_memory.h"
#include "shared/gen_sort.h"
#include "shared/gen_string.h"
#include "shared/libcxxutil/ConfigFile.h"

namespace {

// The keys are borrowed from the nodes and their attributes, so these must not change while
// entries are in use. noCase is repeated in each entry because the comparison ignores its context
// argument.
struct SortEntry {
    ConfigNode* node;
    const char* keys[3];
    bool noCase;
};

// Handles ASCII letters only, so the order does not depend on the locale.
int ascii_lower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// A missing key sorts after any text; two missing keys are equal.
int cfg_compare_keys(const char* a, const char* b, bool noCase) {
    if (!a || !b) return a ? -1 : b ? 1 : 0;
    if (!noCase) return strcmp(a, b);
    for (;; ++a, ++b) {
        int ca = ascii_lower(static_cast<unsigned char>(*a));
        int cb = ascii_lower(static_cast<unsigned char>(*b));
        // Equal characters continue the loop; when both are the terminator, the difference
        // returned is 0.
        if (ca != cb || !ca) return ca - cb;
    }
}

int compare_entries(void*, const void* a, const void* b) {
    const SortEntry* x = static_cast<const SortEntry*>(a);
    const SortEntry* y = static_cast<const SortEntry*>(b);
    // A later key counts only when all earlier ones are equal.
    for (int i = 0; i < 3; ++i) {
        int c = cfg_compare_keys(x->keys[i], y->keys[i], x->noCase);
        if (c) return c;
    }
    return 0;
}

}  // namespace

ConfigNode::ConfigNode(const char* name) : name(gen_strdup(name ? name : "")) {}

// Deletes the whole subtree by recursion, but does not unlink this node from its parent. A node
// still in a tree must therefore go through removeChild, or the parent keeps a dangling pointer.
ConfigNode::~ConfigNode() {
    for (uint32_t i = 0; i < attrCount; ++i) {
        releaseValue(&attributes[i]);
        gen_free_hook(attributes[i].name);
    }
    if (attributes) gen_free_hook(attributes);
    for (ConfigNode* c = childHead; c;) {
        // The link has to be read before the child that holds it is deleted.
        ConfigNode* next = c->siblingNext;
        delete c;
        c = next;
    }
    gen_free_hook(name);
}

const char* ConfigNode::kindName(int kind) {
    static const char* const names[] = {"str", "int32", "str_list", "int32_list", "int64"};
    return kind >= 0 && kind < 5 ? names[kind] : "";
}

ConfigNode* ConfigNode::findChild(const char* childName) const {
    // Unnamed children are not in the index, so an empty name finds nothing and getOrAddChild
    // makes a new child for it each time.
    if (!childName || !*childName) return nullptr;
    auto it = childIndex.find(childName);
    return it == childIndex.end() ? nullptr : it->second;
}

// Appends at the end and takes ownership, as the destructor deletes linked children. The child
// must not be in another list, since its sibling link is overwritten.
void ConfigNode::linkChild(ConfigNode* child) {
    child->parent = this;
    child->siblingNext = nullptr;
    if (lastChild) {
        lastChild->siblingNext = child;
    } else {
        childHead = child;
    }
    lastChild = child;
    // With duplicate names the index points to the child linked last; the earlier ones remain
    // reachable through the sibling list.
    if (*child->name) childIndex[child->name] = child;
}

ConfigNode* ConfigNode::addChild(const char* childName) {
    ConfigNode* child = new ConfigNode(childName);
    linkChild(child);
    return child;
}

ConfigNode* ConfigNode::getOrAddChild(const char* childName) {
    ConfigNode* child = findChild(childName);
    return child ? child : addChild(childName);
}

// Removes only the child the index knows under this name. The new one goes to the end of the list,
// not to the old position.
ConfigNode* ConfigNode::replaceChild(const char* childName) {
    removeChild(childName, true);
    return addChild(childName);
}

// Returns NULL after destroying the child; otherwise returns it, and once unlinked it belongs to
// the caller. A child that is not in this list is neither changed nor deleted.
ConfigNode* ConfigNode::removeChild(ConfigNode* child, bool destroy) {
    if (!child) return nullptr;
    ConfigNode* prev = nullptr;
    ConfigNode* c = childHead;
    while (c && c != child) {
        prev = c;
        c = c->siblingNext;
    }
    if (c) {
        (prev ? prev->siblingNext : childHead) = c->siblingNext;
        if (lastChild == c) lastChild = prev;
        c->siblingNext = nullptr;
        c->parent = nullptr;
    }
    auto it = childIndex.find(child->name);
    // The entry may belong to another child of the same name, so it is erased only if it points to
    // this one. The lookup uses child->name and so must come before the delete.
    if (it != childIndex.end() && it->second == child) childIndex.erase(it);
    if (destroy && c) {
        delete c;
        return nullptr;
    }
    return child;
}

ConfigNode* ConfigNode::removeChild(const char* childName, bool destroy) {
    ConfigNode* child = findChild(childName);
    return child ? removeChild(child, destroy) : nullptr;
}

ConfigNode* ConfigNode::findChildPath(const char* a, const char* b) const {
    ConfigNode* n = findChild(a);
    return n ? n->findChild(b) : nullptr;
}

ConfigNode* ConfigNode::findChildPath(const char* a, const char* b, const char* c) const {
    ConfigNode* n = findChildPath(a, b);
    return n ? n->findChild(c) : nullptr;
}

int ConfigNode::childCount(bool skipHidden) const {
    int n = 0;
    for (ConfigNode* c = firstChild(skipHidden); c; c = c->nextSibling(skipHidden)) ++n;
    return n;
}

ConfigNode* ConfigNode::firstChild(bool skipHidden) const {
    ConfigNode* c = childHead;
    while (c && skipHidden && (c->flags & kHidden)) c = c->siblingNext;
    return c;
}

ConfigNode* ConfigNode::nextSibling(bool skipHidden) const {
    ConfigNode* c = siblingNext;
    while (c && skipHidden && (c->flags & kHidden)) c = c->siblingNext;
    return c;
}

// The copy is a plain ConfigNode without a parent, owned by the caller. Flags and attributes are
// copied at each level and the order of the children is kept.
ConfigNode* ConfigNode::clone() const {
    ConfigNode* copy = new ConfigNode(name);
    copy->flags = flags;
    copy->copyAttributes(this, true);
    for (ConfigNode* c = childHead; c; c = c->siblingNext) copy->linkChild(c->clone());
    return copy;
}

// Always adds a new child, even if one of that name exists. Unlike clone it leaves the flags at
// their defaults, and childName renames only the top of the copy.
ConfigNode* ConfigNode::copyChild(const ConfigNode* source, bool recursive, const char* childName) {
    if (!source) return nullptr;
    ConfigNode* child = addChild(childName ? childName : source->name);
    child->copyAttributes(source, true);
    if (recursive) {
        for (ConfigNode* c = source->childHead; c; c = c->siblingNext) child->copyChild(c, true, nullptr);
    }
    return child;
}

// Only the sibling links change; the index maps names to nodes and stays valid. The node name is
// the last key, so it breaks ties between equal attribute values.
void ConfigNode::sortChildren(const char* key1, const char* key2, bool noCase, bool fallback) {
    if (!childHead || childHead == lastChild) return;
    std::vector<SortEntry> entries;
    for (ConfigNode* c = childHead; c; c = c->siblingNext) {
        SortEntry e{c, {nullptr, nullptr, nullptr}, noCase};
        if (key1 && key2) {
            e.keys[0] = c->getStringOpt(key1, nullptr);
            e.keys[1] = c->getStringOpt(key2, nullptr);
            e.keys[2] = c->name;
            // With fallback, a child lacking key1 but having key2 = "x" gets the keys "x", "x" and
            // its name, and so sorts among the key1 values instead of after them.
            if (fallback && !e.keys[0]) e.keys[0] = e.keys[1];
        } else if (key1) {
            e.keys[0] = c->getStringOpt(key1, nullptr);
            e.keys[1] = c->name;
            if (fallback && !e.keys[0]) e.keys[0] = c->name;
        } else {
            e.keys[0] = c->name;
        }
        entries.push_back(e);
    }
    gen_qsort(nullptr, entries.data(), entries.size(), sizeof(SortEntry), compare_entries, nullptr);
    childHead = lastChild = nullptr;
    for (SortEntry& e : entries) {
        e.node->siblingNext = nullptr;
        if (lastChild) {
            lastChild->siblingNext = e.node;
        } else {
            childHead = e.node;
        }
        lastChild = e.node;
    }
}

void ConfigNode::sortChildrenByName() { sortChildren(nullptr, nullptr, false, false); }

void ConfigNode::moveChildrenToFront(const char* childName) {
    if (!childName) return;
    // The matches are collected first because moving them changes the links being walked. Each
    // goes to the very front in turn, so a, x1, x2 becomes x2, x1, a.
    std::vector<ConfigNode*> moving;
    for (ConfigNode* c = childHead; c; c = c->siblingNext) {
        if (strcmp(c->name, childName) == 0) moving.push_back(c);
    }
    for (ConfigNode* c : moving) {
        if (c == childHead) continue;
        // c is in the list and is not its head, so the search for its predecessor ends before the
        // list does.
        ConfigNode* prev = childHead;
        while (prev->siblingNext != c) prev = prev->siblingNext;
        prev->siblingNext = c->siblingNext;
        if (lastChild == c) lastChild = prev;
        c->siblingNext = childHead;
        childHead = c;
    }
}

// For b below a in a file that read only "x.cfg", the result is "x.cfg:a.b" with withFile and
// "a.b" without. The string is new and belongs to the caller.
char* ConfigNode::path(bool withFile) const {
    std::vector<const ConfigNode*> chain;
    for (const ConfigNode* n = this; n; n = n->parent) chain.push_back(n);
    // The last entry is the topmost node. In a detached subtree it is no ConfigFile, so there is
    // no file prefix and its own name starts the path.
    const ConfigFile* file = dynamic_cast<const ConfigFile*>(chain.back());
    std::string text;
    if (file && withFile && file->filesRead.count == 1) {
        text = file->filesRead.head->value.c_str();
        text += ':';
    }
    bool first = true;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (file && *it == file) continue;
        if (!first) text += '.';
        text += (*it)->name;
        first = false;
    }
    return gen_strdup(text.c_str());
}
