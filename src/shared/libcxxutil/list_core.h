// Linking and sorting shared by PtrList and StringList; private to this
// library. List is any header with head, tail and count; Node any node
// with next and prev links.
#pragma once

#include <cstddef>

#include "shared/gen_sort.h"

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

// Sorts count elements in place with the library sort; with stable set,
// elements that compare equal keep their order. Elements are exchanged
// bytewise, which suits node pointers and SharedString values alike (a
// SharedString is one pointer; exchanging two changes no count).
template <typename T>
void sort(T* array, int count, bool stable, void* context, gen_compare_fn comparator) {
    if (stable) {
        gen_qsort_index(context, array, static_cast<size_t>(count), sizeof(T), comparator, nullptr);
    } else {
        gen_qsort(context, array, static_cast<size_t>(count), sizeof(T), comparator, nullptr);
    }
}

}  // namespace list_core
