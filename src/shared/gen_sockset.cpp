/*
 * Waits on three lists of sockets with one poll call and records which of them turned out ready.
 * Adding puts a socket on the list of each requested event. A wait lays the lists out as poll
 * records, read first, then write, then except, and walks the records in that same order to shrink
 * each list to its ready sockets. The same walk files the ready flags in a hash table, which is
 * what the per-socket query reads. A clear starts the next round by emptying lists and table while
 * keeping their memory.
 */
#include "shared/gen_sockset.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "shared/gen_memory.h"
#include "shared/genout.h"
#include "shared/os/os_poll.h"
#include "shared/os/os_time.h"

namespace {

constexpr uint32_t kFirstCapacity = 64;
constexpr int32_t kFirstBuckets = 16;

// What poll reports that select counts as ready in each set: end of data
// and a pending error make a socket readable, a pending error writable.
constexpr int16_t kReadReady = OS_POLL_IN | OS_POLL_HUP | OS_POLL_ERR;
constexpr int16_t kWriteReady = OS_POLL_OUT | OS_POLL_ERR;
constexpr int16_t kExceptReady = OS_POLL_PRI;

void* checked(void* p) {
    if (!p) gen_fatal(1, "could not allocate memory!");
    return p;
}

void* grow(void* p, uint64_t count, uint64_t size) {
    return checked(gen_realloc_array(p, count, size));
}

void fdset_reset(GenFdSet* s) {
    if (s->capacity == 0) {
        s->sockets = static_cast<int32_t*>(grow(s->sockets, kFirstCapacity, sizeof(int32_t)));
        s->capacity = kFirstCapacity;
    }
    s->count = 0;
}

void fdset_append(GenFdSet* s, int32_t socket) {
    if (s->count + 1 > s->capacity) {
        // Capacities run 64, 128, 256 and so on. The capacity can be 0 here when a zeroed set gets
        // sockets before its first clear.
        const uint32_t capacity = s->capacity ? s->capacity * 2 : kFirstCapacity;
        s->sockets = static_cast<int32_t*>(grow(s->sockets, capacity, sizeof(int32_t)));
        s->capacity = capacity;
    }
    s->sockets[s->count++] = socket;
}

// The chain of the socket's bucket; the hash has buckets.
GenSockHashEntry*& bucket_of(const GenSockHash* h, int32_t socket) {
    // With a power of two the mask keeps the low bits: 16 buckets give 15, so indexes run from 0
    // to 15. A count of 0 would make the mask all ones, hence the need for buckets.
    const uint64_t mask = static_cast<uint64_t>(h->bucket_count) - 1;
    return h->buckets[gen_int_hash(static_cast<uint32_t>(socket)) & mask];
}

GenSockHashEntry* find_entry(const GenSockHash* h, int32_t socket) {
    if (!h || h->bucket_count == 0) return nullptr;
    GenSockHashEntry* e = bucket_of(h, socket);
    while (e && e->socket != socket) e = e->next;
    return e;
}

// Puts e at the tail of its chain and overwrites e->next, so a caller walking a list through e
// must read the next pointer first. It does not look for a duplicate.
void hash_link(GenSockHash* h, GenSockHashEntry* e) {
    e->next = nullptr;
    GenSockHashEntry** slot = &bucket_of(h, e->socket);
    while (*slot) slot = &(*slot)->next;
    *slot = e;
}

// Doubles the buckets (16 on first use) and links every entry anew.
void hash_grow(GenSockHash* h) {
    // The entries are strung on one list first, because the array holding the chain heads is about
    // to be resized and zeroed.
    GenSockHashEntry* all = nullptr;
    for (int32_t i = 0; i < h->bucket_count; ++i) {
        for (GenSockHashEntry* e = h->buckets[i]; e;) {
            GenSockHashEntry* next = e->next;
            e->next = all;
            all = e;
            e = next;
        }
    }
    const int32_t count = h->bucket_count ? h->bucket_count * 2 : kFirstBuckets;
    h->buckets = static_cast<GenSockHashEntry**>(grow(h->buckets, static_cast<uint64_t>(count), sizeof(void*)));
    // The resized array still holds old chain heads and its new part is not initialised; hash_link
    // needs every chain to start empty.
    std::memset(h->buckets, 0, static_cast<size_t>(count) * sizeof(void*));
    h->bucket_count = count;
    while (all) {
        GenSockHashEntry* next = all->next;
        hash_link(h, all);
        all = next;
    }
}

void hash_set(GenSockHash* h, int32_t socket, uint32_t flags) {
    // Grows once there are as many entries as buckets: with 16 of 16 filed, the next call goes to
    // 32. On first use 0 equals 0, which creates the buckets before bucket_of needs them.
    if (h->entry_count == h->bucket_count) hash_grow(h);
    GenSockHashEntry* e = find_entry(h, socket);
    if (!e) {
        if (h->free_list) {
            e = h->free_list;
            h->free_list = e->next;
        } else {
            e = static_cast<GenSockHashEntry*>(checked(gen_calloc_hook(1, sizeof(GenSockHashEntry))));
        }
        e->socket = socket;
        e->flags = 0;
        hash_link(h, e);
        ++h->entry_count;
    }
    e->flags |= flags;
}

void hash_clear(GenSockHash* h) {
    for (int32_t i = 0; i < h->bucket_count; ++i) {
        while (GenSockHashEntry* e = h->buckets[i]) {
            h->buckets[i] = e->next;
            e->next = h->free_list;
            h->free_list = e;
        }
    }
    h->entry_count = 0;
}

GenSockHash* hash_of(GenSocketSet* set) {
    if (!set->hash) set->hash = static_cast<GenSockHash*>(checked(gen_calloc_hook(1, sizeof(GenSockHash))));
    return set->hash;
}

// The time-out in milliseconds, from 0 to INT32_MAX; rounded up for poll,
// so that a time-out under a millisecond still waits.
int32_t timeout_ms(const os_timeval& t, bool round_up) {
    // 1500 microseconds become 2 rounded up, (1500 + 999) / 1000, and 1 rounded down.
    const int64_t ms = static_cast<int64_t>(t.seconds) * 1000 + (t.microseconds + (round_up ? 999 : 0)) / 1000;
    // A negative value must not reach poll, which would take it as a wait without end.
    if (ms < 0) return 0;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

// Keeps the sockets of s whose records (from *record on, one per socket)
// show ready, and files them under flag; answers how many.
int keep_ready(GenFdSet* s, const os_pollfd*& record, int16_t ready, uint32_t flag, GenSockHash* h) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < s->count; ++i, ++record) {
        if (!(record->revents & ready)) continue;
        // kept never runs ahead of i, so compacting in place overwrites no socket still to be
        // looked at.
        s->sockets[kept++] = s->sockets[i];
        hash_set(h, s->sockets[i], flag);
    }
    s->count = kept;
    return static_cast<int>(kept);
}

}  // namespace

