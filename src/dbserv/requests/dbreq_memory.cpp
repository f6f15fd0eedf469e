/*
 * Turns memory requests into at most one memory operation of a core, and register requests into
 * one register access. The reads and writes of values and blocks run through read_request or
 * write_request, which call attempt_read or attempt_write and, on failure, write a reason for
 * callers that passed an error pointer. The attempts share prepare, which must come before the
 * core is used, because it rejects a missing core and replaces space and address with their
 * translation. Fill, copy and the register requests stand apart and make their own checks. Strings
 * and checked placement are built on the value requests, and strings are collected in a static
 * buffer that each call reuses.
 */
#include "dbserv/requests/dbreq_memory.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/requests/dbreq_lift_guard.h"
#include "dbserv/requests/dbreq_syscall.h"
#include "dbserv/script/checked_range.h"
#include "shared/gen_owned.h"
#include "shared/libcxxutil/gen_asprintf.h"

namespace {

// The byte length of count elements of size bytes (size 0: bytes).
uint64_t block_length(uint32_t count, uint32_t size) {
    // Widening count before the multiplication keeps large blocks exact: 0x40000000 elements of 8
    // bytes give 0x200000000, where 32-bit arithmetic would give 0. Two 32-bit factors cannot
    // overflow 64 bits.
    return static_cast<uint64_t>(count) * (size ? size : 1);
}

// A core whose byte order was never determined counts as big-endian, as
// it does for the program loaders and the register numbering.
bool swap_needed(const dbcpu* core, uint32_t size) {
    // Dereferences core, so callers test it for null first. Sizes 0 and 1 give false, which also
    // keeps size 0 away from the swap loop, where size - 1 would wrap. Without a server object
    // there is no host order to compare with and nothing is swapped.
    return size > 1 && g_dbserv && core->byte_order != g_dbserv->host_byte_order;
}

// Reverses each element in place; size must be at least 1. With size 4, the bytes 11 22 33 44
// exchange positions 0 and 3, then 1 and 2, and become 44 33 22 11. The middle byte of an odd size
// stays where it is. Running it twice restores the buffer.
void swap_bytes_in_elements(uint8_t* buffer, uint32_t count, uint32_t size) {
    for (uint32_t i = 0; i < count; ++i) {
        // The offset is computed in 64 bits, since i * size can pass 4 GiB although both factors
        // are 32-bit.
        uint8_t* element = buffer + static_cast<uint64_t>(i) * size;
        for (uint32_t a = 0, b = size - 1; a < b; ++a, --b) {
            uint8_t t = element[a];
            element[a] = element[b];
            element[b] = t;
        }
    }
}

void timing(const char* text) {
    if (RequestTimingOn()) DebugTimingLine(text);
}

// What a memory request is: the texts of its timing lines, whether it
// translates the address, and the block it touches.
struct mem_request {
    // The name goes into the error texts, while entry and exit are complete timing lines that need
    // no formatting.
    const char* name;
    const char* entry;
    const char* exit;
    bool translate;
};

// Why a request failed, for the error-reporting forms; a static text.
struct mem_failure {
    // A non-null why means the request ended before the memory operation was called. When it is
    // null on a failed request, core_answer holds the reason, and report_failure chooses its
    // wording by this.
    const char* why = nullptr;
    dberr core_answer = dberr_none;  // the core's own result when it refused
};

// Steps 4 to 6 shared by reads and writes: the core, the checked ranges,
// the translation. false refuses the request.
bool prepare(dbcpu* core, const mem_request& kind, int32_t* space, uint64_t* address, uint64_t length,
             mem_failure* failure) {
    // This test comes first because the later steps, and the callers after a true result,
    // dereference core. It also makes a request of no bytes fail for an unknown pid.
    if (!core) {
        failure->why = "no core has that pid";
        return false;
    }
    // A single value is checked over all its bytes, like a block: one that
    // starts just below a checked range still reaches into it.
    if (HaveCheckedRanges()) {
        // The comparison uses the address as the caller gave it, before translation, so checked
        // ranges are matched against untranslated addresses and the space plays no part.
        if (BlockTouchesCheckedRange(*address, length)) {
            failure->why = "the address range is checked";
            return false;
        }
    }
    if (kind.translate) {
        // The outputs start as copies of the inputs and reach the caller's variables only after
        // success. A refused translation therefore leaves space and address unchanged, and a core
        // that succeeds without writing an output keeps the original value.
        int32_t out_space = *space;
        uint64_t out_address = *address;
        if (core->translate_address(*space, *address, &out_space, &out_address) != dberr_none) {
            failure->why = "the address cannot be translated";
            return false;
        }
        *space = out_space;
        *address = out_address;
    }
    // A request of no bytes gets this far too: it touches no checked range, but its address must
    // still translate if the kind asks for that. The attempts test for zero length only
    // afterwards.
    return true;
}

// The translated forms take a 32-bit address; a translation beyond 4 GiB
// goes to the 64-bit operation rather than being cut.
dberr core_read(dbcpu* core, bool wide, int32_t space, uint64_t address, uint32_t count, uint32_t size,
                uint8_t* buffer) {
    // The 64-bit forms pass wide as true and take this branch for low addresses too. For the
    // others the address decides: 0xffffffff still fits the 32-bit operation, while 0x100000000
    // would become 0 in the cast below.
    if (wide || address > 0xffffffffu) return core->memory_read64(space, address, count, size, buffer);
    return core->memory_read(space, static_cast<uint32_t>(address), count, size, buffer);
}

// Mirrors core_read, so a read and a write of the same address choose operations of the same
// width. The buffer must already be in the core's byte order.
dberr core_write(dbcpu* core, bool wide, int32_t space, uint64_t address, uint32_t count, uint32_t size,
                 const uint8_t* buffer) {
    if (wide || address > 0xffffffffu) return core->memory_write64(space, address, count, size, buffer);
    return core->memory_write(space, static_cast<uint32_t>(address), count, size, buffer);
}

// The attempts behind the two request paths below; failure says why one
// failed.
dbreq_result attempt_read(const mem_request& kind, uint32_t pid, const TCS_ID& id, int32_t space, uint64_t address,
                          uint32_t count, uint32_t size, uint8_t* buffer, mem_failure* failure) {
    dbcpu* core = FindCoreByPid(pid);
    // The guard has to exist before the core is read and stay until the function returns; its
    // destructor then runs on every return path, failures included. It receives the space as
    // requested, because prepare has not translated it yet.
    SwbpLiftGuard guard(pid, id, space, address, count, size);
    timing(kind.entry);
    uint64_t length = block_length(count, size);
    if (!prepare(core, kind, &space, &address, length, failure)) return dbreq_result::failure;
    // Placed before the buffer test so that a request of no bytes may come with a null buffer.
    if (length == 0) return dbreq_result::success;
    if (!buffer) {
        failure->why = "there is no buffer";
        return dbreq_result::failure;
    }
    const dberr answer = core_read(core, !kind.translate, space, address, count, size, buffer);
    // Swapping only after success leaves whatever a failed read put into the buffer as the core
    // delivered it. Both the space and the address here are the translated ones, but the swap
    // depends on the core and element size alone.
    if (answer == dberr_none && swap_needed(core, size)) swap_bytes_in_elements(buffer, count, size);
    timing(kind.exit);
    // Recorded on success as well, which does no harm because the failure record is looked at only
    // when the result is not success.
    failure->core_answer = answer;
    return dbreq_of(answer);
}

// Follows the order of attempt_read but takes no lift guard. The buffer is not const because the
// byte swap happens inside it.
dbreq_result attempt_write(const mem_request& kind, uint32_t pid, int32_t space, uint64_t address, uint32_t count,
                           uint32_t size, uint8_t* buffer, mem_failure* failure) {
    dbcpu* core = FindCoreByPid(pid);
    timing(kind.entry);
    uint64_t length = block_length(count, size);
    if (!prepare(core, kind, &space, &address, length, failure)) return dbreq_result::failure;
    if (length == 0) return dbreq_result::success;
    if (!buffer) {
        failure->why = "there is no data";
        return dbreq_result::failure;
    }
    // The core expects its own byte order, so the swap must come before the write. It is not
    // undone afterwards, even if the write fails: a caller that needs its data again, or wants to
    // retry, must pass a copy. A second call with the same buffer would swap it back to host
    // order.
    if (swap_needed(core, size)) swap_bytes_in_elements(buffer, count, size);
    const dberr answer = core_write(core, !kind.translate, space, address, count, size, buffer);
    timing(kind.exit);
    failure->core_answer = answer;
    return dbreq_of(answer);
}

// The last member decides the path: true sends the address through translate_address, false passes
// it on untranslated and forces the 64-bit operation.
constexpr mem_request kReadMemory{"ReadMemory", "ReadMemory (entry)", "ReadMemory (exit)", true};
constexpr mem_request kReadMemory64{"ReadMemory64", "ReadMemory64 (entry)", "ReadMemory64 (exit)", false};
constexpr mem_request kReadBlock{"ReadBlock", "ReadBlock (entry)", "ReadBlock (exit)", true};
constexpr mem_request kReadBlock64{"ReadBlock64", "ReadBlock64 (entry)", "ReadBlock64 (exit)", false};
constexpr mem_request kWriteMemory{"WriteMemory", "WriteMemory (entry)", "WriteMemory (exit)", true};
constexpr mem_request kWriteMemory64{"WriteMemory64", "WriteMemory64 (entry)", "WriteMemory64 (exit)", false};
constexpr mem_request kWriteBlock{"WriteBlock", "WriteBlock (entry)", "WriteBlock (exit)", true};
constexpr mem_request kWriteBlock64{"WriteBlock64", "WriteBlock64 (entry)", "WriteBlock64 (exit)", false};

// The error text of a failed request into *error (replacing what was
// there), as a heap text that the caller frees with gen_free_hook.
void report_failure(char** error, const mem_request& kind, uint32_t pid, uint64_t address, uint64_t length,
                    const mem_failure& failure) {
    // Requests without error reporting pass null here, so no text is allocated for them.
    if (!error) return;
    char* text = nullptr;
    // With why set, the text ends in that reason, such as "no core has that pid". Otherwise it
    // ends in the name of the core's own answer.
    if (failure.why) {
        text = gen_asprintf("Error: %s of %llu bytes at 0x%llx on pid %u failed: %s.", kind.name,
                            static_cast<unsigned long long>(length), static_cast<unsigned long long>(address), pid,
                            failure.why);
    } else {
        text = gen_asprintf("Error: %s of %llu bytes at 0x%llx on pid %u failed: the target answered %s.",
                            kind.name, static_cast<unsigned long long>(length),
                            static_cast<unsigned long long>(address), pid, dberr_name(failure.core_answer));
    }
    gen_replace_owned(error, text);
}

// The one read path and the one write path: every memory request and hook
// of this module is one of them with its kind and argument list. error
// null: the request reports no reason; otherwise a failure also leaves its
// reason in *error.
dbreq_result read_request(const mem_request& kind, uint32_t pid, const TCS_ID& id, int32_t space, uint64_t address,
                          uint32_t count, uint32_t size, uint8_t* buffer, char** error) {
    mem_failure failure;
    // Space and address go by value, so the translation done inside the attempt is not seen here.
    // The error text below names the address that the caller asked for, not the translated one.
    const dbreq_result answer = attempt_read(kind, pid, id, space, address, count, size, buffer, &failure);
    if (answer != dbreq_result::success) report_failure(error, kind, pid, address, block_length(count, size), failure);
    return answer;
}

dbreq_result write_request(const mem_request& kind, uint32_t pid, int32_t space, uint64_t address, uint32_t count,
                           uint32_t size, uint8_t* buffer, char** error) {
    mem_failure failure;
    const dbreq_result answer = attempt_write(kind, pid, space, address, count, size, buffer, &failure);
    // The buffer may have been swapped by now, but the report uses only the count, size and
    // address, which are unchanged.
    if (answer != dbreq_result::success) report_failure(error, kind, pid, address, block_length(count, size), failure);
    return answer;
}

// The bytes of a block to write, copied: the write swaps them in place and
// the hooks promise to leave the caller's data alone. No message carries
// more than 4 GiB, so a larger block is refused (false).
bool copy_block(const uint8_t* data, uint32_t count, uint32_t size, std::vector<uint8_t>* copy) {
    const uint64_t bytes = block_length(count, size);
    // Null data is accepted for a block of no bytes: the copy is then empty, and attempt_write
    // answers success before it looks at the buffer pointer. UINT32_MAX bytes is the largest block
    // that passes.
    if (bytes > UINT32_MAX || (bytes && !data)) return false;
    copy->assign(data, data + bytes);
    return true;
}

// The upper bound keeps the core from reading or writing past the record's storage. Size 0 must be
// stopped here, because block_length would count it as one byte. Sizes between the usual powers of
// two pass if they fit.
bool value_size_ok(const MVALUE* value) {
    return value && value->size >= 1 && value->size <= sizeof(value->bytes);
}

// Narrows the entity's number to the 32 bits used for looking up a core.
uint32_t pid_of(const TCS_ID& id) { return static_cast<uint32_t>(id.getNumber()); }

// Requests refused before they reach a core, with their reason.
dbreq_result refuse_value(char** error, const mem_request& kind, const MVALUE* value) {
    // Handles a null value as well, which is reported as 0 bytes. The sizeof below does not
    // evaluate its operand, so the null pointer is not followed.
    if (error) {
        gen_replace_owned(error, gen_asprintf("Error: %s of a %u-byte value: the size must be 1 to %u bytes.",
                                              kind.name, value ? value->size : 0u,
                                              static_cast<unsigned>(sizeof(value->bytes))));
    }
    return dbreq_result::failure;
}

// Answers for both reasons copy_block refuses a block, too many bytes or null data, with one text
// that gives the count and the size.
dbreq_result refuse_block(char** error, const mem_request& kind, uint32_t count, uint32_t size) {
    if (error) {
        gen_replace_owned(error, gen_asprintf("Error: %s of %u elements of %u bytes: there is no such data.",
                                              kind.name, count, size));
    }
    return dbreq_result::failure;
}

// A single value is one element of its record's size, in the record's own
// storage; a record of no size a value can have is refused.
dbreq_result read_value(const mem_request& kind, uint32_t pid, int32_t space, uint64_t address, MVALUE* value,
                        char** error) {
    // Tested before anything else because value->size and value->bytes are used in the call below.
    // The record's size must therefore be set by the caller even for a read.
    if (!value_size_ok(value)) return refuse_value(error, kind, value);
    return read_request(kind, pid, TCS_ID::fromPid(pid), space, address, 1, value->size, value->bytes, error);
}

dbreq_result write_value(const mem_request& kind, uint32_t pid, int32_t space, uint64_t address, MVALUE* value,
                         char** error) {
    // On success or failure past this test, the record's bytes may be left in the core's order, as
    // attempt_write swaps them in place.
    if (!value_size_ok(value)) return refuse_value(error, kind, value);
    return write_request(kind, pid, space, address, 1, value->size, value->bytes, error);
}

// The hooks' writes, which leave the caller's value or data as it was.
dbreq_result write_value_copy(const mem_request& kind, uint32_t pid, uint32_t space, uint64_t address,
                              const MVALUE& value, char** error) {
    // The copy takes the in-place swap, so the caller's const value keeps its host order.
    MVALUE copy = value;
    return write_value(kind, pid, static_cast<int32_t>(space), address, &copy, error);
}

dbreq_result write_block_copy(const mem_request& kind, uint32_t pid, uint32_t space, uint64_t start, uint32_t count,
                              uint32_t size, const uint8_t* data, char** error) {
    std::vector<uint8_t> copy;
    // The vector lives until write_request has returned, so the pointer passed below stays valid
    // for the whole write.
    if (!copy_block(data, count, size, &copy)) return refuse_block(error, kind, count, size);
    return write_request(kind, pid, static_cast<int32_t>(space), start, count, size, copy.data(), error);
}

// Room for 1999 characters and the NUL. It is static, so the text handed out by ReadCString
// outlives the call but is overwritten by the next one.
char g_cstring[2000];

// Does nothing without a server object. The parameters are plain integers, so messages that carry
// a dberr name call DbLog directly, and messages without values pass zeros.
void log_server(uint32_t categories, const char* format, uint32_t a, uint32_t b, uint32_t c = 0) {
    if (g_dbserv) DbLog(g_dbserv, categories, format, a, b, c);
}

}  // namespace

