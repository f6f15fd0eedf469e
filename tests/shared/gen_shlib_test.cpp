/*
 * Checks loading, lookup, error text and closing of shared libraries with two small libraries
 * built for the purpose. The fixture installs hooks that log into g_calls, so a test can compare
 * the exact order in which the loader enters scopes and runs the two registrations. The switch
 * hook also calls back into the loaded library, which stores its arguments for the test to read.
 * Error text is consumed by reading it, so the order of the error checks matters.
 */
#include "shared/gen_shlib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture_stderr.h"

namespace {

// Built beside the tests: one library with the switch registration entry,
// one without.
const std::string kLibrary = GEN_SHLIB_TESTLIB;
const std::string kPlainLibrary = GEN_SHLIB_PLAINLIB;

// Expects a path ending in ".so": the last three characters are cut off and ".dll" takes their
// place.
std::string with_dll(const std::string& so_path) { return so_path.substr(0, so_path.size() - 3) + ".dll"; }

using Registration = void (*)(const char*, int, char**);

// Stand-ins for the gen-switch and log registrations: they record the
// order of the calls and hand the library one switch argument the way
// the switch code does.
std::vector<std::string> g_calls;

void switch_register(const char* file, void* handle) {
    g_calls.push_back(std::string("switches ") + file);
    auto callback =
        reinterpret_cast<Registration>(qmk_get_shared_library_func_ptr(handle, "GSwitch_SORegistrationCallback"));
    // The plain library lacks this entry, and that must not stop it from loading.
    if (!callback) return;
    // An array and not a literal, because the callback takes char** and so needs writable text.
    char first[] = "-QMKX";
    char* argv[] = {first, nullptr};
    callback(file, 1, argv);
}

void log_register(void*) { g_calls.push_back("logs"); }

// A null text marks the end of a scope; any other text opens one.
void scope(const char* text) { g_calls.push_back(text ? std::string("enter ") + text : "leave"); }

// The hooks are global to the process. They are set for each test and cleared afterwards, and
// g_calls starts empty so that one test's calls do not show up in the next.
class SharedLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        qmk_shlib_switch_register_hook = switch_register;
        qmk_shlib_log_register_hook = log_register;
        qmk_shlib_scope_hook = scope;
    }
    void TearDown() override {
        qmk_shlib_switch_register_hook = nullptr;
        qmk_shlib_log_register_hook = nullptr;
        qmk_shlib_scope_hook = nullptr;
    }
};

TEST_F(SharedLibraryTest, LoadsADllNameAsSoRegistersAndResolves) {
    const std::string name = with_dll(kLibrary);
    void* handle = qmk_open_shared_library(name.c_str(), nullptr);
    ASSERT_NE(handle, nullptr) << qmk_get_shared_library_error();
    // Each registration runs inside its own scope within the outer one, switches before logs. The
    // third "enter" comes from the lookup made by switch_register. The hook sees the name as the
    // caller gave it, still ending in ".dll".
    EXPECT_EQ(g_calls, (std::vector<std::string>{
                           "enter qmk_open_shared_library: " + name,
                           "enter qmk_open_shared_library: GSwitch_RegisterSharedLibrary",
                           "switches " + name,
                           "enter qmk_get_shared_library_func_ptr",
                           "leave",
                           "leave",
                           "enter qmk_open_shared_library: QMKLog_RegisterSharedLibrary",
                           "logs",
                           "leave",
                           "leave",
                       }));
    auto answer = reinterpret_cast<int (*)()>(qmk_resolve_shared_library_func(handle, "shlib_test_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    auto count = reinterpret_cast<int (*)()>(qmk_get_shared_library_func_ptr(handle, "shlib_test_registered_count"));
    auto first =
        reinterpret_cast<const char* (*)()>(qmk_get_shared_library_func_ptr(handle, "shlib_test_registered_first"));
    ASSERT_TRUE(count && first);
    // The library's counter starts at -1, so 1 proves that the callback ran inside this loaded
    // copy.
    EXPECT_EQ(count(), 1);
    EXPECT_STREQ(first(), "-QMKX");
    EXPECT_STREQ(qmk_get_shared_library_error(), "Success");
    // Closing comes last because the function pointers and the returned string belong to the
    // library and may be gone once it is unloaded.
    EXPECT_EQ(qmk_close_shared_library(handle), 1);
    EXPECT_EQ(qmk_close_shared_library(nullptr), 0);
}

TEST_F(SharedLibraryTest, ALibraryWithoutRegistrationLoadsAllTheSame) {
    void* handle = qmk_open_shared_library(kPlainLibrary.c_str(), nullptr);
    ASSERT_NE(handle, nullptr) << qmk_get_shared_library_error();
    EXPECT_EQ(qmk_get_shared_library_func_ptr(handle, "GSwitch_SORegistrationCallback"), nullptr);
    auto answer = reinterpret_cast<int (*)()>(qmk_get_shared_library_func_ptr(handle, "shlib_test_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    qmk_close_shared_library(handle);
}

TEST_F(SharedLibraryTest, FailuresLeaveTheLoadersTextOnce) {
    EXPECT_EQ(qmk_open_shared_library("/nonexistent/dir/service.dll", nullptr), nullptr);
    // Copied at once, since reading the error clears it: the second read below gives "Success".
    // The text names the ".so" that was really tried.
    const std::string text = qmk_get_shared_library_error();
    EXPECT_NE(text.find("/nonexistent/dir/service.so"), std::string::npos) << text;
    EXPECT_NE(text.find("No such file"), std::string::npos) << text;
    EXPECT_STREQ(qmk_get_shared_library_error(), "Success");
    EXPECT_EQ(g_calls.size(), 2u);  // the outer scope only: no registration

    void* handle = qmk_open_shared_library(kLibrary.c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    {
        // The plain lookup prints nothing and only leaves its error to be read. The resolving
        // variant below also reports the failure on stderr.
        CaptureStderr err;
        EXPECT_EQ(qmk_get_shared_library_func_ptr(handle, "no_such_function"), nullptr);
        EXPECT_EQ(err.text(), "");
    }
    EXPECT_NE(std::string(qmk_get_shared_library_error()).find("no_such_function"), std::string::npos);
    {
        CaptureStderr err;
        EXPECT_EQ(qmk_resolve_shared_library_func(handle, "no_such_function"), nullptr);
        EXPECT_NE(err.text().find("Could not resolve \"no_such_function\""), std::string::npos);
    }
    qmk_close_shared_library(handle);
}

}  // namespace
