/*
 * Keeps one singly linked list of callbacks per event kind, newest first; adding goes through
 * removal, so a key and callback pair occurs at most once per list.
 */
#include "dbserv/dbcore/dbserv_hooks.h"

#include "shared/gen_memory.h"

namespace {

struct hook_node {
    int32_t key;
    dbserv_hook_fn callback;
    hook_node* next;
};

hook_node* g_hooks[DBHOOK_KINDS] = {};

bool valid_kind(int32_t kind) { return kind >= 0 && kind < DBHOOK_KINDS; }

}  // namespace

void dbserv_remove_hook(int32_t key, int32_t kind, dbserv_hook_fn callback) {
    if (!valid_kind(kind)) return;
    // link addresses the pointer that leads to the node, the list head or a predecessor's next, so
    // unlinking the first node needs no special case.
    for (hook_node** link = &g_hooks[kind]; *link; link = &(*link)->next) {
        hook_node* node = *link;
        if (node->key == key && node->callback == callback) {
            *link = node->next;
            gen_free_hook(node);
            return;
        }
    }
}

void dbserv_add_hook(int32_t key, int32_t kind, dbserv_hook_fn callback) {
    if (!valid_kind(kind)) return;
    // A pair registered again thereby moves to the front and is called before the older ones.
    dbserv_remove_hook(key, kind, callback);
    auto* node = static_cast<hook_node*>(gen_calloc_hook(1, sizeof(hook_node)));
    if (!node) return;
    node->key = key;
    node->callback = callback;
    node->next = g_hooks[kind];
    g_hooks[kind] = node;
}

void dbserv_remove_all_hooks() {
    for (hook_node*& head : g_hooks) {
        while (hook_node* node = head) {
            head = node->next;
            gen_free_hook(node);
        }
    }
}

void dbserv_fire_hooks(int32_t key, int32_t kind) {
    if (!valid_kind(kind)) return;
    hook_node* node = g_hooks[kind];
    while (node) {
        hook_node* next = node->next;
        // Firing 7 calls the nodes under 7 with 7 and those under 0 with 0.
        if (key == 0 || node->key == key || node->key == 0) node->callback(node->key);
        node = next;
    }
}