bool BlockTouchesCheckedRange(uint64_t address, uint64_t length) {
    if (length == 0) return false;
    // Working with the last byte rather than the end lets a block reach the top of the address
    // space: 0xfffffffffffffff0 with length 0x10 ends at 0xffffffffffffffff and does not wrap,
    // while length 0x11 gives 0 and does. Length 0 has to be excluded first, as length - 1 would
    // wrap.
    uint64_t last = address + (length - 1);
    if (last < address) return true;  // wraps past the end of the address space
    for (const CheckedRange* range = GetCheckedRanges(); range; range = range->next) {
        uint64_t range_last = range->start + range->last_offset;
        // A range that runs past the top is taken to reach to the last address, so that the
        // comparison below still works.
        if (range_last < range->start) range_last = ~0ull;
        // Two inclusive ranges overlap when each starts no later than the other ends. For a range
        // of 0x1000 to 0x10ff, a block of 4 bytes at 0xffe ends at 0x1001 and touches it; with 2
        // bytes it ends at 0xfff and does not.
        if (address <= range_last && range->start <= last) return true;
    }
    return false;
}

dbreq_result ReadMemory(uint32_t pid, int32_t space, uint64_t address, MVALUE* value) {
    return read_value(kReadMemory, pid, space, address, value, nullptr);
}

