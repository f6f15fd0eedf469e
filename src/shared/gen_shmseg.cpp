/*
 * Tracks open segments in a hash table of records keyed by descriptor. The order of calls is open,
 * map, unmap: qmk_shmseg_open makes the record, qmk_shmseg_map stores the view in it, and
 * qmk_shmseg_unmap finds the record by that view and releases descriptor, record and mapping
 * together.
 */
#include "shared/gen_shmseg.h"

#include <cerrno>

#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/genout.h"
#include "shared/os/os_io.h"
#include "shared/os/os_shm.h"

namespace {

constexpr uint32_t kBuckets = 63;
ShmsegRecord* g_table[kBuckets];
uint32_t g_counter = 0;
uint32_t g_pid = 0;
bool g_have_pid = false;

void segment_name(char* buffer, size_t size, uint32_t number) {
    gen_snprintf(buffer, size, "/QMK_%u", number);
}

ShmsegRecord** bucket_of(uint32_t handle) { return &g_table[handle % kBuckets]; }

void close_handle(int fd) { os_close(fd); }

}  // namespace

void qmk_shmseg_init() {}

void qmk_shmseg_reset_numbering(uint32_t pid) {
    g_pid = pid;
    g_have_pid = true;
    g_counter = 0;
}

uint32_t qmk_shmseg_next_id() {
    if (!g_have_pid) {
        g_pid = static_cast<uint32_t>(os_getpid());
        g_have_pid = true;
    }
    for (;;) {
        // The counter goes into the upper 16 bits: process id 1234 and counter 2 give 1234 +
        // 131072 = 132306. The counter starts over after 65536 steps.
        uint32_t number = g_pid | (g_counter << 16);
        g_counter = (g_counter + 1) & 0xFFFF;
        if (number != 0xFFFFFFFFu) return number;
    }
}

ShmsegRecord* qmk_shmseg_find(uint32_t handle) {
    for (ShmsegRecord* r = *bucket_of(handle); r; r = r->next) {
        if (r->handle == handle) return r;
    }
    return nullptr;
}

ShmsegRecord* qmk_shmseg_create(uint32_t handle) {
    if (ShmsegRecord* existing = qmk_shmseg_find(handle)) {
        gen_error("qmk_shmseg_create: id collision");
        return existing;
    }
    auto* record = static_cast<ShmsegRecord*>(gen_calloc_hook(1, sizeof(ShmsegRecord)));
    record->handle = handle;
    ShmsegRecord** bucket = bucket_of(handle);
    record->next = *bucket;
    *bucket = record;
    return record;
}

int32_t qmk_shmseg_open(uint32_t* number, uint32_t size, bool create) {
    if (!number) return -1;
    char name[32];
    int fd = -1;
    if (create) {
        // Every number of the 16-bit counter is tried at most once.
        for (uint32_t tries = 0; tries <= 0xFFFF && fd < 0; ++tries) {
            *number = qmk_shmseg_next_id();
            segment_name(name, sizeof name, *number);
            fd = os_shm_create(name, size);
            // A name already taken leads to the next number; any other failure ends the search at
            // once.
            if (fd < 0 && errno != EEXIST) return -1;
        }
        if (fd < 0) return -1;
    } else {
        segment_name(name, sizeof name, *number);
        fd = os_shm_open_existing(name);
        if (fd < 0) return -1;
        // A segment smaller than the caller expects would fault on access;
        // one of another user is not ours to write into.
        int64_t actual = os_shm_size(fd);
        if (actual < static_cast<int64_t>(size) || actual <= 0) {
            close_handle(fd);
            // Set after the close, which may change errno itself.
            errno = EINVAL;
            return -1;
        }
        if (os_shm_owned_by_self(fd) != 1) {
            close_handle(fd);
            errno = EACCES;
            return -1;
        }
    }
    ShmsegRecord* record = qmk_shmseg_create(static_cast<uint32_t>(fd));
    record->size = size;
    record->creator = create;
    record->number = *number;
    return fd;
}

void* qmk_shmseg_map(int32_t handle, bool read_only) {
    if (handle < 0) return nullptr;
    ShmsegRecord* record = qmk_shmseg_find(static_cast<uint32_t>(handle));
    // A segment opened with size 0 has its real size looked up and recorded, because
    // qmk_shmseg_unmap needs the mapped length.
    uint64_t size = record && record->size ? record->size : 0;
    if (size == 0) {
        int64_t actual = os_shm_size(handle);
        if (actual <= 0) return nullptr;
        size = static_cast<uint64_t>(actual);
        if (record) record->size = size;
    }
    void* view = os_shm_map(handle, size, read_only);
    // A record holds one view, so map each handle once: a second view would replace the first,
    // which qmk_shmseg_unmap could then not find.
    if (view && record) record->view = view;
    return view;
}

int qmk_shmseg_unmap(void* view) {
    if (!view) return -1;
    for (uint32_t b = 0; b < kBuckets; ++b) {
        // link is the address of the pointer that leads to the record, so the first record of a
        // bucket is unlinked like the others.
        for (ShmsegRecord** link = &g_table[b]; *link; link = &(*link)->next) {
            ShmsegRecord* record = *link;
            if (record->view != view) continue;
            *link = record->next;
            // The record is unlinked before this, because the system may give the closed
            // descriptor's number to the next open. The mapping outlives both the close and the
            // removal of the name, so it can be undone last.
            close_handle(static_cast<int>(record->handle));
            if (record->creator) {
                char name[32];
                segment_name(name, sizeof name, record->number);
                os_shm_remove(name);
            }
            uint64_t size = record->size;
            gen_free_hook(record);
            return os_shm_unmap(view, size);
        }
    }
    // Without a record the view's length is unknown, and POSIX cannot
    // unmap a view without it.
    errno = EINVAL;
    return -1;
}
