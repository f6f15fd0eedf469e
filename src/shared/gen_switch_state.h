// The state shared by the two halves of the gen-switch code (the
// registry and command-line pass, and the ".gsw" file, module name and
// child arguments). Main thread only.
#pragma once

#include <cstdint>

#include "shared/gen_memory.h"
#include "shared/gen_switch.h"

namespace gen_switch_detail {

// One ".gsw" setting not yet matched to a switch.
struct PendingSetting {
    char* name;
    int value;
    PendingSetting* next;
};

struct PendingList {
    PendingSetting* head = nullptr;
    PendingSetting* tail = nullptr;
};

struct RecordedArgs {
    GSwitchArg* head = nullptr;
    GSwitchArg* tail = nullptr;
};

// Appends node to a singly linked list kept with a tail pointer; next is
// the node's link.
template <typename Node>
void append_node(Node*& head, Node*& tail, Node* node, Node* Node::*next) {
    node->*next = nullptr;
    if (tail) {
        tail->*next = node;
    } else {
        head = node;
    }
    tail = node;
}

// Releases every node of such a list and the string each one owns (text),
// all from gen_calloc_hook.
template <typename Node>
void release_nodes(Node*& head, Node*& tail, char* Node::*text, Node* Node::*next) {
    while (Node* node = head) {
        head = node->*next;
        gen_free_hook(node->*text);
        gen_free_hook(node);
    }
    tail = nullptr;
}

PendingList& pending_list();
RecordedArgs& recorded_args();
// Releases every pending setting and its name.
void free_pending();

// Reads the ".gsw" file into the pending list the first time it is called.
void read_gsw_file_once();
// Releases the pending list, the recorded arguments and the module name.
void reset_files(const char* module_filename);

}  // namespace gen_switch_detail