dbreq_result ReadMemory64(uint32_t pid, int32_t space, uint64_t address, MVALUE* value) {
    return read_value(kReadMemory64, pid, space, address, value, nullptr);
}

// Leaves value->bytes in the core's order when a swap was needed; WriteMemoryErrHook is the form
// that works on a copy.
dbreq_result WriteMemory(uint32_t pid, int32_t space, uint64_t address, MVALUE* value) {
    return write_value(kWriteMemory, pid, space, address, value, nullptr);
}

dbreq_result WriteMemory64(uint32_t pid, int32_t space, uint64_t address, MVALUE* value) {
    return write_value(kWriteMemory64, pid, space, address, value, nullptr);
}

dbreq_result ReadMemoryDefault(uint32_t pid, int32_t space, uint64_t address, MVALUE* value) {
    return ReadMemory(pid, space, address, value);
}

dbreq_result WriteMemoryDefault(uint32_t pid, int32_t space, uint64_t address, MVALUE* value) {
    return WriteMemory(pid, space, address, value);
}

dbreq_result ReadBlock(const TCS_ID& id, int32_t space, uint64_t address, uint32_t count, uint32_t size,
                       uint8_t* buffer, uint32_t flags) {
    (void)flags;
    // The caller's id goes to the lift guard unchanged, while the core is found by the number in
    // it.
    return read_request(kReadBlock, pid_of(id), id, space, address, count, size, buffer, nullptr);
}

