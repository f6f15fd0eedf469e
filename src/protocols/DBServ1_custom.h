// Hand-written field types of the DBServ1 protocol: the fields whose
// signature kind is "{}". Each has the operations of a generated record
// (init, destroy, log, write, read); the caller opens and closes the record
// field around write and read, the operations put and get the body only.
//
// Word order: TCS_ID, addresses, U64_WORDS and SYSCALL_ARGS put 64-bit
// values as two 32-bit words, low word first, whatever the message's word
// order flag says; an 8-byte MVALUE travels high word first.
//
// Reads never fail: missing data reads as zero. Log forms append to a
// protocol log line (STPLog). Everything runs on the thread that owns the
// message.
#pragma once

#include <cstdint>

#include "shared/gadr.h"
#include "shared/libcxxutil/ByteBuffer.h"
#include "shared/stp_transport/STPLog.h"
#include "tcserv/tcs_entity.h"
#include "tcserv/tcs_xtra.h"

// A 64-bit value carried as two words, low word first.
using U64_WORDS = uint64_t;

// A memory value of one access width. bytes holds the value in host byte
// order from its first byte: widths 1, 2, 4 and 8 as an integer of that
// width, width 3 as the low 24 bits of a 32-bit integer, other widths as
// raw bytes. aux travels with the value and is only carried.
struct MVALUE {
    uint8_t bytes[16];
    uint32_t aux;
    uint8_t size;  // width in bytes
};

// The most argument words a SYSCALL_ARGS keeps from the wire.
inline constexpr uint16_t SYSCALL_ARGS_MAX_WORDS = 20;

void TCS_ID_init(TCS_ID* id);
void TCS_ID_destroy(TCS_ID* id);
// "(Root node/INVALID ENTITY)" for an invalid id, else for example
// "(0x0000001f, Thread)" or "(0x00000002, CPU, uniquifier: 3)".
void TCS_ID_log(const TCS_ID& id, STPLog& log);
// Four words: number bits 0-31, bits 32-63, type, uniquifier. A host-only
// id is reported as an error and sent all the same.
void TCS_ID_write(const TCS_ID& id, ByteBuffer& body);
// A type outside 0..10 warns and becomes 0 (the invalid id); hostOnly is
// always cleared.
void TCS_ID_read(TCS_ID* id, ByteBuffer& body);

// The high word, then the low word, as 8 hex digits each.
void gadr_log(const gadr_t& a, STPLog& log);
void gadr_write(const gadr_t& a, ByteBuffer& body);
void gadr_read(gadr_t* a, ByteBuffer& body);

void U64_WORDS_init(U64_WORDS* v);
void U64_WORDS_destroy(U64_WORDS* v);
// 16 hex digits, high word first.
void U64_WORDS_log(const U64_WORDS& v, STPLog& log);
void U64_WORDS_write(const U64_WORDS& v, ByteBuffer& body);
void U64_WORDS_read(U64_WORDS* v, ByteBuffer& body);

// Size 4, value 0, aux 0.
void MVALUE_init(MVALUE* v);
void MVALUE_destroy(MVALUE* v);
// Hex digits by size (2, 4, 6, 8 or 16); "MVALUE" for any other size.
void MVALUE_log(const MVALUE& v, STPLog& log);
void MVALUE_write(const MVALUE& v, ByteBuffer& body);
// Any size is taken as it comes; whether the size is one the memory
// requests can serve is for the request layer to decide.
void MVALUE_read(MVALUE* v, ByteBuffer& body);
// The value of a 1-, 2-, 3-, 4- or 8-byte MVALUE as an integer; 0 for
// other sizes.
uint64_t MVALUE_value(const MVALUE& v);
// Sets size and value for a width of 1, 2, 3, 4 or 8 bytes; aux is kept.
void MVALUE_set(MVALUE* v, uint8_t size, uint64_t value);

// No words.
void SYSCALL_ARGS_init(SYSCALL_ARGS* s);
// Frees the words; a second destroy frees nothing.
void SYSCALL_ARGS_destroy(SYSCALL_ARGS* s);
// "{count:4 args:{SYSCALL_WRITE, 0x1, 0x2000, 0x10}}"
void SYSCALL_ARGS_log(const SYSCALL_ARGS& s, STPLog& log);
// The 16-bit count, then the low halves of the words, then the high halves.
void SYSCALL_ARGS_write(const SYSCALL_ARGS& s, ByteBuffer& body);
// Reads every word that the count announces (the low halves, then the high
// halves) and keeps the first SYSCALL_ARGS_MAX_WORDS; count ends up equal
// to the words kept, never more than the body holds.
void SYSCALL_ARGS_read(SYSCALL_ARGS* s, ByteBuffer& body);
// The name of a call identifier ("SYSCALL_WRITE"), or null.
const char* syscall_identifier_name(uint64_t identifier);
