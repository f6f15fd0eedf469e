/*
 * Implements the untyped core of the list: nodes are allocated with their value behind the links,
 * linked and unlinked through list_core, and freed one by one. Searching, removing and copying
 * look only at the payload word, while sorting and splicing rearrange existing nodes, so node
 * addresses stay valid across them. Head, tail and count must agree at all times, since sort sizes
 * its array by count and appendAll bounds its walk with it.
 */
#include "shared/libcxxutil/PtrList.h"

#include "shared/gen_memory.h"
#include "shared/libcxxutil/list_core.h"

PtrList::Node* PtrList::newNode(size_t size) {
    // payloadWord reads 8 bytes whatever the value type, so a 4-byte int still gets 8. The zero
    // fill makes the spare bytes compare equal between nodes.
    if (size < sizeof(uint64_t)) size = sizeof(uint64_t);
    return static_cast<Node*>(gen_calloc_hook(1, sizeof(Node) + size));
}

PtrList::Node* PtrList::append(Node* node) { return list_core::link_before(*this, static_cast<Node*>(nullptr), node); }

PtrList::Node* PtrList::prepend(Node* node) { return list_core::link_before(*this, head, node); }

PtrList::Node* PtrList::insertBefore(Node* position, Node* node) { return list_core::link_before(*this, position, node); }

void PtrList::unlink(Node* node) { list_core::unlink(*this, node); }

PtrList::Node* PtrList::erase(Node* node) {
    // Read before the node is freed; callers continue their walk from it.
    Node* next = node->next;
    unlink(node);
    gen_free_hook(node);
    return next;
}

// A null end, or one that does not follow first, erases through the tail.
PtrList::Node* PtrList::eraseRange(Node* first, Node* end) {
    while (first && first != end) first = erase(first);
    return end;
}

void PtrList::remove(const void* value) {
    uint64_t word = reinterpret_cast<uintptr_t>(value);
    for (Node* n = head; n;) n = payloadWord(n) == word ? erase(n) : n->next;
}

PtrList::Node* PtrList::find(const void* value) const {
    uint64_t word = reinterpret_cast<uintptr_t>(value);
    for (Node* n = head; n; n = n->next) {
        if (payloadWord(n) == word) return n;
    }
    return nullptr;
}

PtrList::Node* PtrList::findIf(Predicate predicate, void* arg) const {
    for (Node* n = head; n; n = n->next) {
        if (predicate(n, arg)) return n;
    }
    return nullptr;
}

void PtrList::clear() {
    for (Node* n = head; n;) {
        Node* next = n->next;
        gen_free_hook(n);
        n = next;
    }
    head = tail = nullptr;
    count = 0;
}

// Only the payload word is copied, so values larger than 8 bytes need assignFrom instead.
void PtrList::appendAll(const PtrList* other) {
    if (!other) return;
    // Counted first, so that appending a list to itself ends.
    int n = other->count;
    Node* node = other->head;
    for (int i = 0; i < n && node; ++i, node = node->next) appendValue(payloadWord(node));
}

void PtrList::assign(const PtrList* other) {
    // Without this test, clear would free the source before it is copied.
    if (other == this) return;
    clear();
    appendAll(other);
}

void PtrList::reverse() {
    if (count < 2) return;
    // The body swaps the links, so prev now holds the old next and the walk still moves towards
    // the old tail.
    for (Node* n = head; n; n = n->prev) {
        Node* next = n->next;
        n->next = n->prev;
        n->prev = next;
    }
    Node* old_head = head;
    head = tail;
    tail = old_head;
}

// Sorts an array of node pointers and then rebuilds the links from it. The comparator therefore
// receives addresses of array slots, not nodes.
void PtrList::sort(bool stable, void* context, Comparator comparator) {
    if (count < 2) return;
    Node** slots = static_cast<Node**>(gen_calloc_hook(static_cast<uint64_t>(count), sizeof(Node*)));
    int n = 0;
    for (Node* node = head; node; node = node->next) slots[n++] = node;
    list_core::sort(slots, n, stable, context, comparator);
    for (int i = 0; i < n; ++i) {
        slots[i]->prev = i > 0 ? slots[i - 1] : nullptr;
        slots[i]->next = i + 1 < n ? slots[i + 1] : nullptr;
    }
    head = slots[0];
    tail = slots[n - 1];
    gen_free_hook(slots);
}

// position must be a node of this list, or null. If this list is empty, position is ignored and
// other's chain is taken over whole. No node is allocated or copied.
PtrList* PtrList::splice(Node* position, PtrList* other) {
    if (!other || other == this || !other->head) return other;
    count += other->count;
    if (!head) {
        head = other->head;
        tail = other->tail;
    } else if (!position) {
        tail->next = other->head;
        other->head->prev = tail;
        tail = other->tail;
    } else {
        Node* before = position->prev;
        other->head->prev = before;
        other->tail->next = position;
        position->prev = other->tail;
        if (before) {
            before->next = other->head;
        } else {
            head = other->head;
        }
    }
    other->head = other->tail = nullptr;
    other->count = 0;
    return other;
}

void PtrList::unique() {
    if (count < 2) return;
    for (Node* n = head; n && n->next;) {
        // Only neighbours are compared: 1, 1, 2, 1 becomes 1, 2, 1. After an erase n stays put, so
        // a longer run collapses completely.
        if (payloadWord(n->next) == payloadWord(n)) {
            erase(n->next);
        } else {
            n = n->next;
        }
    }
}

int PtrList::compareValues(void*, const void* a, const void* b) {
    uint64_t x = payloadWord(*static_cast<Node* const*>(a));
    uint64_t y = payloadWord(*static_cast<Node* const*>(b));
    // Compared rather than subtracted, because a 64-bit difference need not fit in an int.
    return x < y ? -1 : x > y ? 1 : 0;
}

int PtrList::compareWith(void* context, const void* a, const void* b) {
    WordComparator compare = reinterpret_cast<WordComparator>(context);
    return compare(payloadWord(*static_cast<Node* const*>(a)), payloadWord(*static_cast<Node* const*>(b)));
}

int PtrList::popFront() {
    if (!head) return 0;
    // Copied out before erase frees the node. A stored 0 looks the same as an empty list, so
    // callers that may hold 0 must check head or count.
    int v = value<int>(head);
    erase(head);
    return v;
}