dbreq_result WriteBlock(const TCS_ID& id, int32_t space, uint64_t address, uint32_t count, uint32_t size,
                        uint8_t* buffer) {
    return write_request(kWriteBlock, pid_of(id), space, address, count, size, buffer, nullptr);
}

dbreq_result ReadBlockDefault(const TCS_ID& id, int32_t space, uint64_t address, uint32_t count, uint32_t size,
                              uint8_t* buffer, uint32_t flags) {
    return ReadBlock(id, space, address, count, size, buffer, flags);
}

dbreq_result WriteBlockDefault(const TCS_ID& id, int32_t space, uint64_t address, uint32_t count, uint32_t size,
                               uint8_t* buffer) {
    return WriteBlock(id, space, address, count, size, buffer);
}

dbreq_result ReadBlock64(uint32_t pid, int32_t space, uint64_t address, uint32_t count, uint32_t size,
                         uint8_t* buffer) {
    // Callers give just a pid here, so an entity id is built from it for the lift guard.
    return read_request(kReadBlock64, pid, TCS_ID::fromPid(pid), space, address, count, size, buffer, nullptr);
}

dbreq_result WriteBlock64(uint32_t pid, int32_t space, uint64_t address, uint32_t count, uint32_t size,
                          uint8_t* buffer) {
    return write_request(kWriteBlock64, pid, space, address, count, size, buffer, nullptr);
}

