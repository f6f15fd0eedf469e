// Linking and sorting shared by PtrList and StringList; private to this
// library. List is any header with head, tail and count; Node any node
// with next and prev links.
#pragma once

#include <algorithm>

namespace list_core {

// Links node before position (null: after the tail); returns node.
template <typename List, typename Node>
Node* link_before(List& list, Node* position, Node* node) {
    node->next = position;
    node->prev = position ? position->prev : list.tail;
    if (node->prev) {
        node->prev->next = node;
    } else {
        list.head = node;
    }
    if (position) {
        position->prev = node;
    } else {
        list.tail = node;
    }
    ++list.count;
    return node;
}

// Takes node out of the list; its own links are left as they were.
template <typename List, typename Node>
void unlink(List& list, Node* node) {
    if (node->prev) {
        node->prev->next = node->next;
    } else {
        list.head = node->next;
    }
    if (node->next) {
        node->next->prev = node->prev;
    } else {
        list.tail = node->prev;
    }
    --list.count;
}

// comparator(context, address of element a, address of element b) answers
// negative, 0 or positive, as for the library's array sort.
using Comparator = int (*)(void* context, const void* a, const void* b);

// Sorts count elements in place. Elements that compare equal keep their
// order, which is also a valid answer when stability is not asked for.
template <typename T>
void sort(T* array, int count, void* context, Comparator comparator) {
    std::stable_sort(array, array + count,
                     [&](const T& a, const T& b) { return comparator(context, &a, &b) < 0; });
}

}  // namespace list_core
