// The request fields that the benches of the real dbserv program build for
// the front end's requests, as fe-sim's own commands build them.
#pragma once

#include <utility>
#include <vector>

#include "stppeer/stp_peer_signature.h"

// A request's fields.
inline SigValue fields(std::vector<SigValue> members) { return sig_record("", std::move(members)); }

// The id that lets the request's pid name the core.
inline SigValue no_id() { return sig_tcs_id("tcs_id", 0, 0, 0); }