dbreq_result ReadMemory64Hook(uint32_t pid, uint32_t space, uint64_t address, MVALUE* value) {
    return read_value(kReadMemory64, pid, static_cast<int32_t>(space), address, value, nullptr);
}

// Takes the copying path, unlike WriteMemory64, because the value is const and the swap would
// change it.
dbreq_result WriteMemory64Hook(uint32_t pid, uint32_t space, uint64_t address, const MVALUE& value) {
    return write_value_copy(kWriteMemory64, pid, space, address, value, nullptr);
}

dbreq_result ReadBlock64Hook(uint32_t pid, uint32_t space, uint64_t start, uint32_t count, uint32_t unitSize,
                             uint8_t* buffer) {
    return ReadBlock64(pid, static_cast<int32_t>(space), start, count, unitSize, buffer);
}

dbreq_result WriteBlock64Hook(uint32_t pid, uint32_t space, uint64_t start, uint32_t count, uint32_t unitSize,
                              const uint8_t* data) {
    return write_block_copy(kWriteBlock64, pid, space, start, count, unitSize, data, nullptr);
}

// The unnamed last argument is ignored. The result lands in the caller's own record, so no copy is
// made for reads.
dbreq_result ReadMemoryErrHook(uint32_t pid, uint32_t space, uint64_t address, MVALUE* value, char** error,
                               uint8_t) {
    return read_value(kReadMemory, pid, static_cast<int32_t>(space), address, value, error);
}

