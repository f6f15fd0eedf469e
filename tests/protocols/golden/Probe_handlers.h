// generated, do not edit: made by tools/protogen/protogen.py from Probe.tables
// Handler operations of the Probe received messages, in declaration order,
// for the protocol class to declare:
//   X(message name, 1 when pure, (parameter types), (parameters with names))
// Request fields come in signature order, then one pointer per reply field
// to the slot that holds its initial value.
#pragma once

#include "protocols/Probe_records.h"

#define Probe_HANDLERS(X) \
    X(Echo, 0, (const char*, const char*, uint8_t, char**, uint32_t*), (const char* text, const char* key, uint8_t on, char** text_reply, uint32_t* n)) \
    X(Fetch, 0, (PROBE_ID, uint32_t, PAIR*, PAIR*, INFO), (PROBE_ID id, uint32_t count, PAIR* spans, PAIR* pair, INFO info)) \
    X(Ping, 1, (), ()) \

// The same handlers with the names of their arguments, for code that
// reads or fills them all (test and fuzz handlers):
//   X(message name, (parameters with names), (arguments the handler
//     reads), (reply pointers))
#define Probe_HANDLER_ARGUMENTS(X) \
    X(Echo, (const char* text, const char* key, uint8_t on, char** text_reply, uint32_t* n), (text, key, on), (text_reply, n)) \
    X(Fetch, (PROBE_ID id, uint32_t count, PAIR* spans, PAIR* pair, INFO info), (id, count, spans, info), (pair)) \
    X(Ping, (), (), ()) \

// Send operations of the Probe sent messages, in table order:
//   X(message name, (parameters with names))
// The fields in signature order (texts as const char*, records and
// custom values by value), a pointer per reply field, the flag sync
// of a one-way message, then the retry handler and the status (both
// may be null).
#define Probe_SENDERS(X) \
    X(Ask, (PROBE_ID id, uint64_t wide, uint8_t* ok, PAIR* pair, RetryHandler* handler, STPStatus* status)) \
    X(Tell, (const char* text, PAIR pair, bool sync, RetryHandler* handler, STPStatus* status)) \