uint64_t gen_int_hash(uint64_t key) {
    key += ~(key << 15);
    key ^= key >> 10;
    key += key << 3;
    key ^= key >> 6;
    key += ~(key << 11);
    key ^= key >> 16;
    return key;
}

void gen_sockset_clear(GenSocketSet* set) {
    set->highest_plus_one = 0;
    fdset_reset(&set->read);
    fdset_reset(&set->write);
    fdset_reset(&set->except);
    hash_clear(hash_of(set));
}

void gen_sockset_add(int32_t socket, GenSocketSet* set, uint32_t flags) {
    if (socket < 0) return;
    // The wait uses this only to tell whether anything was added; poll itself needs no highest
    // number.
    if (socket >= set->highest_plus_one) set->highest_plus_one = socket + 1;
    if (flags & GEN_SOCK_READ) fdset_append(&set->read, socket);
    if (flags & GEN_SOCK_WRITE) fdset_append(&set->write, socket);
    if (flags & GEN_SOCK_EXCEPT) fdset_append(&set->except, socket);
}

int gen_sockset_select(GenSocketSet* set, const os_timeval* timeout) {
    GenSockHash* h = hash_of(set);
    if (set->highest_plus_one <= 0) {
        hash_clear(h);
        if (!timeout) {
            for (;;) os_sleep_ms(INT32_MAX);
        }
        os_sleep_ms(timeout_ms(*timeout, false));
        return 0;
    }
    const struct {
        GenFdSet* set;
        int16_t events;
    } kinds[] = {{&set->read, OS_POLL_IN}, {&set->write, OS_POLL_OUT}, {&set->except, OS_POLL_PRI}};
    // One record per list entry, so a socket added for reading and writing has two.
    const uint32_t total = set->read.count + set->write.count + set->except.count;
    if (total > set->record_capacity) {
        set->records = static_cast<os_pollfd*>(grow(set->records, total, sizeof(os_pollfd)));
        set->record_capacity = total;
    }
    os_pollfd* record = set->records;
    for (const auto& kind : kinds) {
        for (uint32_t i = 0; i < kind.set->count; ++i, ++record) *record = {kind.set->sockets[i], kind.events, 0};
    }
    const int result = os_poll(set->records, total, timeout ? timeout_ms(*timeout, true) : -1);
    // Cleared before the result is tested, so that after a time-out or failure no socket shows
    // flags from an earlier wait.
    hash_clear(h);
    if (result <= 0) return result;
    for (uint32_t i = 0; i < total; ++i) {
        // poll marks a descriptor that is not open in its record instead of failing as select
        // does. Checking all records before keep_ready runs leaves the three lists untouched on
        // this failure.
        if (set->records[i].revents & OS_POLL_NVAL) {
            errno = EBADF;
            return -1;
        }
    }
    const os_pollfd* next = set->records;
    // next advances by reference through the three calls, so they must follow the order of kinds:
    // with 2 read entries and 1 write entry, records 0 and 1 belong to read and 2 to write.
    int ready = keep_ready(&set->read, next, kReadReady, GEN_SOCK_READ, h);
    ready += keep_ready(&set->write, next, kWriteReady, GEN_SOCK_WRITE, h);
    ready += keep_ready(&set->except, next, kExceptReady, GEN_SOCK_EXCEPT, h);
    return ready;
}

uint32_t gen_sockset_isset(int32_t socket, const GenSocketSet* set, uint32_t flags) {
    const GenSockHashEntry* e = find_entry(set->hash, socket);
    return e ? e->flags & flags : 0;
}

void gen_sockset_free(GenSocketSet* set) {
    if (GenSockHash* h = set->hash) {
        // Clearing moves the entries in use to the free list, so the one loop below releases them
        // all.
        hash_clear(h);
        while (GenSockHashEntry* e = h->free_list) {
            h->free_list = e->next;
            gen_free_hook(e);
        }
        gen_free_hook(h->buckets);
        gen_free_hook(h);
    }
    gen_free_hook(set->read.sockets);
    gen_free_hook(set->write.sockets);
    gen_free_hook(set->except.sockets);
    gen_free_hook(set->records);
    *set = GenSocketSet{};
}