dbreq_result ReadMemory64ErrHook(uint32_t pid, uint32_t space, uint64_t address, MVALUE* value, char** error,
                                 uint8_t) {
    return read_value(kReadMemory64, pid, static_cast<int32_t>(space), address, value, error);
}

dbreq_result WriteMemoryErrHook(uint32_t pid, uint32_t space, uint64_t address, const MVALUE& value, char** error) {
    return write_value_copy(kWriteMemory, pid, space, address, value, error);
}

dbreq_result WriteMemory64ErrHook(uint32_t pid, uint32_t space, uint64_t address, const MVALUE& value, char** error) {
    return write_value_copy(kWriteMemory64, pid, space, address, value, error);
}

dbreq_result ReadBlockErrHook(const TCS_ID& id, uint32_t space, uint64_t start, uint32_t count, uint32_t unitSize,
                              uint8_t* buffer, char** error, uint8_t) {
    return read_request(kReadBlock, pid_of(id), id, static_cast<int32_t>(space), start, count, unitSize, buffer,
                        error);
}

dbreq_result ReadBlock64ErrHook(uint32_t pid, uint32_t space, uint64_t start, uint32_t count, uint32_t unitSize,
                                uint8_t* buffer, char** error, uint8_t) {
    return read_request(kReadBlock64, pid, TCS_ID::fromPid(pid), static_cast<int32_t>(space), start, count,
                        unitSize, buffer, error);
}

// A block that cannot be copied also leaves its reason in *error, through refuse_block, before any
// core is looked up.
dbreq_result WriteBlockErrHook(const TCS_ID& id, uint32_t space, uint64_t start, uint32_t count, uint32_t unitSize,
                               const uint8_t* data, char** error) {
    return write_block_copy(kWriteBlock, pid_of(id), space, start, count, unitSize, data, error);
}

dbreq_result WriteBlock64ErrHook(uint32_t pid, uint32_t space, uint64_t start, uint32_t count, uint32_t unitSize,
                                 const uint8_t* data, char** error) {
    return write_block_copy(kWriteBlock64, pid, space, start, count, unitSize, data, error);
}

dbreq_result RemoteBlockFill(uint32_t pid, int32_t space, uint64_t address, uint32_t count, MVALUE* value) {
    dbcpu* core = FindCoreByPid(pid);
    // The value is checked together with the core because its size enters the length below; a size
    // of 0 never gets that far.
    if (!core || !value_size_ok(value)) return dbreq_result::failure;
    uint64_t length = static_cast<uint64_t>(count) * value->size;
    if (HaveCheckedRanges() && BlockTouchesCheckedRange(address, length)) return dbreq_result::failure;
    // Comes before the translation, so a fill of no elements succeeds even at an address that does
    // not translate. The ordinary read and write path translates first.
    if (length == 0) return dbreq_result::success;
    int32_t out_space = space;
    uint64_t out_address = address;
    if (core->translate_address(space, address, &out_space, &out_address) != dberr_none) return dbreq_result::failure;
    // The swap below works on this local copy, so the caller's value stays in host order. It is
    // done only when entity_protocol is set and the core's order differs; otherwise the bytes go
    // to the core as given.
    MVALUE pattern = *value;
    if (g_dbserv && g_dbserv->entity_protocol && swap_needed(core, pattern.size))
        swap_bytes_in_elements(pattern.bytes, 1, pattern.size);
    return dbreq_of(core->block_fill(out_space, out_address, count, pattern.size, pattern.bytes));
}

