// The answer of a request function: success or failure, where success is 1
// on the wire, the opposite of the core's dberr. A separate type keeps the
// two from being mixed up unseen: converting between them is spelled out,
// and so is the number that goes to the front end, which the host link's
// handlers write into the reply. Declared with the host link's request
// hooks, which answer it; dberr.h converts a core's answer into it.
#pragma once

#include <concepts>
#include <cstdint>

enum class [[nodiscard]] dbreq_result : int32_t { failure = 0, success = 1 };

// The number the front end gets for result.
constexpr int32_t dbreq_wire(dbreq_result result) { return static_cast<int32_t>(result); }

constexpr dbreq_result dbreq_of(bool ok) { return ok ? dbreq_result::success : dbreq_result::failure; }
// A number says success by one convention or the other: compare it with
// the value that means success and pass the truth.
template <std::integral T>
    requires(!std::same_as<T, bool>)
dbreq_result dbreq_of(T) = delete;
