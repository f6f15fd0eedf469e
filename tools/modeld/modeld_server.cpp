/*
 * Accepts TCP clients one after another and answers each framed request with one framed reply.
 * serve owns the listening socket and closes each accepted one once serve_session returns.
 * serve_session reads a frame, has handle_request fill the reply, and passes that to send_reply,
 * shaped by whatever rule fault_for picks for the command. The use counts of those rules live in
 * the configuration, so they carry on from one session to the next.
 */
#include "modeld_server.h"

#include <cstdio>
#include <cstring>

#include "modeld_commands.h"
#include "modeld_machine.h"
#include "shared/genout.h"
#include "shared/os/os_io.h"
#include "shared/os/os_socket.h"

namespace modeld {
namespace {

constexpr uint8_t kStartByte = 0x01;
constexpr uint8_t kDisconnectByte = 0x02;

// The first rule that matches and is not used up wins, so the order of config.faults matters. With
// a rule of times 1 before one of times 0 for the same command, the first reply takes the former
// and later ones the latter.
const Fault* fault_for(const ServerConfig& config, uint32_t command) {
    for (const Fault& f : config.faults) {
        if (f.command != command || (f.times != 0 && f.used >= f.times)) continue;
        ++f.used;
        return &f;
    }
    return nullptr;
}

// Sends one reply frame, shaped by an injected fault. Answers false when
// the session has to end.
bool send_reply(int fd, std::vector<uint8_t>& payload, const Fault* fault) {
    // Relies on the reply holding at least its status byte.
    if (fault && fault->kind == FaultKind::Status) payload[0] = fault->status;
    // Padding comes before the length is taken, so the frame stays well formed and only its
    // payload is too long.
    if (fault && fault->kind == FaultKind::Oversize) payload.resize(payload.size() + 64, 0xa5);
    std::vector<uint8_t> frame;
    frame.reserve(5 + payload.size());
    frame.push_back(fault && fault->kind == FaultKind::BadStart ? 0x5a : kStartByte);
    uint32_t n = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(n >> (8 * i)));
    frame.insert(frame.end(), payload.begin(), payload.end());
    if (fault && fault->kind == FaultKind::CloseMid) {
        // The header still announces the full length: of a 10-byte payload, 10 of the 15 frame
        // bytes go out.
        os_tcp_send_all(fd, frame.data(), 5 + payload.size() / 2);
        return false;
    }
    return os_tcp_send_all(fd, frame.data(), frame.size()) >= 0;
}

// One line on standard output per session, so that whoever watches the
// daemon sees how its client left.
void say_session_end(const char* how) {
    std::printf("session ended: %s\n", how);
    std::fflush(stdout);
}

void serve_session(Machine& machine, const ServerConfig& config, int fd) {
    std::vector<uint8_t> payload;
    std::vector<uint8_t> reply;
    for (;;) {
        uint8_t start = 0;
        if (os_tcp_recv_all(fd, &start, 1) != 1) {
            say_session_end("the connection closed");
            return;
        }
        if (start == kDisconnectByte) {
            say_session_end("the client disconnected");
            return;
        }
        if (start != kStartByte) {
            gen_error("request frame starts with 0x%02x; closing the session", start);
            return;
        }
        uint8_t len_bytes[4];
        if (os_tcp_recv_all(fd, len_bytes, 4) != 4) return;
        // The top byte is widened first, since shifting 0x80 or more by 24 would overflow an int.
        uint32_t len = len_bytes[0] | (len_bytes[1] << 8) | (len_bytes[2] << 16) | (uint32_t{len_bytes[3]} << 24);
        // Checked before the resize, so that a bad length cannot cause a huge allocation.
        if (len > kMaxRequestPayload) {
            gen_error("request of %u bytes is over the limit; closing the session", len);
            return;
        }
        payload.resize(len);
        if (len > 0 && os_tcp_recv_all(fd, payload.data(), len) != len) return;
        handle_request(machine, payload.data(), len, &reply);
        uint32_t command = 0;
        if (len >= 4) std::memcpy(&command, payload.data(), 4);
        if (!send_reply(fd, reply, len >= 4 ? fault_for(config, command) : nullptr)) return;
    }
}

}  // namespace

int serve(Machine& machine, const ServerConfig& config) {
    uint16_t port = 0;
    int listener = os_tcp_listen(config.host.c_str(), config.port, 8);
    // Read back because a configured port 0 lets the system choose one.
    if (listener >= 0) port = static_cast<uint16_t>(os_socket_port(listener));
    if (listener < 0) {
        gen_message_code(GEN_MSG_ERROR + GEN_MSG_WITH_ERRNO, "cannot listen on %s:%u (%s)", config.host.c_str(),
                         config.port, os_last_call());
        return 1;
    }
    std::printf("listening on %s:%u\n", config.host.c_str(), port);
    std::fflush(stdout);
    for (;;) {
        int fd = os_tcp_accept(listener, -1);
        if (fd < 0) continue;
        os_tcp_set_nodelay(fd);
        serve_session(machine, config, fd);
        os_close(fd);
    }
}

}  // namespace modeld