dbreq_result FillMemoryRange(uint32_t pid, int32_t space, uint64_t first, uint64_t last, uint8_t byte) {
    // A range of more than 4 GiB is refused rather than cut to 32 bits.
    if (last < first || last - first >= 0xffffffffull) return dbreq_result::failure;
    // A one-byte pattern needs no byte swap and makes the element count equal to the byte count.
    MVALUE value{};
    value.size = 1;
    value.bytes[0] = byte;
    // The range is inclusive, hence the + 1: 0x100 to 0x1ff gives 256. The limit above stops at a
    // difference of 0xfffffffe, whose count 0xffffffff still fits; one more would become 0 in the
    // cast and pass as an empty fill.
    return RemoteBlockFill(pid, space, first, static_cast<uint32_t>(last - first + 1), &value);
}

// The data never comes to the host, so there is no buffer and no byte swap.
dbreq_result RemoteCopyBlock(uint32_t pid, int32_t source_space, uint64_t source, int32_t destination_space,
                             uint64_t destination, uint32_t count, uint32_t size) {
    dbcpu* core = FindCoreByPid(pid);
    if (!core) return dbreq_result::failure;
    uint64_t length = block_length(count, size);
    // Source and destination are both tested over the full length, since the copy reads one and
    // writes the other.
    if (HaveCheckedRanges() &&
        (BlockTouchesCheckedRange(source, length) || BlockTouchesCheckedRange(destination, length)))
        return dbreq_result::failure;
    if (length == 0) return dbreq_result::success;
    int32_t s_space = source_space, d_space = destination_space;
    uint64_t s_address = source, d_address = destination;
    // Both addresses must translate before the copy starts, so a bad destination is found before
    // any memory has changed.
    if (core->translate_address(source_space, source, &s_space, &s_address) != dberr_none) return dbreq_result::failure;
    if (core->translate_address(destination_space, destination, &d_space, &d_address) != dberr_none)
        return dbreq_result::failure;
    return dbreq_of(core->block_copy(s_space, s_address, d_space, d_address, count, size));
}

// The text stays in this module's buffer with or without a host link: one
// ownership rule for every caller, who copies what it keeps, and nothing
// to leak for a caller that forgets to free.
dbreq_result ReadCString(const TCS_ID& id, int32_t space, uint64_t address, const char** text, uint32_t* length) {
    uint32_t pid = pid_of(id);
    uint32_t n = 0;
    // The limit leaves the last place for the NUL. For a target string "AB" the loop breaks with n
    // at 2; without a NUL in the first 1999 bytes it ends with n at 1999. Reading single bytes
    // means that nothing beyond the NUL is requested, which could be checked or untranslatable.
    for (; n < sizeof(g_cstring) - 1; ++n) {
        MVALUE value{};
        value.size = 1;
        // A failure at any byte fails the whole string and leaves *text and *length untouched. The
        // bytes stored so far have already overwritten the text of an earlier call.
        if (ReadMemoryDefault(pid, space, address + n, &value) != dbreq_result::success) return dbreq_result::failure;
        g_cstring[n] = static_cast<char>(value.bytes[0]);
        if (value.bytes[0] == 0) break;
    }
    // Repeats the NUL when the loop found one and supplies it when the string was cut. The result
    // does not tell these apart except that a cut string has length 1999.
    g_cstring[n] = '\0';
    if (text) *text = g_cstring;
    if (length) *length = n;
    return dbreq_result::success;
}

dbreq_result PlaceValueChecked(uint32_t pid, int32_t space, uint64_t address, const MVALUE& new_value,
                               MVALUE* saved) {
    // The caller must set saved->size beforehand, since the read below takes its size from there.
    if (!saved || saved->size != new_value.size) return dbreq_result::failure;
    uint32_t size = new_value.size;
    if (size != 1 && size != 2 && size != 4 && size != 8) return dbreq_result::failure;
    // Must come before the write, or the old value would be lost. When a later step fails, nothing
    // is written back: the caller can restore the memory from *saved.
    if (ReadMemoryDefault(pid, space, address, saved) != dbreq_result::success) return dbreq_result::failure;
    // The write may swap its record in place. With this copy, new_value keeps the host order in
    // which the read-back is compared.
    MVALUE written = new_value;
    if (WriteMemoryDefault(pid, space, address, &written) != dbreq_result::success) return dbreq_result::failure;
    MVALUE check{};
    check.size = new_value.size;
    if (ReadMemoryDefault(pid, space, address, &check) != dbreq_result::success) return dbreq_result::failure;
    // The read-back was swapped to host order if necessary, so the bytes compare directly. Memory
    // that accepted the write but did not keep the value gives failure.
    return dbreq_of(std::memcmp(check.bytes, new_value.bytes, size) == 0);
}

