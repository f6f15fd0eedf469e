// What the end-to-end tests that drive dbserv through a front end in this
// process (fe-sim's session) share: a transcript of everything the front
// end was told, and requests sent without waiting for their answers, as a
// front end that pipelines does (the answers are never told). Test thread
// only, except Transcript::add, which the session's reader thread calls.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "e2e_transcript.h"
#include "fe_session.h"
#include "stppeer/stp_peer_signature.h"

namespace posted_requests {

using ::Transcript;

// An address that means "where the core is".
inline constexpr uint64_t kHereAddress = 1;

inline SigValue fields(std::vector<SigValue> members) { return sig_record("", std::move(members)); }
inline SigValue no_id() { return sig_tcs_id("tcs_id", 0, 0, 0); }

inline void post(FeSession& fe, const std::string& message, const SigValue& f) {
    ASSERT_TRUE(fe.post(message, f)) << message;
}
inline void post_check(FeSession& fe, uint32_t pid) { post(fe, "CheckStatus", fields({sig_int("pid", pid), no_id()})); }
inline void post_read_pc(FeSession& fe, uint32_t pid) {
    post(fe, "ReadRegister", fields({sig_int("pid", pid), no_id(), sig_int("regNum", 15)}));
}
inline void post_resume(FeSession& fe, uint32_t pid) {
    post(fe, "Resume",
         fields({sig_int("pid", pid), sig_int("space", 0), sig_words64("addr", kHereAddress), sig_int("fInStep", 0),
                 sig_int("type", 0)}));
}
inline void post_halt(FeSession& fe, uint32_t pid) {
    post(fe, "HaltProcess", fields({sig_int("pid", pid), no_id(), sig_int("type", 0)}));
}
inline void post_step(FeSession& fe, uint32_t pid) {
    post(fe, "DoSingleStep",
         fields({sig_int("pid", pid), sig_int("space", 0), sig_words64("addr", kHereAddress), sig_int("type", 0),
                 sig_int("flags", 0)}));
}
inline void post_terminate(FeSession& fe, uint32_t pid) {
    post(fe, "Process_Terminate", fields({sig_int("pid", pid), no_id()}));
}
// action 0 resets, 1 resets and runs, 2 resets and halts.
inline void post_reset(FeSession& fe, uint32_t pid, uint32_t action) {
    post(fe, "HardwareReset", fields({sig_int("pid", pid), no_id(), sig_int("action", action), sig_int("flags", 0)}));
}
// type 0 runs every core, 1 halts them, 2 steps them (the group "All", code 3).
inline void post_group(FeSession& fe, uint32_t type) {
    post(fe, "ActOnGroup",
         fields({sig_record("groupNames", {sig_list("data", {sig_text("", "All")})}),
                 sig_record("groupCodes", {sig_ints("data", {3}, 4)}), sig_int("type", type),
                 sig_record("triggerNames", {}), sig_record("triggerCodes", {}), sig_int("triggerType", 0),
                 sig_words64("addr", 0)}));
}

}  // namespace posted_requests
