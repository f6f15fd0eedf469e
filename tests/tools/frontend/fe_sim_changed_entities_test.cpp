// Entities the server says changed (InfoChanged): fe-sim reads them again
// when asked, each id once however often it was named, and says which
// cores were among them; with nothing named since, it asks nothing.
#include "fe_sim_link_fixture.h"

namespace {

using namespace fe_sim_test;

TEST_F(FeSimLink, EntitiesSaidToHaveChangedAreReadAgainOnce) {
    const TCS_ID core1 = TCS_ID::threadId(1), core3 = TCS_ID::threadId(3);
    const TCS_ID cpu(1, TCS_ENTITY_TYPE_CPU, 0, false);
    const std::string core = std::to_string(TCS_ENTITY_TYPE_THREAD) + ":";
    const std::string cpuName = std::to_string(TCS_ENTITY_TYPE_CPU) + ":1";
    const struct {
        int line;
        std::vector<std::vector<TCS_ID>> changes;
        std::string asked;  // empty: nothing asked
        std::vector<uint32_t> cores;
    } cases[] = {
        {__LINE__, {}, "", {}},
        {__LINE__, {{core3}}, "GetTargetInformation " + core + "3", {3}},
        // Named twice, in one message and in two: read once, in the order
        // first named.
        {__LINE__, {{core3, cpu, core1}, {core1, core3}}, "GetTargetInformation " + core + "3 " + cpuName + " " + core + "1",
         {3, 1}},
        {__LINE__, {{cpu}}, "GetTargetInformation " + cpuName, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        FeOptions options;
        options.echoMessages = false;
        start("halt", options, [&c](FakeTarget* t) { t->changes = c.changes; });
        ASSERT_TRUE(serveUntilDone());
        thread.join();
        EXPECT_EQ(fe->entitiesChanged(), !c.changes.empty());
        // Twice: the second read finds nothing new to ask.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            std::vector<uint32_t> cores;
            std::atomic<bool> read{false};
            FeResult r = FeResult::Failed;
            std::thread reader([&] {
                r = fe->readChangedEntities(&cores);
                read = true;
            });
            for (int i = 0; i < 500 && !read; ++i) transport->serviceOnce(10, nullptr);
            reader.join();
            EXPECT_EQ(r, FeResult::Ok);
            EXPECT_EQ(cores, round == 0 ? c.cores : std::vector<uint32_t>{});
            EXPECT_FALSE(fe->entitiesChanged());
        }
        std::vector<std::string> asked;
        for (const std::string& call : target->calls) {
            if (call.rfind("GetTargetInformation", 0) == 0) asked.push_back(call);
        }
        EXPECT_EQ(asked, c.asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.asked});
        endSession();
    }
}

}  // namespace
