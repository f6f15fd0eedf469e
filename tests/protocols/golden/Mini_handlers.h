// generated, do not edit: made by tools/protogen/protogen.py from Mini.tables
// Handler operations of the Mini received messages, in declaration order,
// for the protocol class to declare:
//   X(message name, 1 when pure, (parameter types), (parameters with names))
// Request fields come in signature order, then one pointer per reply field
// to the slot that holds its initial value.
#pragma once

#include "protocols/Mini_records.h"

#define Mini_HANDLERS(X) \
    X(Ping, 1, (), ()) \
    X(Echo, 0, (const char*, char**), (const char* text, char** text_reply)) \
    X(Fetch, 0, (MINI_ID, ID_LIST, PAIR*, const uint8_t*), (MINI_ID id, ID_LIST list, PAIR* res, const uint8_t* bytes)) \

// The same handlers with the names of their arguments, for code that
// reads or fills them all (test and fuzz handlers):
//   X(message name, (parameters with names), (arguments the handler
//     reads), (reply pointers))
#define Mini_HANDLER_ARGUMENTS(X) \
    X(Ping, (), (), ()) \
    X(Echo, (const char* text, char** text_reply), (text), (text_reply)) \
    X(Fetch, (MINI_ID id, ID_LIST list, PAIR* res, const uint8_t* bytes), (id, list, bytes), (res)) \

