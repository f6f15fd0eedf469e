/*
 * Exercises the four operations on TCS_XTRA: init, equal, copy and destroy. Two small builders
 * supply the inputs: one starts from an initialised struct and sets its status, the other adds a
 * heap array of system call words. The equality tests run tables of pairs and compare each pair in
 * both orders. Memory matters where system calls are involved: their word arrays belong to the
 * struct, so those tests destroy what they build, and the last one checks who owns the array after
 * a copy.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "shared/gen_memory.h"
#include "tcserv/tcs_xtra.h"

namespace {

TCS_XTRA make_xtra(TCS_STATUS_CODE which) {
    TCS_XTRA x;
    // Must come before the assignment of which: init sets StatRunning and would overwrite the
    // status asked for.
    tcs_xtra_init(&x);
    x.which = which;
    return x;
}

// The result owns the allocated array, so whoever receives it has to hand it to tcs_xtra_destroy.
// The count follows the list's length and not the first word, which lets a test build an
// identifier that disagrees with the words present.
TCS_XTRA syscall(std::initializer_list<uint64_t> words) {
    TCS_XTRA x = make_xtra(StatSysCall);
    x.data.syscall.count = static_cast<uint16_t>(words.size());
    x.data.syscall.args = static_cast<uint64_t*>(gen_calloc_hook(words.size(), sizeof(uint64_t)));
    int i = 0;
    for (uint64_t w : words) x.data.syscall.args[i++] = w;
    return x;
}

TEST(TcsXtraTest, InitSaysRunningWithNothingElse) {
    TCS_XTRA x;
    // Fills the struct with a non-zero pattern first, so that a field init failed to write would
    // show up below instead of passing by luck.
    std::memset(&x, 0xAB, sizeof x);
    tcs_xtra_init(&x);
    EXPECT_EQ(x.which, StatRunning);
    for (uint8_t b : x.data.bytes) EXPECT_EQ(b, 0);
    // The OR is zero only if all three flags are zero.
    EXPECT_EQ(x.haveMinor | x.haveCallDepthChange | x.haveSerial, 0);
    EXPECT_EQ(x.serial, 0u);
}

// Optional fields count only when their flag is set: minor 3 with haveMinor 0 equals a plain halt,
// while haveMinor 1 with minor 0 differs from haveMinor 1 with minor 2. For some statuses, such as
// StatTerminated and StatTraceEnd, the rows expect a differing payload to be ignored.
TEST(TcsXtraTest, EqualityComparesWhatTellsStatusesApart) {
    struct Case {
        int line;
        TCS_XTRA a;
        TCS_XTRA b;
        bool equal;
    };
    // Builds a row's value in one expression: change edits a fresh struct in place, which is then
    // returned by value. Fields a row does not mention stay zero.
    auto with = [](TCS_STATUS_CODE which, auto change) {
        TCS_XTRA x = make_xtra(which);
        change(x);
        return x;
    };
    const Case cases[] = {
        {__LINE__, make_xtra(StatExited), with(StatExited, [](TCS_XTRA& x) { x.data.exit_status = 1; }), false},
        {__LINE__, make_xtra(StatZombie), with(StatZombie, [](TCS_XTRA& x) { x.data.exit_status = 1; }), false},
        {__LINE__, make_xtra(StatException), with(StatException, [](TCS_XTRA& x) { x.data.exception = 1; }), false},
        {__LINE__, make_xtra(StatTerminated), with(StatTerminated, [](TCS_XTRA& x) { x.data.exception = 1; }), true},
        {__LINE__, make_xtra(StatNeedCheckStatus), with(StatNeedCheckStatus, [](TCS_XTRA& x) { x.data.pid = 4; }), true},
        {__LINE__, make_xtra(StatTraceEnd), with(StatTraceEnd, [](TCS_XTRA& x) { x.data.trace_end.reason = 4; }), true},
        {__LINE__, make_xtra(StatRunning), make_xtra(StatHalted), false},
        {__LINE__, make_xtra(StatHalted), with(StatHalted, [](TCS_XTRA& x) { x.minor = 3; }), true},
        {__LINE__, make_xtra(StatHalted), with(StatHalted, [](TCS_XTRA& x) { x.haveMinor = 1; }), false},
        {__LINE__, with(StatHalted, [](TCS_XTRA& x) { x.haveMinor = 1; }),
         with(StatHalted, [](TCS_XTRA& x) { x.haveMinor = 1, x.minor = 2; }), false},
        {__LINE__, make_xtra(StatHalted), with(StatHalted, [](TCS_XTRA& x) { x.callDepthChange = -1; }), true},
        {__LINE__, with(StatHalted, [](TCS_XTRA& x) { x.haveCallDepthChange = 1; }),
         with(StatHalted, [](TCS_XTRA& x) { x.haveCallDepthChange = 1, x.callDepthChange = -1; }), false},
        {__LINE__, with(StatHalted, [](TCS_XTRA& x) { x.haveSerial = 1, x.serial = 1; }),
         with(StatHalted, [](TCS_XTRA& x) { x.haveSerial = 1, x.serial = 2; }), false},
        {__LINE__, make_xtra(StatHardBreak), with(StatHardBreak, [](TCS_XTRA& x) { x.data.hardbreak.accessSize = 4; }),
         false},
        {__LINE__, make_xtra(StatPending), with(StatPending, [](TCS_XTRA& x) { x.data.object.objId = 4; }), false},
        {__LINE__, make_xtra(StatMappingChanged),
         with(StatMappingChanged, [](TCS_XTRA& x) { x.data.mapping_change.some_loads_were_dynamic = 1; }), false},
        // New process: by pid when either side knows only the pid.
        {__LINE__, with(StatNewProcess, [](TCS_XTRA& x) { x.data.new_process.pid = 5; }),
         with(StatNewProcess, [](TCS_XTRA& x) { x.data.new_process = {5, 77, 9, 3, 0, 0}; }), true},
        {__LINE__, with(StatNewProcess, [](TCS_XTRA& x) { x.data.new_process = {5, 77, 9, 3, 0, 0}; }),
         with(StatNewProcess, [](TCS_XTRA& x) { x.data.new_process = {6, 77, 9, 3, 0, 0}; }), true},
        {__LINE__, with(StatNewProcess, [](TCS_XTRA& x) { x.data.new_process = {5, 77, 9, 3, 0, 0}; }),
         with(StatNewProcess, [](TCS_XTRA& x) { x.data.new_process = {5, 77, 9, 4, 0, 0}; }), false},
        {__LINE__, with(StatNewProcess, [](TCS_XTRA& x) { x.data.new_process.pid = 5; }),
         with(StatNewProcess, [](TCS_XTRA& x) { x.data.new_process = {5, 0, 0, 0, 0, -1}; }), false},
    };
    // No row here allocates anything, so there is nothing to destroy afterwards.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(tcs_xtra_equal(&c.a, &c.b), c.equal);
        // Equality has to be symmetric, so one row covers both argument orders.
        EXPECT_EQ(tcs_xtra_equal(&c.b, &c.a), c.equal);
    }
}

// The identifier's upper half gives its word count: 0x20001 >> 16 is 2, so words 0 and 1 are
// compared and a third is ignored. 0xFFFF0001 claims 65535 words where the lists hold two, so the
// comparison must also stop at count or it would read past the array.
TEST(TcsXtraTest, SysCallEqualityReadsOnlyTheWordsThatExist) {
    struct Case {
        int line;
        TCS_XTRA a;
        TCS_XTRA b;
        bool equal;
    };
    Case cases[] = {
        // Identifier 0x20001: two words; what follows them does not count.
        {__LINE__, syscall({0x20001, 7, 1}), syscall({0x20001, 7, 2, 3}), true},
        {__LINE__, syscall({0x20001, 7}), syscall({0x20001, 8}), false},
        {__LINE__, syscall({0x20001, 7}), syscall({0x30001, 7, 0}), false},
        // Identifiers that claim more words than the lists hold.
        {__LINE__, syscall({0xFFFF0001, 7}), syscall({0xFFFF0001, 7}), true},
        {__LINE__, syscall({0xFFFF0001, 7}), syscall({0xFFFF0001, 8}), false},
        {__LINE__, syscall({}), syscall({}), true},
        {__LINE__, syscall({}), syscall({0x10001}), false},
    };
    // The reference is not const because destroy modifies the struct.
    for (Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(tcs_xtra_equal(&c.a, &c.b), c.equal);
        EXPECT_EQ(tcs_xtra_equal(&c.b, &c.a), c.equal);
        // Comes after both comparisons, since they read these arrays. Each side has its own
        // allocation and is released separately.
        tcs_xtra_destroy(&c.a);
        tcs_xtra_destroy(&c.b);
    }
}

TEST(TcsXtraTest, CopyOwnsItsWordsAndDestroyIsIdempotent) {
    TCS_XTRA source = syscall({0x40004, 1, 0x2000, 0x10});
    source.haveSerial = 1;
    source.serial = 9;
    TCS_XTRA copy;
    tcs_xtra_copy(&copy, &source);
    EXPECT_NE(copy.data.syscall.args, source.data.syscall.args);
    EXPECT_TRUE(tcs_xtra_equal(&copy, &source));
    tcs_xtra_destroy(&copy);
    // The first destroy left a null pointer and a zero count, so a second call finds nothing to
    // release.
    tcs_xtra_destroy(&copy);
    EXPECT_EQ(copy.data.syscall.args, nullptr);
    EXPECT_EQ(copy.data.syscall.count, 0);
    // Reading the source after the copy is gone shows that destroying one leaves the other's words
    // intact.
    EXPECT_EQ(source.data.syscall.args[2], 0x2000u);
    tcs_xtra_destroy(&source);

    TCS_XTRA exited = make_xtra(StatExited);
    exited.data.exit_status = 3;
    TCS_XTRA other;
    tcs_xtra_copy(&other, &exited);
    EXPECT_EQ(other.data.exit_status, 3u);
    tcs_xtra_destroy(&other);
    EXPECT_EQ(other.data.exit_status, 3u);  // owns nothing, so nothing changes

    TCS_XTRA no_words = make_xtra(StatSysCall);
    no_words.data.syscall.count = 3;  // claims words it does not have
    // Reusing other without destroying it leaks nothing, because it held an exit status. With a
    // null args the copy drops the claimed count of 3 to 0, so count and pointer agree again.
    tcs_xtra_copy(&other, &no_words);
    EXPECT_EQ(other.data.syscall.args, nullptr);
    EXPECT_EQ(other.data.syscall.count, 0);
}

}  // namespace
