// The thread table: creating, binding, resizing and releasing the
// threads' logs, and writing a log to an ".rne" file.
//
// One mutex guards the table, its mapping entries, the default size and
// the dump directory. A thread finds its own log through a thread-local
// pointer (no lock, no system call); the same value sits in an os_tls
// slot whose exit callback releases the log when the thread ends.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_progenv.h"
#include "shared/gen_string.h"
#include "shared/os/os_file.h"
#include "shared/os/os_io.h"
#include "shared/os/os_proc.h"
#include "shared/os/os_thread.h"
#include "shared/os/os_time.h"
#include "shared/qmklog/orvel_block.h"
#include "shared/qmklog/rne_dir.h"

namespace {

// One thread's log. Entries are reused after their thread ends.
struct Entry {
    ORVEL_LogBlock* block;  // NULL: free
    uint8_t* area;          // heap record area (unmapped logs)
    char* map_path;         // mapped logs: the file, its view and size
    void* view;
    uint64_t mapped_size;
    // Stays open for the life of a mapped log, because a resize truncates and maps the file again;
    // -1 when there is no file.
    int fd;
};

struct Table {
    std::mutex lock;
    // The array moves when it grows, so an Entry pointer is good only while the lock is held.
    Entry* entries = nullptr;  // from the C library; count entries
    uint32_t count = 0;        // never decreases
    bool started = false;      // set once the first log exists
    uint32_t log_size = ORVEL_DEFAULT_LOG_SIZE;
    char* dump_directory = nullptr;  // owned copy
    // This pair is taken once, with the first log, and copied into each log's block, so that all
    // logs of the process share one time base.
    uint64_t reference_counter = 0;
    int64_t reference_wall_ns = 0;
    char executable[ORVEL_PATH_SIZE] = {};
};
// Constant initialisation makes the table usable by code that logs from static constructors.
constinit Table g_table;

struct ThreadState {
    ORVEL_LogBlock* block;  // this thread's log
    bool had_log;           // set once bound: a thread being torn down gets no second log
};
constinit thread_local ThreadState t_state = {nullptr, false};

struct Slot {
    os_tls_key key = 0;
    bool ok = false;
};

// Made on first use, once for the process. If that fails, ok stays false and logs still work
// through t_state, but no exit callback releases them.
const Slot& slot() {
    static const Slot s = [] {
        Slot made;
        made.ok = os_tls_create(&made.key, ORVEL_OnThreadExit) == 0;
        return made;
    }();
    return s;
}

// The slot holds the log handle, not the block address, because ORVEL_OnThreadExit receives the
// slot's value and converts it back with ORVEL_BlockOf.
void bind(ORVEL_LogBlock* block) {
    t_state.block = block;
    t_state.had_log = block != nullptr;
    if (slot().ok) os_tls_set(slot().key, ORVEL_LogOf(block));
}

// Leaves had_log set, so the thread still counts as having had its log.
void unbind() {
    t_state.block = nullptr;
    if (slot().ok) os_tls_set(slot().key, nullptr);
}

// Empties the ring. The size must be at least ORVEL_WRAP_RESERVE, or wrap_limit would lie before
// the area; at exactly 16664 bytes it equals start, and at the default 10485760 it is start +
// 10469096.
void reset_pointers(ORVEL_LogBlock* block, uint8_t* area, uint64_t size) {
    block->start = area;
    block->write = area;
    block->wrap_limit = area + size - ORVEL_WRAP_RESERVE;
    block->wrap_end = nullptr;
    block->counter_high = static_cast<uint32_t>(orvel_counter_hook() >> 32);
}

// Digits only, as a 64-bit number; false for none, other characters or
// more than 32 bits.
bool parse_decimal(const char* text, size_t length, uint64_t* out) {
    if (length == 0) return false;
    uint64_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // Testing after each digit keeps value within 32 bits before the next multiplication, so
        // the 64-bit number can't overflow however long the text is.
        if (value > UINT32_MAX) return false;
    }
    *out = value;
    return true;
}

