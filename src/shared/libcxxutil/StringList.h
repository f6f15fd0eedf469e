// StringList: a doubly linked list of SharedString values with text-level
// operations (find and remove by text, sort, join, split).
//
// The list owns its nodes and one reference of each value; erasing a node
// or clearing the list releases the value and frees the node, and so does
// destroying the list. Nodes come from the library's object allocation
// (global new, through the memory hooks). Values compare with SharedString
// equality; a null C string equals an empty value. A list belongs to one
// thread at a time.
#pragma once

#include "shared/libcxxutil/SharedString.h"

class StringList {
public:
    struct Node {
        SharedString value;
        Node* next = nullptr;
        Node* prev = nullptr;
    };
    // comparator(context, address of a SharedString, address of another).
    using Comparator = int (*)(void* context, const void* a, const void* b);

    StringList() = default;
    explicit StringList(const StringList* other);
    StringList(const StringList& other);
    StringList& operator=(const StringList& other);
    ~StringList();
    // A new heap list copied from other; null for null.
    static StringList* clone(const StringList* other);

    void assign(const StringList* other);
    void clear();
    Node* append(const SharedString& s);
    Node* append(const char* s);
    // The parts joined without separator (null parts count as empty).
    Node* appendConcat(const char* a, const char* b, const char* c = nullptr);
    Node* prepend(const SharedString& s);
    Node* prepend(const char* s);
    Node* prependConcat(const char* a, const char* b, const char* c = nullptr);
    // A null position appends.
    Node* insertBefore(Node* position, const SharedString& s);
    Node* insertBefore(Node* position, const char* s);
    // Returns the node that followed.
    Node* erase(Node* node);
    void removeLast();
    void removeAll(const SharedString& s);
    void removeAll(const char* s);
    // Erases every value found in other (null: nothing).
    void removeAllIn(const StringList* other);
    Node* find(const SharedString& s) const;
    Node* find(const char* s) const;
    void appendAll(const StringList* other);
    bool operator==(const StringList& other) const;

    // Sorts the values; with unique set, keeps the first of each run of
    // equal values.
    void sort(bool stable, bool unique, Comparator comparator);
    // strcmp order of the two texts.
    static int compareText(void* context, const void* a, const void* b);
    // Appends the values to *out, separated by sep (null: no separator);
    // a separator also goes first when *out already holds text.
    void join(const char* sep, SharedString* out) const;
    // Appends the non-empty fields of text, ended by any character of
    // separators; no separators: the whole text as one value.
    void split(const SharedString& separators, const SharedString& text);

    Node* head = nullptr;
    Node* tail = nullptr;
    int count = 0;
};
