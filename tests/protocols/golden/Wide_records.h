// generated, do not edit: made by tools/protogen/protogen.py from Wide.tables
// The Wide record types: one per structure of the signatures, with the
// operations init, destroy (types that own something), log, write and
// read. write puts the members as fields at the message's current level
// and read takes them from its current read window; the caller opens and
// enters the enclosing record field. A reader never fails: absent fields
// read as 0, null or empty, and every count member ends up equal to the
// number of elements the reader allocated.
#pragma once

#include <cstdint>

#include "protocols/Wide_tables.h"
#include "shared/stp_transport/STPLog.h"
#include "shared/stp_transport/STPMessage.h"

struct Etm {
    uint32_t id;
    uint8_t on;
    uint16_t modes[2];
};

struct Item {
    uint32_t id;
    uint8_t ok;
};

union CapsUnion {
    Etm etm;
    uint32_t sim_size;
};

struct Block {
    uint32_t count;
    uint8_t* data;
};

struct Caps {
    uint32_t arch;
    bool ok;
    CapsUnion u;
};

void etm_init(Etm* r);
void etm_log(const Etm& r, STPLog& log);
void etm_write(const Etm& r, STPMessage& m);
void etm_read(Etm* r, STPMessage& m, const int32_t* peer);

void item_init(Item* r);
void item_log(const Item& r, STPLog& log);
void item_write(const Item& r, STPMessage& m);
void item_read(Item* r, STPMessage& m, const int32_t* peer);

void capsunion_log(const CapsUnion& u, uint32_t code, STPLog& log);
void capsunion_write(const CapsUnion& u, uint32_t code, STPMessage& m);
void capsunion_read(CapsUnion* u, STPMessage& m, const int32_t* peer);

void block_init(Block* r);
void block_destroy(Block* r);
void block_log(const Block& r, STPLog& log);
void block_write(const Block& r, STPMessage& m);
void block_read(Block* r, STPMessage& m, const int32_t* peer);
// As read, with the bytes where they lie in the message (valid while it
// lives; never freed): true. A peer that stored the elements in another
// size gets a converted copy the caller frees (block_destroy): false.
bool block_view(Block* r, STPMessage& m, const int32_t* peer);

void caps_init(Caps* r);
void caps_log(const Caps& r, STPLog& log);
void caps_write(const Caps& r, STPMessage& m);
void caps_read(Caps* r, STPMessage& m, const int32_t* peer);

// Every record type, for code that treats them alike (fuzzing, tests):
// X(TYPE, function prefix, destroy: 0 none, 1 plain, 2 with a flags word).
#define Wide_RECORD_TYPES(X) \
    X(Etm, etm, 0) \
    X(Item, item, 0) \
    X(Block, block, 1) \
    X(Caps, caps, 0) \


// Every record with a <prefix>_view reader:
// X(TYPE, function prefix, array member, count member).
#define Wide_BYTE_BLOCK_TYPES(X) \
    X(Block, block, data, count) \

