// A console call that fe-sim hears of more than once is served once, and
// the next call with the same words once more: the server's connection is
// ordered, so what it sent before answering a call's completion tells of
// the call served, and what it sent after tells of the next.
#include "fe_sim_link_fixture.h"

namespace {

using namespace fe_sim_test;

constexpr uint64_t kCallWords[4] = {0x40001, 1, kMemoryBase, 4};

// A program whose console writes all have the same words (one buffer,
// one length): it makes its next write when asked its status after the
// last one was completed, and ends after its lines. It starts in its first
// write.
class SameWordsTarget : public FakeTarget {
public:
    explicit SameWordsTarget(std::vector<std::string> lines) : lines_(std::move(lines)) { makeCall(); }

    void msg_CheckStatus(uint32_t, TCS_ID, uint32_t* result, TCS_XTRA* xtra, U32_ARRAY*) override {
        calls.push_back("CheckStatus");
        if (runningFirst) {
            // The core was on its way to its call: it reaches it right
            // after this answer, and the server tells so.
            runningFirst = false;
            callDue = true;
            xtra->which = StatRunning;
        } else {
            if (!inCall_ && next_ < lines_.size()) makeCall();
            xtra->which = inCall_ ? StatSysCall : StatExited;
            if (inCall_) {
                xtra->data.syscall.count = 4;
                xtra->data.syscall.args = static_cast<uint64_t*>(gen_calloc(4, sizeof(uint64_t)));
                std::memcpy(xtra->data.syscall.args, kCallWords, sizeof kCallWords);
            }
        }
        *result = static_cast<uint32_t>(xtra->which);
    }

    void msg_HostDidSysCall(uint32_t, TCS_ID, uint32_t, uint64_t, uint8_t) override {
        calls.push_back(inCall_ ? "completed " + lines_[next_ - 1] : "ignored");
        inCall_ = false;
        // A report the server had made of the call before it took the
        // completion (of the first call): it goes out ahead of the answer.
        if (reportOnCompletion) tellCall();
        reportOnCompletion = false;
    }

    // A status event: the core waits in its console write.
    void tellCall() {
        uint64_t words[4];
        std::memcpy(words, kCallWords, sizeof words);
        TCS_XTRA x;
        tcs_xtra_init(&x);
        x.which = StatSysCall;
        x.data.syscall.count = 4;
        x.data.syscall.args = words;
        send_StatusChangedEvent(1, 0, x, U32_ARRAY{0, nullptr}, TCS_STATUS_REPORT_LIST{0, nullptr}, true, nullptr,
                                nullptr);
    }

    int completions(const std::string& what) const { return static_cast<int>(std::count(calls.begin(), calls.end(), what)); }

    bool reportOnCompletion = false;
    bool runningFirst = false;
    bool callDue = false;  // the server's event of the call is to go out

private:
    void makeCall() {
        std::memcpy(memory.data(), lines_[next_].data(), 4);
        ++next_;
        inCall_ = true;
    }

    std::vector<std::string> lines_;
    size_t next_ = 0;
    bool inCall_ = false;
};

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class FeSimCallReports : public FeSimLink {
public:
    SameWordsTarget* calls() { return static_cast<SameWordsTarget*>(target); }

    void SetUp() override {
        makeTarget = [] { return new SameWordsTarget({"one\n", "two\n"}); };
    }

    // Runs drive on a thread of its own (a front end's own code speaking
    // through the session) while serving the target, whose event of a
    // call goes out after the answer that made it due.
    bool driveWhileServing(const std::function<void()>& drive) {
        std::atomic<bool> driven{false};
        std::thread driver([&] {
            drive();
            driven = true;
        });
        for (int i = 0; i < 2000 && !driven; ++i) {
            transport->serviceOnce(10, nullptr);
            if (calls()->callDue) {
                calls()->callDue = false;
                calls()->tellCall();
            }
        }
        driver.join();
        return driven;
    }
};

// The server tells of the call again ahead of its answer to the
// completion; after the answer, the program's next write has the same words.
TEST_F(FeSimCallReports, AReportSentBeforeTheCompletionsAnswerIsOfTheCallServed) {
    start("pid 1; status; status; status; quit", FeOptions{},
          [](FakeTarget* t) { static_cast<SameWordsTarget*>(t)->reportOnCompletion = true; });
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    const std::string out = output();
    EXPECT_EQ(exitCode, 0) << out;
    EXPECT_EQ(count_of(out, "one\n"), 1u) << out;
    EXPECT_EQ(count_of(out, "two\n"), 1u) << out;
    EXPECT_EQ(calls()->completions("completed one\n"), 1) << out;
    EXPECT_EQ(calls()->completions("completed two\n"), 1) << out;
    EXPECT_EQ(calls()->completions("ignored"), 0) << out;
    // Each completion was answered, and the session knew it.
    EXPECT_EQ(errors(), "");
}

// A status answered before the server told of the call, but taken by the
// front end's code only after the reader had the event, is older than the
// event: it does not make the call unknown, and the call, told again by
// the next answer, is served once.
TEST_F(FeSimCallReports, AnAnswerOlderThanTheCallsEventDoesNotForgetTheCall) {
    std::atomic<bool> toldCall{false};
    FeOptions options;
    options.echoMessages = false;
    options.onStatusTold = [&](uint32_t, const std::string& status, int64_t, uint64_t) {
        if (status == "SysCall") toldCall = true;
    };
    start("quit", options, [](FakeTarget* t) { static_cast<SameWordsTarget*>(t)->runningFirst = true; });
    ASSERT_TRUE(serveUntilDone());
    thread.join();
    const SigValue ask = sig_record("", {sig_int("pid", 1), sig_tcs_id("tcs_id", 0, 0, 0)});
    ASSERT_TRUE(driveWhileServing([&] {
        SigValue running;
        if (fe->request("CheckStatus", ask, &running) != FeResult::Ok) return;
        for (int i = 0; i < 500 && !toldCall; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(toldCall);
        ASSERT_NE(running.find("xtra"), nullptr);
        fe->noteStatusAnswer(1, *running.find("xtra"));
        SigValue inCall;
        if (fe->request("CheckStatus", ask, &inCall) != FeResult::Ok) return;
        ASSERT_NE(inCall.find("xtra"), nullptr);
        fe->noteStatusAnswer(1, *inCall.find("xtra"));
        fe->serveSystemCalls();
    }));
    const std::string out = output();
    EXPECT_EQ(count_of(out, "one\n"), 1u) << out;
    EXPECT_EQ(calls()->completions("completed one\n"), 1) << out;
    EXPECT_EQ(calls()->completions("ignored"), 0) << out;
    EXPECT_EQ(errors(), "");
}

}  // namespace
