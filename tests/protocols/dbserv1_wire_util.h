// Helpers for the DBServ1 codec tests: the generic field helpers and the
// static id of a dictionary name.
#pragma once

#include <cstring>

#include "protocols/DBServ1_tables.h"
#include "wire_util.h"

// The static id of a dictionary name, or -1.
inline int32_t field_id(const char* name) {
    for (int i = 0; i < DBServ1_FIELD_COUNT; ++i) {
        if (std::strcmp(DBServ1_fields[i], name) == 0) return i;
    }
    return -1;
}
