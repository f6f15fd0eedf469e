// A front end that asks to connect again on its connection is the same
// front end: what it was told stands, and the statuses told after carry
// serials beyond the ones it has seen, so that it takes each for new. Its
// second program's load, run and console lines are followed from the
// pushes as the first program's were.
#include "freeze_session.h"

namespace {

using namespace freeze_e2e;

TEST(ConnectAgain, TheStatusesToldAfterAreNewToTheFrontEnd) {
    for (const FreezeForm& form : kFreezeForms) {
        SCOPED_TRACE(form.line);
        Script script;
        script.add("connect");
        script.load(1, e2e_target_file("lines_r5.elf"), {3, 1});
        const size_t first = script.add("follow 10000");
        script.add("connect");
        script.load(1, e2e_target_file("lines_r5.elf"), {});
        // fe-sim fails the script when the push does not come.
        script.add("until push 1 ExecDone 3000");
        script.add("reg r0=3");
        script.add("reg r1=1");
        const size_t second = script.add("follow 10000");
        script.add("quit");
        Session session;
        std::vector<std::string> out;
        ASSERT_NO_FATAL_FAILURE(play(session, script, form.switches, &out));
        const std::string all = session.all();
        EXPECT_EQ(printed_lines(out[first], 1), one_to(3)) << all;
        EXPECT_EQ(printed_lines(out[second], 1), one_to(3)) << all;
    }
}

}  // namespace
