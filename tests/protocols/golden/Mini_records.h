// generated, do not edit: made by tools/protogen/protogen.py from Mini.tables
// The Mini record types: one per structure of the signatures, with the
// operations init, destroy (types that own something), log, write and
// read. write puts the members as fields at the message's current level
// and read takes them from its current read window; the caller opens and
// enters the enclosing record field. A reader never fails: absent fields
// read as 0, null or empty, and every count member ends up equal to the
// number of elements the reader allocated.
#pragma once

#include <cstdint>

#include "mini/mini_custom.h"
#include "protocols/Mini_tables.h"
#include "shared/stp_transport/STPLog.h"
#include "shared/stp_transport/STPMessage.h"

struct ID_LIST {
    uint32_t count;
    MINI_ID* data;
};

struct PAIR {
    uint32_t a;
    char* b;
};

struct PAIR_LIST {
    uint32_t count;
    PAIR* data;
};

void id_list_init(ID_LIST* r);
void id_list_destroy(ID_LIST* r);
void id_list_log(const ID_LIST& r, STPLog& log);
void id_list_write(const ID_LIST& r, STPMessage& m);
void id_list_read(ID_LIST* r, STPMessage& m, const int32_t* peer);

void pair_init(PAIR* r);
void pair_destroy(PAIR* r);
void pair_log(const PAIR& r, STPLog& log);
void pair_write(const PAIR& r, STPMessage& m);
void pair_read(PAIR* r, STPMessage& m, const int32_t* peer);

void pair_list_init(PAIR_LIST* r);
void pair_list_destroy(PAIR_LIST* r);
void pair_list_log(const PAIR_LIST& r, STPLog& log);
void pair_list_write(const PAIR_LIST& r, STPMessage& m);
void pair_list_read(PAIR_LIST* r, STPMessage& m, const int32_t* peer);

// Every record type, for code that treats them alike (fuzzing, tests):
// X(TYPE, function prefix, destroy: 0 none, 1 plain, 2 with a flags word).
#define Mini_RECORD_TYPES(X) \
    X(ID_LIST, id_list, 1) \
    X(PAIR, pair, 1) \
    X(PAIR_LIST, pair_list, 1) \


// Every record with a <prefix>_view reader:
// X(TYPE, function prefix, array member, count member).
#define Mini_BYTE_BLOCK_TYPES(X) \

