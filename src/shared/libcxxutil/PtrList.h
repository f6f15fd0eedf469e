// PtrList: a doubly linked list whose nodes carry their value inline,
// after the two links.
//
// The core links, unlinks and walks untyped nodes; the typed layer below
// allocates a node big enough for one value type and copies the value in.
// Values are copied bytewise (pointers, integers, small records). A few
// operations (find, remove, unique, compareValues, compareWith, appendAll,
// assign) read the first 64-bit word of the value, the "payload word";
// every node has room for at least that word, zero-filled.
//
// The list owns its nodes, never what a pointer value points to. Nodes come
// from gen_calloc_hook and go back through gen_free_hook. Destroying the
// header frees nothing: owners call clear (or a typed clear) first. Not
// copyable: use a typed copy. A list belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

class PtrList {
public:
    struct Node {
        Node* next;
        Node* prev;
        // The value follows here.
    };
    using Predicate = bool (*)(Node* node, void* arg);
    // comparator(context, address of a node-pointer slot, address of another).
    using Comparator = int (*)(void* context, const void* a, const void* b);
    // The context that compareWith expects: a function of two payload words.
    using WordComparator = int (*)(uint64_t a, uint64_t b);

    PtrList() = default;
    PtrList(const PtrList&) = delete;
    PtrList& operator=(const PtrList&) = delete;

    Node* append(Node* node);
    Node* prepend(Node* node);
    // A null position appends.
    Node* insertBefore(Node* position, Node* node);
    // Takes the node out without freeing it; its own links are left alone.
    void unlink(Node* node);
    // Unlinks and frees the node; returns the node that followed it.
    Node* erase(Node* node);
    // Erases from first up to, not including, end; returns end.
    Node* eraseRange(Node* first, Node* end);
    // Erases every node whose payload word equals value.
    void remove(const void* value);
    Node* find(const void* value) const;
    Node* findIf(Predicate predicate, void* arg) const;
    void clear();
    // New nodes with a copy of each payload word of other (null: nothing).
    void appendAll(const PtrList* other);
    void assign(const PtrList* other);
    void reverse();
    // Sorts the nodes; with stable set, equal nodes keep their order.
    void sort(bool stable, void* context, Comparator comparator);
    // Moves every node of other before position (null: after the tail),
    // keeping their order; other becomes empty and is returned.
    PtrList* splice(Node* position, PtrList* other);
    // Erases every node whose payload word equals that of the node before.
    void unique();
    // Comparators for sort: payload words as unsigned numbers; or through
    // the WordComparator given as context.
    static int compareValues(void* context, const void* a, const void* b);
    static int compareWith(void* context, const void* a, const void* b);

    static void* payload(Node* node) { return node + 1; }
    static const void* payload(const Node* node) { return node + 1; }
    static uint64_t payloadWord(const Node* node) {
        uint64_t word = 0;
        std::memcpy(&word, payload(node), sizeof word);
        return word;
    }
    template <typename T>
    static T& value(Node* node) {
        return *static_cast<T*>(payload(node));
    }
    // A zero-filled node with room for size value bytes (at least a word).
    static Node* newNode(size_t size);

    // Typed layer, one instance per value type.
    template <typename T>
    Node* appendValue(const T& v) {
        return append(nodeOf(v));
    }
    template <typename T>
    Node* pushValue(const T& v) {
        return prepend(nodeOf(v));
    }
    // clear, then a copy of every value of other, in order.
    template <typename T>
    void assignFrom(const PtrList& other) {
        if (&other == this) return;
        clear();
        for (Node* n = other.head; n; n = n->next) appendValue(value<T>(n));
    }
    void freeNodes() { clear(); }

    // 32-bit int values (process ids, sockets).
    Node* appendInt(int v) { return appendValue(v); }
    Node* prependInt(int v) { return pushValue(v); }
    // Erases the head node and answers its value; 0 on an empty list.
    int popFront();
    void clearInts() { clear(); }
    void clearSockets() { clear(); }
    void assignValues(const PtrList& other) { assignFrom<int>(other); }
    // Pointer and 64-bit values.
    Node* appendU64(uint64_t v) { return appendValue(v); }
    Node* appendPointer(void* p) { return appendValue(p); }
    Node* prependPointer(void* p) { return pushValue(p); }

    Node* head = nullptr;
    Node* tail = nullptr;
    int count = 0;

private:
    template <typename T>
    static Node* nodeOf(const T& v) {
        static_assert(std::is_trivially_copyable_v<T>, "list values are copied bytewise");
        static_assert(alignof(T) <= alignof(std::max_align_t), "value alignment beyond the node's");
        Node* node = newNode(sizeof(T));
        std::memcpy(payload(node), &v, sizeof(T));
        return node;
    }
};
