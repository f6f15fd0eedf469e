// Entity ids: construction, order, pid conversion, fresh numbers, the
// ownership rule between types and the text form of an id.
#include <cstring>
#include <map>

#include "shared/gen_format.h"
#include "shared/genout.h"
#include "tcserv/tcs_entity.h"
#include "tcserv/tcs_entity_text.h"

// Gives entity ids their constants, comparison, pid conversion, numbering and text form. The
// prefix table drives both directions of the text form: formatting looks a prefix up by type code,
// and parsing tries the prefixes in turn to recover the code. Fresh ids draw on two separate
// sources, a counter per type for numbers and one shared counter for uniquifiers. The pid helpers
// warn and return 0 or the invalid id when handed an id of the wrong type.
const char* const tcs_entity_type_names[TCS_ENTITY_TYPE_MAX + 1] = {
    "INVALID", "Debugger", "Remote",        "Cluster", "Board", "Memory",
    "CPU",     "Application", "Address Space", "Thread",  "Group", "MAX/INVALID",
};

// constinit forces initialisation at compile time, so static initialisers in other source files
// can use these two constants in whatever order they run.
constinit const TCS_ID TCS_ID_INVALID;
constinit const TCS_ID TCS_ID_THREAD_ZERO(0u, TCS_ENTITY_TYPE_THREAD, 0, false);

namespace {

// Starts closed and is opened by allowHostOnlyFlag; setHostOnlyFlag checks it before marking an
// id.
bool g_host_only_allowed = false;
// Starts at 1 because 0 means no uniquifier: toPid accepts only 0, and the text form leaves it
// out.
int32_t g_next_uniquifier = 1;
// Last number handed out per type; main thread only.
std::map<int32_t, uint64_t> tcs_type_counters;

// The text prefix of each type that has a text form, indexed by type code.
const char* const kTypePrefixes[TCS_ENTITY_TYPE_MAX] = {
    nullptr, nullptr, "Rmt:", nullptr, nullptr, nullptr, "CPU:", "App:", "Adr:", "Thr:", "Grp:",
};

// Gives nullptr both for a code outside the table and for a type without a text form, so callers
// need one test for the two cases.
const char* type_prefix(int32_t type_code) {
    if (type_code < 0 || type_code >= TCS_ENTITY_TYPE_MAX) return nullptr;
    return kTypePrefixes[type_code];
}

}  // namespace

void TCS_ID::warnHostOnly() { gen_warning("Attempting to create a host only TCS_ID.\n"); }

void TCS_ID::setHostOnlyFlag() {
    gen_assert_failed(isHostOnlyFlagAllowed(), "TCS_ID::isHostOnlyFlagAllowed()", __FILE__, __LINE__, 0);
    hostOnly = 1;
}

bool TCS_ID::isHostOnlyFlagAllowed() { return g_host_only_allowed; }
void TCS_ID::allowHostOnlyFlag() { g_host_only_allowed = true; }

bool TCS_ID::operator==(const TCS_ID& other) const {
    // Ids of type 0 are all equal to each other, whatever their number, uniquifier or flag.
    if (type == 0 && other.type == 0) return true;
    return number == other.number && type == other.type && uniquifier == other.uniquifier &&
           hostOnly == other.hostOnly;
}

bool TCS_ID::operator<(const TCS_ID& other) const {
    if (type != other.type) return type < other.type;
    if (number != other.number) return number < other.number;
    if (uniquifier != other.uniquifier) return uniquifier < other.uniquifier;
    return (hostOnly != 0) < (other.hostOnly != 0);
}

uint32_t TCS_ID::toPid() const {
    if (type != TCS_ENTITY_TYPE_THREAD) {
        gen_warning("Attempting to convert a non-thread type TCS_ID into a PID.\n");
        return 0;
    }
    if (uniquifier != 0) {
        gen_warning("Attempting to convert a thread type TCS_ID with a non-0 uniquifier to a PID.\n");
        return 0;
    }
    return numberToPid(number);
}

TCS_ID TCS_ID::fromPid(uint32_t pid) { return TCS_ID(pidToNumber(pid), TCS_ENTITY_TYPE_THREAD, 0, false); }

TCS_ID TCS_ID::threadId(uint32_t pid) { return TCS_ID(pid, TCS_ENTITY_TYPE_THREAD, 0, false); }

// Keeps only the number; the type becomes thread, and the uniquifier and host-only flag are
// dropped.
TCS_ID TCS_ID::threadIdOf(const TCS_ID& id) {
    if (id == TCS_ID_INVALID) return TCS_ID_THREAD_ZERO;
    return TCS_ID(id.number, TCS_ENTITY_TYPE_THREAD, 0, false);
}

TCS_ID TCS_ID::nextOfType(int32_t type_code) {
    // A type seen for the first time gets a zero counter from the map, so its first id has number
    // 1. The reference makes the increment land in the map.
    uint64_t& last = tcs_type_counters[type_code];
    ++last;
    return TCS_ID(last, type_code, 0, false);
}

