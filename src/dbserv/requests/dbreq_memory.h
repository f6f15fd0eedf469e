// The front end's memory and register requests: single values, blocks,
// their forms with 64-bit addresses and no address translation, fill and
// copy inside the target, NUL-terminated strings, and single registers by
// number.
//
// Every memory request is a checked path down to one memory operation of
// the core: find the core, refuse access to checked address ranges,
// translate the address (not in the 64-bit forms), call the core, and put
// elements of more than one byte into the host's byte order (reads) or
// the core's (writes: the caller's buffer is left in the core's order).
// A block size of 0 means the element size does not matter: the block
// counts as count bytes and nothing is swapped. A request of no bytes
// succeeds without touching anything. Reads hold a software-breakpoint
// lift guard for their duration.
//
// Answers success or failure (1 or 0 on the wire). Main thread only.
#pragma once

#include <cstdint>

#include "protocols/DBServ1_custom.h"
#include "tcserv/hooks/dbreq_result.h"
#include "tcserv/tcs_entity.h"

// Single values of value->size bytes (1, 2, 4 or 8), in the record's
// storage.
dbreq_result ReadMemory(uint32_t pid, int32_t space, uint64_t address, MVALUE* value);
dbreq_result WriteMemory(uint32_t pid, int32_t space, uint64_t address, MVALUE* value);
dbreq_result ReadMemory64(uint32_t pid, int32_t space, uint64_t address, MVALUE* value);
dbreq_result WriteMemory64(uint32_t pid, int32_t space, uint64_t address, MVALUE* value);
// The host link's default entries for ReadMemory and WriteMemory.
dbreq_result ReadMemoryDefault(uint32_t pid, int32_t space, uint64_t address, MVALUE* value);
dbreq_result WriteMemoryDefault(uint32_t pid, int32_t space, uint64_t address, MVALUE* value);

// count elements of size bytes; buffer holds count * (size or 1) bytes.
// The entity id's number is the pid. flags go to nobody in this server.
dbreq_result ReadBlock(const TCS_ID& id, int32_t space, uint64_t address, uint32_t count, uint32_t size,
                       uint8_t* buffer, uint32_t flags);
dbreq_result WriteBlock(const TCS_ID& id, int32_t space, uint64_t address, uint32_t count, uint32_t size,
                        uint8_t* buffer);
// The host link's default entries for ReadBlock and WriteBlock.
dbreq_result ReadBlockDefault(const TCS_ID& id, int32_t space, uint64_t address, uint32_t count, uint32_t size,
                              uint8_t* buffer, uint32_t flags);
dbreq_result WriteBlockDefault(const TCS_ID& id, int32_t space, uint64_t address, uint32_t count, uint32_t size,
                               uint8_t* buffer);
dbreq_result ReadBlock64(uint32_t pid, int32_t space, uint64_t address, uint32_t count, uint32_t size,
                         uint8_t* buffer);
dbreq_result WriteBlock64(uint32_t pid, int32_t space, uint64_t address, uint32_t count, uint32_t size,
                          uint8_t* buffer);
// The host link's 64-bit hooks: ReadMemory64, WriteMemory64, ReadBlock64
// and WriteBlock64 with the hooks' argument lists. The caller's value and
// data stay as they were.
dbreq_result ReadMemory64Hook(uint32_t pid, uint32_t space, uint64_t address, MVALUE* value);
dbreq_result WriteMemory64Hook(uint32_t pid, uint32_t space, uint64_t address, const MVALUE& value);
dbreq_result ReadBlock64Hook(uint32_t pid, uint32_t space, uint64_t start, uint32_t count, uint32_t unitSize,
                             uint8_t* buffer);
dbreq_result WriteBlock64Hook(uint32_t pid, uint32_t space, uint64_t start, uint32_t count, uint32_t unitSize,
                              const uint8_t* data);

// The host link's error-reporting hooks: ReadMemory, ReadMemory64,
// WriteMemory, WriteMemory64, ReadBlock, ReadBlock64, WriteBlock and
// WriteBlock64 with the argument lists of those hooks. A failure also
// stores in *error (when error is not null; a text already there is
// freed) a heap text that says what failed and why, which the caller
// frees with gen_free_hook. The caller's value and data stay as they
// were; speculative reads are served like any other.
dbreq_result ReadMemoryErrHook(uint32_t pid, uint32_t space, uint64_t address, MVALUE* value, char** error,
                               uint8_t speculative);
dbreq_result ReadMemory64ErrHook(uint32_t pid, uint32_t space, uint64_t address, MVALUE* value, char** error,
                                 uint8_t speculative);
dbreq_result WriteMemoryErrHook(uint32_t pid, uint32_t space, uint64_t address, const MVALUE& value, char** error);
dbreq_result WriteMemory64ErrHook(uint32_t pid, uint32_t space, uint64_t address, const MVALUE& value, char** error);
dbreq_result ReadBlockErrHook(const TCS_ID& id, uint32_t space, uint64_t start, uint32_t count, uint32_t unitSize,
                              uint8_t* buffer, char** error, uint8_t speculative);
dbreq_result ReadBlock64ErrHook(uint32_t pid, uint32_t space, uint64_t start, uint32_t count, uint32_t unitSize,
                                uint8_t* buffer, char** error, uint8_t speculative);
dbreq_result WriteBlockErrHook(const TCS_ID& id, uint32_t space, uint64_t start, uint32_t count, uint32_t unitSize,
                               const uint8_t* data, char** error);
dbreq_result WriteBlock64ErrHook(uint32_t pid, uint32_t space, uint64_t start, uint32_t count, uint32_t unitSize,
                                 const uint8_t* data, char** error);

// Fills count elements of value->size bytes with the value.
dbreq_result RemoteBlockFill(uint32_t pid, int32_t space, uint64_t address, uint32_t count, MVALUE* value);
// Fills first .. last (inclusive) with the byte.
dbreq_result FillMemoryRange(uint32_t pid, int32_t space, uint64_t first, uint64_t last, uint8_t byte);
dbreq_result RemoteCopyBlock(uint32_t pid, int32_t source_space, uint64_t source, int32_t destination_space,
                             uint64_t destination, uint32_t count, uint32_t size);

// The string at address, read byte by byte, cut to its first 1999
// characters. *text points into a buffer of this module that the next
// call overwrites; *length is the number of characters before the NUL.
dbreq_result ReadCString(const TCS_ID& id, int32_t space, uint64_t address, const char** text, uint32_t* length);

// Saves the current value into *saved, writes new_value and reads it back:
// 1 when the read-back equals it. Both records must have the same size.
dbreq_result PlaceValueChecked(uint32_t pid, int32_t space, uint64_t address, const MVALUE& new_value,
                               MVALUE* saved);

// Registers by 32-bit word number; the low 32 bits of the register. A
// running core is refused. A failed access answers 0, except a read when
// the non-strict setting was chosen (the value is then 0).
dbreq_result ReadRegister(uint32_t pid, uint16_t number, uint32_t* value);
dbreq_result WriteRegister(uint32_t pid, uint16_t number, uint32_t value);

// Whether [address, address + length - 1] touches a checked range; a
// block that wraps past the end of the address space counts as touching.
// A length of 0 touches nothing.
bool BlockTouchesCheckedRange(uint64_t address, uint64_t length);