dbreq_result ReadRegister(uint32_t pid, uint16_t number, uint32_t* value) {
    dbcpu* core = FindCoreByPid(pid);
    timing("ReadRegister (entry)");
    log_server(DBLOG_KORVA, "ReadRegister(): KORVA entry, PID %d, Register %d\n", pid, number);
    // Cleared before any test, so each failure below, and the lenient success, leaves 0 instead of
    // an old value.
    if (value) *value = 0;
    if (!core) {
        log_server(DBLOG_KORVA, "ReadRegister(): KORVA exit FAILURE, error finding core information.\n", 0, 0);
        return dbreq_result::failure;
    }
    if (IsProcessRunning(pid)) {
        log_server(DBLOG_KORVA, "ReadRegister(): KORVA exit FAILURE, target is running.\n", 0, 0);
        return dbreq_result::failure;
    }
    infint read_value;
    const dberr answer = core->register_read_by_number(number, &read_value);
    if (answer != dberr_none) {
        if (g_dbserv)
            DbLog(g_dbserv, DBLOG_KORVA, "ReadRegister(): KORVA exit FAILURE, read failed with %s.\n",
                  dberr_name(answer));
        // Strict unless the non-strict setting was chosen: the front end
        // would otherwise take 0 for the register's value.
        bool lenient = g_dbserv && g_dbserv->strict_register_errors_given && !g_dbserv->strict_register_errors;
        // Success is answered only if a server object exists, the setting was given and it is
        // non-strict. If it was never given, the failure is reported, whatever
        // strict_register_errors holds.
        return dbreq_of(lenient);
    }
    // A wider register is cut to its low 32 bits: 0x100000005 reads as 5.
    if (value) *value = static_cast<uint32_t>(read_value.getLow());
    timing("ReadRegister (exit)");
    return dbreq_result::success;
}

dbreq_result WriteRegister(uint32_t pid, uint16_t number, uint32_t value) {
    dbcpu* core = FindCoreByPid(pid);
    timing("WriteRegister (entry)");
    log_server(DBLOG_KORVA, "WriteRegister(): KORVA entry, PID %d, Register %d, value 0x%08x\n", pid, number, value);
    if (!core) {
        log_server(DBLOG_KORVA, "WriteRegister(): KORVA exit FAILURE, error getting core information.\n", 0, 0);
        return dbreq_result::failure;
    }
    if (IsProcessRunning(pid)) {
        log_server(DBLOG_KORVA, "WriteRegister(): KORVA exit FAILURE, target is running.\n", 0, 0);
        return dbreq_result::failure;
    }
    // The value is extended with zeros, not with its sign: 0xffffffff is written as
    // 0x00000000ffffffff to a 64-bit register.
    infint wide(static_cast<uint64_t>(value));
    // The hooks only tell the back end; the write's own answer decides.
    static_cast<void>(core->before_register_write_num(number, value));
    const dberr answer = core->register_write_by_number(number, wide);
    // Called after a failed write too, so the back end sees the two calls in pairs.
    static_cast<void>(core->after_register_write_num(number, value));
    // Runs only after a successful write, as a failed one gives no new register value to react to.
    // It follows the after-write call, so the back end has been told by then.
    if (answer == dberr_none) LeaveCallIfPcMoved(core);
    if (answer != dberr_none) {
        // A failed write is reported as failed whatever the strict setting:
        // answering success would let the front end believe the new value.
        if (g_dbserv)
            DbLog(g_dbserv, DBLOG_KORVA, "WriteRegister(): KORVA exit FAILURE, write failed with %s.\n",
                  dberr_name(answer));
        return dbreq_result::failure;
    }
    timing("WriteRegister (exit)");
    return dbreq_result::success;
}
