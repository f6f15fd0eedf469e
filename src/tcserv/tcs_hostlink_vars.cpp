/*
 * Defines the storage of one global signed 32-bit integer, initially zero.
 */
#include "tcserv/tcs_hostlink_vars.h"

int32_t tcs_memory_request_depth = 0;
