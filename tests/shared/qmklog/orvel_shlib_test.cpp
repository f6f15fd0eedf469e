/*
 * Opens real shared libraries and checks what the logging registration hands them. A test library
 * copies the 72-byte record it receives and counts the calls; the test then reads that copy by
 * byte offset and uses the function pointers in it as a library would. A library with an unknown
 * version must see no call.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "shared/gen_memory.h"
#include "shared/gen_shlib.h"
#include "shared/qmklog/orvel_block.h"
#include "shared/qmklog/qmklog.h"

namespace {

// Copies the bytes out, because a byte buffer promises no alignment for a T.
template <typename T>
T field(const unsigned char* record, size_t offset) {
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

struct Library {
    explicit Library(const char* path) : handle(qmk_open_shared_library(path, nullptr)) {}
    ~Library() {
        if (handle) qmk_close_shared_library(handle);
    }
    // A copy would close the same handle twice.
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    template <typename Fn>
    Fn get(const char* name) {
        return reinterpret_cast<Fn>(qmk_get_shared_library_func_ptr(handle, name));
    }
    void* handle;
};

TEST(SharedLibraryLoggingTest, ALoadedLibraryIsHandedTheLoggingContext) {
    const qmk_shlib_log_register_fn saved = qmk_shlib_log_register_hook;
    // Registration happens while the library is being opened, so the hook must be in place before
    // that. It is put back ahead of the first assertion, which could leave the test early.
    qmk_shlib_log_register_hook = QMKLog_RegisterSharedLibrary;
    Library lib(ORVEL_SHLIB_TESTLIB);
    qmk_shlib_log_register_hook = saved;
    ASSERT_NE(lib.handle, nullptr);
    ASSERT_EQ(lib.get<int (*)()>("shlib_log_calls")(), 1);
    const unsigned char* record = lib.get<const unsigned char* (*)()>("shlib_log_record")();

    EXPECT_EQ(record[0], 4);
    EXPECT_EQ(field<void*>(record, 8), reinterpret_cast<void*>(&ORVEL_CreateThreadLog));
    EXPECT_EQ(field<uint8_t*>(record, 24), &ORVEL_CallRecords);
    EXPECT_EQ(record[48], 1);
    EXPECT_EQ(field<void*>(record, 56), nullptr);  // logging is not suppressed
    EXPECT_EQ(field<void*>(record, 64), nullptr);

    // What the library reaches through the slot is the thread's own log
    // (made on first use: the thread's log is asked for first, so that
    // the check holds whichever test ran before).
    auto slot_access = field<void (*)(os_tls_key**, os_tls_get_fn*)>(record, 16);
    os_tls_key* key = nullptr;
    os_tls_get_fn get = nullptr;
    slot_access(&key, &get);
    ASSERT_NE(key, nullptr);
    ASSERT_NE(get, nullptr);
    const ORVEL_Log own = ORVEL_GetThreadLog();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(get(*key), own);

    // Its blocks come from the program's hooks.
    auto calloc_fn = field<void* (*)(uint64_t, uint64_t)>(record, 40);
    auto free_fn = field<void (*)(void*)>(record, 32);
    // 4 times 8 is 32 bytes, so block[31] below is the last one and shows that the memory is
    // zeroed.
    auto* block = static_cast<uint8_t*>(calloc_fn(4, 8));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[31], 0);
    free_fn(block);
}

TEST(SharedLibraryLoggingTest, AnUnknownVersionGetsNothing) {
    Library lib(ORVEL_SHLIB_OLDLIB);
    ASSERT_NE(lib.handle, nullptr);
    ORVEL_RegisterSharedLibrary(lib.handle);
    EXPECT_EQ(lib.get<int (*)()>("shlib_log_calls")(), 0);
    // A null handle must be accepted without a crash.
    ORVEL_RegisterSharedLibrary(nullptr);
}

}  // namespace
