// generated, do not edit: made by tools/protogen/protogen.py from Wide.tables
// Handler operations of the Wide received messages, in declaration order,
// for the protocol class to declare:
//   X(message name, 1 when pure, (parameter types), (parameters with names))
// Request fields come in signature order, then one pointer per reply field
// to the slot that holds its initial value.
#pragma once

#include "protocols/Wide_records.h"

#define Wide_HANDLERS(X) \
    X(Start, 1, (const char*, bool), (const char* dir, bool on)) \
    X(Caps, 0, (uint32_t, uint32_t*, Caps*), (uint32_t id, uint32_t* result, Caps* caps)) \
    X(Opcodes, 0, (uint32_t, float*, uint32_t*, uint8_t**, uint8_t*), (uint32_t id, float* rate, uint32_t* length, uint8_t** data, uint8_t* code)) \
    X(Take, 0, (uint32_t, uint32_t*, char**, Block*), (uint32_t id, uint32_t* result, char** note, Block* block)) \
    X(Write, 0, (uint32_t, Block, uint32_t*), (uint32_t id, Block block, uint32_t* result)) \

// The same handlers with the names of their arguments, for code that
// reads or fills them all (test and fuzz handlers):
//   X(message name, (parameters with names), (arguments the handler
//     reads), (reply pointers))
#define Wide_HANDLER_ARGUMENTS(X) \
    X(Start, (const char* dir, bool on), (dir, on), ()) \
    X(Caps, (uint32_t id, uint32_t* result, Caps* caps), (id), (result, caps)) \
    X(Opcodes, (uint32_t id, float* rate, uint32_t* length, uint8_t** data, uint8_t* code), (id), (rate, length, data, code)) \
    X(Take, (uint32_t id, uint32_t* result, char** note, Block* block), (id), (result, note, block)) \
    X(Write, (uint32_t id, Block block, uint32_t* result), (id, block), (result)) \

// Send operations of the Wide sent messages, in table order:
//   X(message name, (parameters with names))
// The fields in signature order (texts as const char*, records and
// custom values by value), a pointer per reply field, the flag sync
// of a one-way message, then the retry handler and the status (both
// may be null).
#define Wide_SENDERS(X) \
    X(Notify, (uint32_t arch, const char* dir, bool on, bool sync, RetryHandler* handler, STPStatus* status)) \
    X(Query, (uint32_t id, bool* ok, float* rate, RetryHandler* handler, STPStatus* status)) \

