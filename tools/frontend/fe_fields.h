// Builders of the request fields that every command file of fe-sim uses.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "stppeer/stp_peer_signature.h"

namespace fe {

// The id that stands for "the current core": the request's pid decides.
inline SigValue no_id(const std::string& name) { return sig_tcs_id(name, 0, 0, 0); }

// A request's fields.
inline SigValue args(std::vector<SigValue> members) { return sig_record("", std::move(members)); }

}  // namespace fe