TCS_ID TCS_ID::withNewUniquifier(uint64_t num, int32_t type_code, bool host_only) {
    TCS_ID id(num, type_code, g_next_uniquifier, host_only);
    ++g_next_uniquifier;
    return id;
}

// The pid argument is a fallback, returned only when the id is invalid. A thread id takes
// precedence over it, and its uniquifier must be 0 or toPid gives 0.
uint32_t pidFromTcsId(uint32_t pid, const TCS_ID& id) {
    if (id.type == TCS_ENTITY_TYPE_THREAD) return id.toPid();
    if (id != TCS_ID_INVALID) {
        gen_warning("Unable to convert non-thread TCS_ID to a pid.\n");
        return 0;
    }
    return pid;
}

// Differs from pidFromTcsId in converting a thread id's number even when its uniquifier is not 0.
uint32_t pidFromTcsIdAlt(uint32_t pid, const TCS_ID& id) {
    if (id.type == TCS_ENTITY_TYPE_THREAD) return numberToPid(id.number);
    if (id != TCS_ID_INVALID) {
        gen_warning("Unable to convert non-thread TCS_ID to a pid.\n");
        return 0;
    }
    return pid;
}

TCS_ID tcsIdFromPid(uint32_t pid, const TCS_ID& id) {
    if (id.type == TCS_ENTITY_TYPE_THREAD) return id;
    if (id != TCS_ID_INVALID) {
        gen_warning("Unable to interchange a non-thread TCS_ID and a pid.\n");
        return TCS_ID_INVALID;
    }
    return TCS_ID::fromPid(pid);
}

bool tcs_entity_type_can_own(int32_t owner, int32_t owned) {
    if (owner == TCS_ENTITY_TYPE_INVALID || owner == TCS_ENTITY_TYPE_MAX || owned == TCS_ENTITY_TYPE_INVALID ||
        owned == TCS_ENTITY_TYPE_MAX) {
        gen_warning("Attempting to determine TCS_ENTITY_TYPE ownership of an invalid type.\n");
        return false;
    }
    // The order of these tests matters. Types up to remote may own a group, and a group may own
    // every valid type, another group included; only then are groups refused to the remaining
    // owners. Other pairs follow the type codes, so an application owns a thread but not the
    // reverse.
    if (owner <= TCS_ENTITY_TYPE_REMOTE && owned == TCS_ENTITY_TYPE_GROUP) return true;
    if (owner == TCS_ENTITY_TYPE_GROUP) return true;
    if (owned == TCS_ENTITY_TYPE_GROUP) return false;
    return owner < owned;
}

bool tcs_id_format_buffer(const TCS_ID& id, char (&buffer)[TCS_ID_TEXT_SIZE]) {
    buffer[0] = '\0';
    const char* prefix = type_prefix(id.type);
    if (!prefix) {
        gen_warning("Unknown group type %d\n", id.type);
        return false;
    }
    // Thread number 0x1a with uniquifier 2 becomes Thr:0x1a(0x2). The host-only flag is not
    // written, and parsing sets it to false.
    int n = gen_snprintf(buffer, sizeof buffer, "%s0x%I64x", prefix, id.number);
    if (id.uniquifier != 0) gen_snprintf(buffer + n, sizeof buffer - n, "(0x%x)", id.uniquifier);
    return true;
}

// Writes end and id only on success. A null text skips the prefix loop and fails as unreadable
// before it is used.
bool tcs_id_parse(const char* text, const char** end, TCS_ID* id) {
    int32_t type_code = -1;
    for (int32_t t = 0; t < TCS_ENTITY_TYPE_MAX && text; ++t) {
        const char* prefix = type_prefix(t);
        if (prefix && std::strncmp(text, prefix, std::strlen(prefix)) == 0) {
            type_code = t;
            break;
        }
    }
    if (type_code < 0) {
        gen_error("Invalid TCS_ENTITY string, TCS_ID not readable.");
        return false;
    }
    const char* at = text + std::strlen(kTypePrefixes[type_code]);
    uint64_t num = 0;
    const char* after = tcs_text_read_hex(at, &num);
    if (after == at) {
        gen_error("Invalid TCS_ENTITY string, number not recognized.");
        return false;
    }
    at = after;
    uint64_t uniq = 0;
    if (*at == '(') {
        ++at;
        after = tcs_text_read_hex(at, &uniq);
        if (after == at) {
            gen_error("Invalid TCS_ENTITY string, uniquifier not recognized.");
            return false;
        }
        if (*after != ')') {
            gen_error("Invalid TCS_ENTITY string, uniquifier termination not seen.");
            return false;
        }
        at = after + 1;
    }
    *end = at;
    *id = TCS_ID(num, type_code, static_cast<int32_t>(static_cast<uint32_t>(uniq)), false);
    return true;
}
