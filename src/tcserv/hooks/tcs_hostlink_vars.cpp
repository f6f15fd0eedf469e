/*
 * Defines the link's variables: no link, depth and mode zero.
 */
#include "tcserv/hooks/tcs_hostlink_vars.h"

int32_t tcs_memory_request_depth = 0;
uint32_t tcs_connection_mode = 0;
TCS_HostLink* tcs_host_link = nullptr;
