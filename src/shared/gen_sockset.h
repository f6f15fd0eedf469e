// Socket sets: waiting on many sockets at once for reading, writing or an
// exceptional condition (out-of-band data), select-style, on top of poll.
//
// The caller clears a set, adds sockets with the events it wants, waits
// through the set with a time-out, then asks per socket which of them are
// ready. There is no limit on the number of sockets or on descriptor
// numbers. The ready answers come from a hash table, so a query costs
// constant time however many sockets are waited on. The set's storage is
// kept and reused from round to round: a steady number of sockets
// allocates nothing after the first rounds.
//
// The caller owns the set: a zero-initialised GenSocketSet before the
// first clear, released with gen_sockset_free. One thread per set.
#pragma once

#include <cstdint>

struct os_pollfd;
struct os_timeval;

enum : uint32_t {
    GEN_SOCK_READ = 1,
    GEN_SOCK_WRITE = 2,
    GEN_SOCK_EXCEPT = 4,
};

// The sockets added for one kind of event, in the order added.
struct GenFdSet {
    uint32_t count;
    uint32_t capacity;
    int32_t* sockets;
};

struct GenSockHashEntry {
    int32_t socket;
    uint32_t flags;
    GenSockHashEntry* next;
};

// Ready flags per socket. Entries are never released while the set
// lives: clearing moves them to the free list for later insertions.
struct GenSockHash {
    int32_t bucket_count;  // a power of two; 0 before first use
    int32_t entry_count;
    GenSockHashEntry** buckets;
    GenSockHashEntry* free_list;
};

struct GenSocketSet {
    int32_t highest_plus_one;  // 0 when nothing was added since the clear
    GenFdSet read;
    GenFdSet write;
    GenFdSet except;
    GenSockHash* hash;
    // The poll records of the last wait, kept for reuse.
    os_pollfd* records;
    uint32_t record_capacity;
};

// Thomas Wang's integer hash, in unsigned 64-bit arithmetic.
uint64_t gen_int_hash(uint64_t key);

void gen_sockset_clear(GenSocketSet* set);
// Adds the socket to the set of each flag given (no duplicate check). A
// negative socket is ignored.
void gen_sockset_add(int32_t socket, GenSocketSet* set, uint32_t flags);
// Waits until a socket of the set is ready or the time-out (NULL: none)
// has passed. Answers the number of (socket, event) pairs ready, 0 on
// time-out, -1 on failure (errno; EBADF for a socket that is not open),
// and leaves only the ready sockets in each of the three sets. With no
// socket added it sleeps for the time-out instead (without end for NULL)
// and answers 0. Readable includes end of data and a pending error,
// writable a pending error, the way select reports them.
int gen_sockset_select(GenSocketSet* set, const os_timeval* timeout);
// The flags of flags that the last wait found ready for the socket.
uint32_t gen_sockset_isset(int32_t socket, const GenSocketSet* set, uint32_t flags);
// Releases the set's storage; the set is zero afterwards.
void gen_sockset_free(GenSocketSet* set);
