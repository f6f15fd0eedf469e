// The words fe-sim shows for the system call a core waits in and for the
// statuses that name no place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fe_status_text.h"
#include "tcserv/tcs_entity.h"

namespace {

// The first word picks the call and the rest are its arguments. 0x20002 and 0x2 both read as exit,
// so the upper half of that word does not decide the wording. Arguments that were not given count
// as 0: {0x40001} alone is a write of 0 bytes at 0x0 to file 0. The exit status is shown as a
// signed 32-bit number, so 0xffffffff becomes -1.
TEST(FeStatusText, ASystemCallIsShownInWords) {
    const struct {
        int line;
        std::vector<uint64_t> words;
        std::string shown;
    } cases[] = {
        {__LINE__, {0x40001, 1, 0x84d8, 9}, "in a system call: write 9 bytes at 0x84d8 to the console"},
        {__LINE__, {0x40001, 2, 0x100, 3}, "in a system call: write 3 bytes at 0x100 to standard error"},
        {__LINE__, {0x40001, 5, 0x100, 3}, "in a system call: write 3 bytes at 0x100 to file 5"},
        {__LINE__, {0x40001}, "in a system call: write 0 bytes at 0x0 to file 0"},
        {__LINE__, {0x20002, 7}, "in a system call: exit with status 7"},
        {__LINE__, {0x2, 0xffffffff}, "in a system call: exit with status -1"},
        {__LINE__, {0x20005, 4}, "in system call SYSCALL_CLOSE (0x4)"},
        {__LINE__, {0x1000e}, "in system call SYSCALL_TIME"},
        {__LINE__, {0x70077, 1, 2}, "in system call 0x70077 (0x1, 0x2)"},
        {__LINE__, {}, "in a system call"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(fe_syscall_text(c.words), c.shown);
    }
}

// An empty text means that the function has no words for the code. The unknown code 999 gets the
// same empty answer as StatHalted and StatExecDone, so a caller cannot tell an unknown code from
// those two by the text alone.
TEST(FeStatusText, StatusesThatNameNoPlaceAreWords) {
    const struct {
        int line;
        int32_t code;
        std::string shown;
    } cases[] = {
        {__LINE__, StatTerminated, "terminated"},
        {__LINE__, StatNoProcess, "no program loaded"},
        {__LINE__, StatFailure, "status unknown: the server could not tell it"},
        {__LINE__, StatStepping, "stepping"},
        {__LINE__, StatReset, "reset"},
        {__LINE__, StatNoAccess, "the server has no access to the core"},
        {__LINE__, StatPowerOff, "powered off"},
        // The session words these itself, with the core's place.
        {__LINE__, StatHalted, ""},
        {__LINE__, StatExecDone, ""},
        {__LINE__, 999, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(fe_status_words(c.code), c.shown);
    }
}

}  // namespace
