/*
 * Clears, compares, copies and frees status extras, with the status code deciding which union
 * member is meant. Only StatSysCall involves memory, so copy and destroy branch on that code, and
 * it must still be in place when the record is destroyed. Equality goes from the code through the
 * optional values to the selected data, with helpers for system calls and new processes.
 */
#include "tcserv/tcs_xtra.h"

#include <cstring>

#include "shared/gen_memory.h"
#include "shared/gen_owned.h"

namespace {

// The number of words the call identifier claims, when the array holds
// them all; otherwise -1.
int64_t claimed_words(const SYSCALL_ARGS& s) {
    if (!s.args || s.count == 0) return -1;
    // With args[0] = 0x3000A the claim is 3 words: a count of 5 gives 3, a count of 2 gives -1.
    uint32_t words = static_cast<uint32_t>(s.args[0] >> 16);
    return words <= s.count ? static_cast<int64_t>(words) : -1;
}

bool syscall_equal(const SYSCALL_ARGS& a, const SYSCALL_ARGS& b) {
    int64_t na = claimed_words(a);
    int64_t nb = claimed_words(b);
    if (na >= 0 && nb >= 0) {
        // The counts may differ here, since words behind the claimed ones are not compared.
        return na == nb && std::memcmp(a.args, b.args, static_cast<size_t>(na) * sizeof(uint64_t)) == 0;
    }
    // A list that does not hold the words its identifier claims is compared
    // by the words it has.
    if (a.count != b.count) return false;
    if (!a.args || !b.args) return a.args == b.args || a.count == 0;
    return std::memcmp(a.args, b.args, a.count * sizeof(uint64_t)) == 0;
}

bool new_process_equal(const TCS_XTRA_NEW_PROCESS& a, const TCS_XTRA_NEW_PROCESS& b) {
    // With both ids known the pids are ignored, so equal ids with pids 3 and 7 still match. If
    // either side has type 0, the pids decide.
    if (a.tcs_id_type != 0 && b.tcs_id_type != 0) {
        if (a.tcs_id_num != b.tcs_id_num || a.tcs_id_type != b.tcs_id_type ||
            a.tcs_id_uniquifier != b.tcs_id_uniquifier) {
            return false;
        }
    } else if (a.pid != b.pid) {
        return false;
    }
    return a.type == b.type && a.climbLevel == b.climbLevel;
}

}  // namespace

// Does not free: a record that owns argument words must go through tcs_xtra_destroy first.
void tcs_xtra_init(TCS_XTRA* xtra) { std::memset(static_cast<void*>(xtra), 0, sizeof *xtra); }

bool tcs_xtra_equal(const TCS_XTRA* a, const TCS_XTRA* b) {
    if (a->which != b->which) return false;
    // A value is compared only when both flags are set, so a leftover behind a cleared flag does
    // not matter.
    if (a->haveMinor != b->haveMinor || (a->haveMinor && a->minor != b->minor)) return false;
    if (a->haveCallDepthChange != b->haveCallDepthChange ||
        (a->haveCallDepthChange && a->callDepthChange != b->callDepthChange)) {
        return false;
    }
    if (a->haveSerial != b->haveSerial || (a->haveSerial && a->serial != b->serial)) return false;
    const TCS_XTRA_DATA& x = a->data;
    const TCS_XTRA_DATA& y = b->data;
    switch (a->which) {
    case StatException:
    case StatExited:
    case StatZombie:
        return x.exit_status == y.exit_status;
    case StatHardBreak:
        return x.hardbreak.id == y.hardbreak.id && x.hardbreak.cause == y.hardbreak.cause &&
               x.hardbreak.accessSize == y.hardbreak.accessSize;
    case StatSysCall:
        return syscall_equal(x.syscall, y.syscall);
    case StatNewProcess:
        return new_process_equal(x.new_process, y.new_process);
    case StatPending:
        return x.object.objType == y.object.objType && x.object.objId == y.object.objId;
    case StatMappingChanged:
        return std::memcmp(&x.mapping_change, &y.mapping_change, sizeof x.mapping_change) == 0;
    // The other codes are equal whatever their data hold.
    default:
        return true;
    }
}

void tcs_xtra_copy(TCS_XTRA* destination, const TCS_XTRA* source) {
    std::memcpy(static_cast<void*>(destination), source, sizeof *destination);
    if (source->which != StatSysCall) return;
    const SYSCALL_ARGS& from = source->data.syscall;
    SYSCALL_ARGS& to = destination->data.syscall;
    // The memcpy has left both records pointing at the same words; keeping that pointer would make
    // two destroys free one block.
    to.args = nullptr;
    if (!from.args || from.count == 0) {
        to.count = 0;
        return;
    }
    to.args = static_cast<uint64_t*>(gen_calloc_hook(from.count, sizeof(uint64_t)));
    std::memcpy(to.args, from.args, from.count * sizeof(uint64_t));
}

void tcs_xtra_destroy(TCS_XTRA* xtra) {
    if (xtra->which != StatSysCall) return;
    gen_free_and_clear(&xtra->data.syscall.args);
    xtra->data.syscall.count = 0;
}
