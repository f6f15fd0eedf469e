// STPStatus: the result record that every STP operation fills.
//
// The message is always a static text (never freed); it is empty on
// success and otherwise begins with the operation's name in square
// brackets, as in "[handleRead]: peer has closed connection". Operations
// record their outcome in their transport's own status and copy code and
// text into the caller's record when the caller passed one.
#pragma once

#include <cstdint>

enum STPStatusCode : int32_t {
    STP_OK = 0,
    // Connection-level error (read, write, wait, accept, listen, connect,
    // resolve), invalid packet, not bound; a virtual connection that is down.
    STP_ERR_FAILURE = 1,
    // Misuse: already connected or listening, not listening, already
    // bound, a message of type 0; no transport or not negotiated.
    STP_ERR_MISUSE = 3,
    // The peer closed the connection, or it closed while a reply was awaited.
    STP_ERR_CLOSED = 5,
    // A send, reply, sync, client or negotiation did not come in time.
    STP_ERR_TIMEOUT = 7,
    // The peer does not support the message.
    STP_ERR_UNSUPPORTED = 8,
};

struct STPStatus {
    STPStatus() = default;
    ~STPStatus() = default;

    void set(int32_t newCode, const char* text) {
        code = newCode;
        message = text;
    }
    void clear() { set(STP_OK, ""); }
    bool ok() const { return code == STP_OK; }
    // Copies code and text into out, unless out is none or this record.
    void copyTo(STPStatus* out) const {
        if (out && out != this) {
            out->code = code;
            out->message = message;
        }
    }

    const char* message = "";
    int32_t code = STP_OK;
};
