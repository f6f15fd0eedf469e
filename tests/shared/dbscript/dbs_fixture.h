// A script context whose output is collected, over a fresh command table
// with names folded to lower case as the server runs them. Test thread
// only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/dbscript/dbs_if.h"

class DbsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dbs_registry_reset();
        dbs_set_case_sensitive_names(false);
        dbs_set_print_newline(true);
        output().clear();
        dbs_output_hook = [](void*, const char* text) { output() += text; };
        context_ = dbs_context_create(nullptr);
        saved_max_bytes_ = dbs_max_value_bytes;
    }
    void TearDown() override {
        dbs_context_destroy(context_);
        dbs_output_hook = nullptr;
        dbs_output_suppress_hook = nullptr;
        dbs_registry_reset();
        dbs_max_value_bytes = saved_max_bytes_;
    }

    static std::string& output() {
        static std::string text;
        return text;
    }
    // Everything written since the last call.
    static std::string take_output() {
        std::string text = output();
        output().clear();
        return text;
    }

    int32_t line(const char* text) { return dbs_execute_line(context_, text, nullptr); }
    // Runs every line in order; the first failing line's code, else 0.
    int32_t lines(const std::vector<const char*>& texts) {
        for (const char* t : texts) {
            if (int32_t rc = line(t)) return rc;
        }
        return 0;
    }
    dbs_value variable(const char* name) { return dbs_get_variable(context_, name); }
    // The integer held by a variable; fails the test for another kind.
    int32_t int_of(const char* name) {
        dbs_value v = variable(name);
        EXPECT_EQ(v.kind, DBS_KIND_INT) << name;
        return v.kind == DBS_KIND_INT ? dbs_value_int(&v) : -1;
    }
    std::string str_of(const char* name) {
        dbs_value v = variable(name);
        EXPECT_EQ(v.kind, DBS_KIND_STRING) << name;
        return v.kind == DBS_KIND_STRING ? dbs_value_str(&v) : "";
    }

    dbs_context* context_ = nullptr;
    uint64_t saved_max_bytes_ = 0;
};

// Owns an evaluated value for the length of a test.
struct OwnedValue {
    explicit OwnedValue(dbs_value v) : value(v) {}
    ~OwnedValue() { dbs_value_free(&value); }
    OwnedValue(const OwnedValue&) = delete;
    OwnedValue& operator=(const OwnedValue&) = delete;
    dbs_value value;
};
