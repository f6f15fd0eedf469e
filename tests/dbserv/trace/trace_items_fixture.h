// A configuration-item list for one test, with the library messages it
// produces recorded instead of printed. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbserv/trace/TraceConfigItems.h"
#include "tcserv/message_recorder.h"

class TraceItemsTest : public ::testing::Test {
protected:
    TraceItemsTest() { traceconfigitems_init(&list); }
    ~TraceItemsTest() override { traceconfigitems_destroy(&list); }

    std::vector<std::string> warnings() const { return messages.warnings(); }
    // The value text of the first item of that name ("<absent>", "<null>").
    std::string value_of(const char* name) const {
        const TraceConfigItem* item = TraceConfigItems_findItem(&list, name);
        if (!item) return "<absent>";
        return item->value ? item->value : "<null>";
    }

    TraceConfigItems list;
    MessageRecorder messages;
};