bool size_with_suffix(const char* text, uint32_t* out) {
    if (!text) return false;
    size_t length = std::strlen(text);
    unsigned shift = 0;
    if (length > 0) {
        switch (text[length - 1]) {
        case 'K': case 'k': shift = 10; break;
        case 'M': case 'm': shift = 20; break;
        case 'G': case 'g': shift = 30; break;
        default: break;
        }
        // A lone suffix such as "K" leaves no digits, which parse_decimal refuses.
        if (shift != 0) --length;
    }
    uint64_t number = 0;
    if (!parse_decimal(text, length, &number) || number == 0) return false;
    // The largest number, just under 2^32, shifted by 30 still fits in 64 bits. "64K" gives 65536;
    // "16K" is 16384, below the minimum of 16664, and "4G" is one more than 32 bits hold, so both
    // are refused.
    const uint64_t value = number << shift;
    if (value > UINT32_MAX || value < ORVEL_MIN_LOG_SIZE) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

bool plain_size(const char* text, uint32_t* out) {
    uint64_t value = 0;
    if (!text || !parse_decimal(text, std::strlen(text), &value)) return false;
    if (value == 0 || value < ORVEL_MIN_LOG_SIZE) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// The directory of the mapped logs, decided once; NULL: logs are not mapped.
struct MapDecision {
    char* directory = nullptr;
};

// Later changes to the environment have no effect. When the directory can't be prepared, the
// result stays NULL and the logs live on the heap.
const MapDecision& map_decision() {
    static const MapDecision decision = [] {
        MapDecision made;
        const char* value = os_getenv("QMK_RNE_DUMP_PATH");
        if (!value || !*value || os_getenv("QMK_ORVEL_NO_MAP_LOGS")) return made;
        GenOwned full(gen_full_path(value));
        // Ownership passes to the static decision, which is never freed, since each mapped log
        // created later builds its path from it.
        if (full && rne_private_directory(full.get(), true) == 0) made.directory = full.release();
        return made;
    }();
    return decision;
}

// Sets up entry's log as a mapped file; false leaves nothing behind.
bool create_mapped(Entry* entry, uint32_t size, uint32_t thread_id) {
    char path[ORVEL_PATH_SIZE];
    // The "_map" part keeps this name apart from the one ORVEL_WriteRNEFile uses. Dumping into the
    // same directory would otherwise truncate the file under the live mapping.
    const int n = gen_snprintf(path, sizeof path, "%s/%d_%u_map.rne", map_decision().directory, os_getpid(), thread_id);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return false;
    const int fd = os_open(path, OS_O_RDWR | OS_O_CREAT | OS_O_TRUNC | OS_O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const uint64_t mapped = uint64_t{size} + ORVEL_BLOCK_SIZE;
    // The file must have its full length before it is used through the mapping, since touching
    // pages past its end raises SIGBUS. Growing the emptied file also fills it with zeros, which
    // the block fields not set later rely on. The default size makes 10485760 + 5816 = 10491576
    // bytes.
    void* view = os_ftruncate(fd, static_cast<int64_t>(mapped)) == 0 ? os_map(fd, mapped, 0, false, false) : nullptr;
    if (!view) {
        os_close(fd);
        os_unlink(path);
        return false;
    }
    entry->block = static_cast<ORVEL_LogBlock*>(view);
    entry->area = nullptr;
    entry->map_path = gen_strdup(path);
    entry->view = view;
    entry->mapped_size = mapped;
    entry->fd = fd;
    return true;
}

bool create_unmapped(Entry* entry, uint32_t size) {
    // The C library's allocator: a failure means no log, never the end of
    // the process, and the blocks may outlive the library's hooks at exit.
    auto* block = static_cast<ORVEL_LogBlock*>(std::calloc(1, sizeof(ORVEL_LogBlock)));
    auto* area = static_cast<uint8_t*>(std::calloc(1, size));
    // Either allocation may have failed alone; free accepts NULL, so one path handles both cases.
    if (!block || !area) {
        std::free(block);
        std::free(area);
        return false;
    }
    *entry = Entry{block, area, nullptr, nullptr, 0, -1};
    return true;
}

// Deletes a mapped log's file too, so that file outlasts the log only if the process ends without
// coming here. The cleared block marks the entry as free for the next thread. Call with the lock
// held.
void release(Entry* entry) {
    if (entry->view) {
        os_unmap(entry->view, entry->mapped_size);
        os_close(entry->fd);
        os_unlink(entry->map_path);
        gen_free_hook(entry->map_path);
    } else {
        std::free(entry->area);
        std::free(entry->block);
    }
    *entry = Entry{nullptr, nullptr, nullptr, nullptr, 0, -1};
}

// Call with the lock held and a non-NULL block, as NULL would match a free entry.
Entry* entry_of(ORVEL_LogBlock* block) {
    for (uint32_t i = 0; i < g_table.count; ++i) {
        if (g_table.entries[i].block == block) return &g_table.entries[i];
    }
    return nullptr;
}

void start_process_state() {
    g_table.log_size = ORVEL_ParseLogSize(os_getenv("QMK_ORVEL_LOG_SIZE"), os_getenv("QMK_ORVEL_LOG_BYTES"),
                                          g_table.log_size);
    // The two clocks are read back to back so that the pair describes one moment.
    g_table.reference_counter = orvel_counter_hook();
    g_table.reference_wall_ns = os_realtime_ns();
    if (!os_program_path(g_table.executable, sizeof g_table.executable)) g_table.executable[0] = '\0';
    g_table.started = true;
}

// Call with the lock held. The block comes back bound and busy, ready for the caller's record. One
// pass over the table looks for a log this thread already owns and notes the first free entry.
ORVEL_LogBlock* create_locked() {
    const uint32_t thread_id = os_thread_self();
    Entry* free_entry = nullptr;
    for (uint32_t i = 0; i < g_table.count; ++i) {
        Entry& e = g_table.entries[i];
        if (e.block && e.block->thread_id == thread_id) {
            bind(e.block);
            e.block->busy = 1;
            return e.block;
        }
        if (!e.block && !free_entry) free_entry = &e;
    }
    // ORVEL_OnThreadExit clears the block but not had_log, so a record logged later in the same
    // thread's teardown ends here instead of creating another log.
    if (t_state.had_log) return nullptr;
    if (!g_table.started) start_process_state();
    if (!free_entry) {
        // The table grows by one entry, and only when no entry is free. The old array stays in
        // place until the copy is complete, so a failed allocation changes nothing.
        auto* grown = static_cast<Entry*>(std::calloc(g_table.count + 1, sizeof(Entry)));
        if (!grown) return nullptr;
        if (g_table.count) std::memcpy(grown, g_table.entries, g_table.count * sizeof(Entry));
        std::free(g_table.entries);
        g_table.entries = grown;
        free_entry = &grown[g_table.count];
        // The zeroed entry would otherwise hold 0, which is a real descriptor.
        free_entry->fd = -1;
        ++g_table.count;
    }
    const uint32_t size = g_table.log_size;
    const bool made = ORVEL_MapLogsEnabled() ? create_mapped(free_entry, size, thread_id)
                                             : create_unmapped(free_entry, size);
    // A newly added entry stays in the table with a NULL block, and a later attempt can use it.
    if (!made) return nullptr;
    ORVEL_LogBlock* block = free_entry->block;
    uint8_t* area = free_entry->area ? free_entry->area : reinterpret_cast<uint8_t*>(block) + ORVEL_BLOCK_SIZE;
    block->ident[0] = 0x12;
    block->ident[1] = 2;
    block->ident[2] = 0x44;
    block->thread_id = thread_id;
    reset_pointers(block, area, size);
    block->being_written = 0;
    block->call_records = ORVEL_CallRecords;
    std::memcpy(block->executable, g_table.executable, sizeof block->executable);
    block->reference_wall_ns = g_table.reference_wall_ns;
    block->reference_counter = g_table.reference_counter;
    block->dump_wall_ns = 0;
    block->dump_counter = 0;
    block->valid = 1;
    // Set before bind makes the block reachable, so the log is never visible as idle before the
    // caller has written its record.
    block->busy = 1;
    bind(block);
    return block;
}

// A copy of the remembered dump directory, or false.
bool dump_directory_copy(char* out, size_t size) {
    // The path is copied so that the caller can write files without the lock while another thread
    // replaces the directory.
    std::lock_guard<std::mutex> guard(g_table.lock);
    if (!g_table.dump_directory) return false;
    gen_snprintf(out, size, "%s", g_table.dump_directory);
    return true;
}

}  // namespace

ORVEL_Log ORVEL_CurrentThreadLog() { return ORVEL_LogOf(t_state.block); }

ORVEL_Log ORVEL_CreateThreadLog() {
    ORVEL_KeepErrno keep;
    if (t_state.block) {
        t_state.block->busy = 1;
        return ORVEL_LogOf(t_state.block);
    }
    // Makes the slot before the lock is taken, so bind finds it ready when it runs under the lock.
    slot();
    std::lock_guard<std::mutex> guard(g_table.lock);
    return ORVEL_LogOf(create_locked());
}

ORVEL_Log ORVEL_GetThreadLog() {
    if (t_state.block) return ORVEL_LogOf(t_state.block);
    ORVEL_LogBlock* block = ORVEL_BlockOf(ORVEL_CreateThreadLog());
    // Clears only the flag raised by the creation just above. An existing log returned earlier
    // keeps its flag, which may belong to a record in progress.
    if (block) block->busy = 0;
    return ORVEL_LogOf(block);
}

bool ORVEL_MapLogsEnabled() { return map_decision().directory != nullptr; }

uint32_t ORVEL_ParseLogSize(const char* size_text, const char* bytes_text, uint32_t fallback) {
    uint32_t size = 0;
    // The suffixed text wins when valid: "64K" with "100000" gives 65536, while "16K" with
    // "100000" gives 100000.
    if (size_with_suffix(size_text, &size) || plain_size(bytes_text, &size)) return size;
    return fallback;
}

void ORVEL_OnThreadExit(void* log) {
    ORVEL_KeepErrno keep;
    ORVEL_LogBlock* block = ORVEL_BlockOf(log);
    if (!block) return;
    char directory[ORVEL_PATH_SIZE];
    // The file is written before the lock is taken: the directory copy locks the same
    // non-recursive mutex, and slow file work would hold up other threads. The block must still
    // exist here, so release comes afterwards.
    if (dump_directory_copy(directory, sizeof directory)) ORVEL_WriteRNEFile(directory, log, os_getpid());
    std::lock_guard<std::mutex> guard(g_table.lock);
    if (Entry* e = entry_of(block)) release(e);
    if (t_state.block == block) t_state.block = nullptr;
}

void ORVEL_SetLogSize(uint32_t size) {
    ORVEL_KeepErrno keep;
    if (size < ORVEL_MIN_LOG_SIZE) return;
    // The reservation raises the busy flag, which keeps this thread from recording while the
    // buffer changes. It also fails when a record is already being written, and the resize is then
    // skipped.
    ORVEL_LogBlock* block = ORVEL_ReserveRecord();
    if (!block) return;
    std::lock_guard<std::mutex> guard(g_table.lock);
    Entry* e = entry_of(block);
    if (!e) return;
    if (e->view) {
        // The thread's pointer must not lead to the block while its pages are unmapped.
        unbind();
        const uint64_t wanted = uint64_t{size} + ORVEL_BLOCK_SIZE;
        uint64_t mapped = e->mapped_size;
        if (os_unmap(e->view, e->mapped_size) == 0) {
            // If the file can't change length, mapped keeps the old size and the log comes back at
            // that size; the default for later logs is then left alone.
            if (os_ftruncate(e->fd, static_cast<int64_t>(wanted)) == 0) mapped = wanted;
            e->view = os_map(e->fd, mapped, 0, false, false);
            if (!e->view) {
                // The thread loses its log; it may get a new one later.
                t_state.had_log = false;
                // The view is already gone, so the entry is freed by hand instead of through
                // release. Returning here also avoids the flag writes at the end, which would
                // touch the unmapped block.
                os_close(e->fd);
                os_unlink(e->map_path);
                gen_free_hook(e->map_path);
                *e = Entry{nullptr, nullptr, nullptr, nullptr, 0, -1};
                return;
            }
            e->mapped_size = mapped;
            if (mapped == wanted) g_table.log_size = size;
            // The new view may lie at another address, so the block is taken from it and bound
            // again below.
            block = static_cast<ORVEL_LogBlock*>(e->view);
            e->block = block;
        }
        reset_pointers(block, reinterpret_cast<uint8_t*>(block) + ORVEL_BLOCK_SIZE, e->mapped_size - ORVEL_BLOCK_SIZE);
        bind(block);
    } else {
        // The block's pointers may refer to a freed area between the realloc and reset_pointers.
        block->valid = 0;
        if (auto* area = static_cast<uint8_t*>(std::realloc(e->area, size))) {
            e->area = area;
            g_table.log_size = size;
            reset_pointers(block, area, size);
        } else {
            // A failed realloc leaves the old area in place, and its size is recovered from the
            // limit: for 100000 bytes, 83336 + 16664.
            reset_pointers(block, e->area, static_cast<uint64_t>(block->wrap_limit - block->start) + ORVEL_WRAP_RESERVE);
        }
    }
    block->valid = 1;
    block->busy = 0;
}

void ORVEL_SetDumpDirectory(const char* directory) {
    char* copy = directory ? gen_strdup(directory) : nullptr;
    std::lock_guard<std::mutex> guard(g_table.lock);
    gen_replace_owned(&g_table.dump_directory, copy);
}

void ORVEL_WriteRNEFile(const char* directory, ORVEL_Log log, int32_t process_id) {
    ORVEL_LogBlock* block = ORVEL_BlockOf(log);
    if (!block) return;
    ORVEL_KeepErrno keep;
    // Both clocks are read before any file work, so they describe the same moment. With the
    // reference pair they give the counter's rate: 6000000000 counts over 2000000000 ns is 3 per
    // nanosecond.
    const uint64_t counter = orvel_counter_hook();
    const int64_t wall_ns = os_realtime_ns();
    char default_directory[ORVEL_PATH_SIZE];
    if (!directory) {
        if (rne_default_directory(default_directory, sizeof default_directory) != 0) return;
        directory = default_directory;
    }
    char path[ORVEL_PATH_SIZE];
    const int n = gen_snprintf(path, sizeof path, "%s/%d_%u.rne", directory, process_id, block->thread_id);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return;
    const int fd = os_open(path, OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC | OS_O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // These fields are set before the write because the block itself becomes the head of the file;
    // the copy on disk therefore has being_written at 1.
    block->call_records = ORVEL_CallRecords;
    block->dump_wall_ns = wall_ns;
    block->dump_counter = counter;
    block->being_written = 1;
    // After a wrap the newest records may already reach past the old wrap
    // end; the file keeps whichever lies further.
    const uint8_t* end = block->wrap_end && block->wrap_end > block->write ? block->wrap_end : block->write;
    const auto length = static_cast<uint32_t>(end - block->start);
    // The records follow only a complete block, since its pointers are needed to find them.
    if (os_write_all(fd, block, sizeof *block) == static_cast<int64_t>(sizeof *block)) {
        os_write_all(fd, block->start, length);
    }
    os_close(fd);
    block->being_written = 0;
}

void ORVEL_WriteCurrentThreadLog(const char* directory) {
    if (ORVEL_Log log = ORVEL_CurrentThreadLog()) ORVEL_WriteRNEFile(directory, log, os_getpid());
}

void ORVEL_DumpAllRNEFiles(const char* directory) {
    if (!g_table.started) return;
    ORVEL_WriteCurrentThreadLog(directory);
}

ORVEL_Scope* ORVEL_CreateScope(const char* name) {
    if (!name) return nullptr;
    auto* scope = static_cast<ORVEL_Scope*>(gen_calloc_hook(1, sizeof(ORVEL_Scope)));
    if (!scope) return nullptr;
    scope->name = gen_strdup(name);
    scope->depth = 0;
    return scope;
}

void ORVEL_DestroyScope(ORVEL_Scope* scope) {
    if (!scope) return;
    // The name is freed as the copy ORVEL_CreateScope made, so a scope in static storage with a
    // literal name must not be passed here.
    gen_free_hook(const_cast<char*>(scope->name));
    gen_free_hook(scope);
}

void ORVEL_GetSlotAccess(os_tls_key** slot_out, os_tls_get_fn* get) {
    // A static copy gives callers an address that stays valid for the life of the process, without
    // exposing the const slot.
    static os_tls_key key;
    key = slot().key;
    if (slot_out) *slot_out = &key;
    if (get) *get = os_tls_get;
}
