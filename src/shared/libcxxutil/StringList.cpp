/*
 * Keeps shared strings in a doubly linked chain and leaves the pointer work of linking and
 * unlinking to list_core, which gets the list itself. Additions, whether single, joined, split or
 * copied from another list, come down to insertBefore, where a null position means the end.
 * Removals by text go through erase, whose return value carries the loop forward. Sorting moves
 * values between the nodes and leaves the chain in place.
 */
#include "shared/libcxxutil/StringList.h"

#include <cstring>

#include "shared/libcxxutil/list_core.h"

StringList::StringList(const StringList* other) { appendAll(other); }

StringList::StringList(const StringList& other) { appendAll(&other); }

StringList& StringList::operator=(const StringList& other) {
    assign(&other);
    return *this;
}

StringList::~StringList() { clear(); }

StringList* StringList::clone(const StringList* other) { return other ? new StringList(other) : nullptr; }

void StringList::assign(const StringList* other) {
    // Without this test clear would empty the source before it is copied.
    if (other == this) return;
    clear();
    appendAll(other);
}

void StringList::clear() {
    for (Node* n = head; n;) {
        Node* next = n->next;
        delete n;
        n = next;
    }
    head = tail = nullptr;
    count = 0;
}

StringList::Node* StringList::insertBefore(Node* position, const SharedString& s) {
    Node* node = new Node;
    node->value = s;
    return list_core::link_before(*this, position, node);
}

StringList::Node* StringList::insertBefore(Node* position, const char* s) {
    Node* node = new Node;
    node->value.assign(s);
    return list_core::link_before(*this, position, node);
}

StringList::Node* StringList::append(const SharedString& s) { return insertBefore(nullptr, s); }
StringList::Node* StringList::append(const char* s) { return insertBefore(nullptr, s); }
// In an empty list head is null, so the insertion falls into the append case.
StringList::Node* StringList::prepend(const SharedString& s) { return insertBefore(head, s); }
StringList::Node* StringList::prepend(const char* s) { return insertBefore(head, s); }

StringList::Node* StringList::appendConcat(const char* a, const char* b, const char* c) {
    SharedString joined;
    joined.assignConcat(a, b, c);
    return append(joined);
}

StringList::Node* StringList::prependConcat(const char* a, const char* b, const char* c) {
    SharedString joined;
    joined.assignConcat(a, b, c);
    return prepend(joined);
}

// The successor is read before the node is deleted; node must be a member of this list, not null.
StringList::Node* StringList::erase(Node* node) {
    Node* next = node->next;
    list_core::unlink(*this, node);
    delete node;
    return next;
}

void StringList::removeLast() {
    if (tail) erase(tail);
}

void StringList::removeAll(const SharedString& s) {
    // A copy: s may be the value of a node that goes.
    SharedString text(s);
    for (Node* n = head; n;) n = n->value == text ? erase(n) : n->next;
}

void StringList::removeAll(const char* s) {
    // A copy (s may lie in a value that goes); a null s matches the empty
    // values, as the null string equals them.
    SharedString text(s);
    for (Node* n = head; n;) n = n->value == text ? erase(n) : n->next;
}

void StringList::removeAllIn(const StringList* other) {
    if (!other) return;
    if (other == this) {
        clear();
        return;
    }
    // Each node can cost a full walk through other, so the work grows with the product of both
    // lengths.
    for (Node* n = head; n;) n = other->find(n->value) ? erase(n) : n->next;
}

StringList::Node* StringList::find(const SharedString& s) const {
    for (Node* n = head; n; n = n->next) {
        if (n->value == s) return n;
    }
    return nullptr;
}

StringList::Node* StringList::find(const char* s) const {
    for (Node* n = head; n; n = n->next) {
        if (n->value == s) return n;
    }
    return nullptr;
}

void StringList::appendAll(const StringList* other) {
    if (!other) return;
    // Counted first, so that appending a list to itself ends.
    int n = other->count;
    Node* node = other->head;
    for (int i = 0; i < n && node; ++i, node = node->next) append(node->value);
}

bool StringList::operator==(const StringList& other) const {
    if (count != other.count) return false;
    for (Node *a = head, *b = other.head; a && b; a = a->next, b = b->next) {
        if (a->value != b->value) return false;
    }
    return true;
}

// Works on an array of copies and writes the result back from head on, so a surviving node keeps
// its place but may now hold another value.
void StringList::sort(bool stable, bool unique, Comparator comparator) {
    if (count < 2) return;
    SharedString* values = new SharedString[static_cast<size_t>(count)];
    int n = 0;
    for (Node* node = head; node; node = node->next) values[n++] = node->value;
    list_core::sort(values, n, stable, nullptr, comparator);
    int survivors = n;
    if (unique) {
        survivors = 1;
        for (int i = 1; i < n; ++i) {
            // Compares with the last value kept: a, a, b leaves values[0] = a and values[1] = b,
            // survivors is 2, and one surplus node goes from the tail. Equal values that the
            // comparator leaves apart both stay.
            if (values[i] != values[survivors - 1]) values[survivors++] = values[i];
        }
    }
    Node* node = head;
    for (int i = 0; i < survivors; ++i, node = node->next) node->value = values[i];
    for (int surplus = n - survivors; surplus > 0; --surplus) removeLast();
    delete[] values;
}

int StringList::compareText(void*, const void* a, const void* b) {
    return std::strcmp(*static_cast<const SharedString*>(a), *static_cast<const SharedString*>(b));
}

void StringList::join(const char* sep, SharedString* out) const {
    if (!head || !out) return;
    // Read before the loop, since the appends change the length. With x in *out, the values a and
    // b and a comma this gives x,a,b; an empty value still gets its separator.
    bool separate_first = out->length() > 0;
    for (Node* n = head; n; n = n->next) {
        if (sep && (n != head || separate_first)) out->append(sep);
        out->append(n->value);
    }
}

void StringList::split(const SharedString& separators, const SharedString& text) {
    int len = text.length();
    if (len == 0) return;
    if (separators.length() == 0) {
        append(text);
        return;
    }
    const char* s = text;
    const char* seps = separators;
    int start = 0;
    for (int i = 0; i < len; ++i) {
        // strchr also finds the terminating NUL of seps, so a NUL inside text is ruled out first
        // and stays part of its field.
        if (!s[i] || !std::strchr(seps, s[i])) continue;
        // Equal start and i mean an empty field, which is dropped: a,,b split at commas gives a
        // and b.
        if (i > start) append(SharedString(s + start, i - start));
        start = i + 1;
    }
    if (len > start) append(SharedString(s + start, len - start));
}
