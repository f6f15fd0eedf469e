/*
 * Forwards user messages, queries and UTDL errors to hook pointers that start out null and are
 * tested on each call, so a hook takes effect from the next call after it is set.
 */
#include "dbserv/trace/trace_host.h"

#include "shared/genout.h"

trace_user_message_fn trace_user_message_hook = nullptr;
trace_host_query_fn trace_host_query_hook = nullptr;
trace_utdl_error_fn trace_utdl_error_hook = nullptr;

void trace_print_user_message(const char* text) {
    if (trace_user_message_hook) {
        trace_user_message_hook(text);
    } else {
        // Passed through %s so that percent signs in text are printed as they are.
        gen_message("%s", text);
    }
}

void trace_host_query(QUERY_VALUE* reply, uint32_t pid, const QUERY_VALUE& request) {
    query_value_init(reply);
    if (trace_host_query_hook) {
        trace_host_query_hook(reply, pid, request);
    } else {
        reply->type = 5;
    }
}

void trace_send_utdl_error(const char* text) {
    if (trace_utdl_error_hook) trace_utdl_error_hook(text);
}
