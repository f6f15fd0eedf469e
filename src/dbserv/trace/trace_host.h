// What the trace code needs of the rest of the server: user messages to
// the front end, the front end's Query request, and the UTDL error message
// to the trace server. The server sits above the trace code, so it
// reaches it through these hook pointers, which the program installs at
// start-up. Main thread only.
#pragma once

#include <cstdint>

#include "protocols/DBServ1_records.h"

// Prints text as a user message (nothing is added to it).
using trace_user_message_fn = void (*)(const char* text);
// Sends Query (pid, request) to the front end and fills *reply (arrays
// from gen_calloc_hook, released with query_value_destroy).
using trace_host_query_fn = void (*)(QUERY_VALUE* reply, uint32_t pid, const QUERY_VALUE& request);
// Sends TraceUtdlError with text to the trace server.
using trace_utdl_error_fn = void (*)(const char* text);

// Null hooks: user messages go to the library's plain message output, a
// query is answered as without a host link (kind 5, nothing in it), and
// UTDL errors go nowhere.
extern trace_user_message_fn trace_user_message_hook;
extern trace_host_query_fn trace_host_query_hook;
extern trace_utdl_error_fn trace_utdl_error_hook;

void trace_print_user_message(const char* text);
void trace_host_query(QUERY_VALUE* reply, uint32_t pid, const QUERY_VALUE& request);
void trace_send_utdl_error(const char* text);
