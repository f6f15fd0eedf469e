// Helpers of the model-daemon link tests: the server calls the link makes,
// recorded, and a fake daemon on a loopback socket that answers with
// whatever bytes a test gives it.
//
// The fake daemon runs on the test's own thread: a test queues the reply
// first (it waits in the socket until the client reads it), then makes
// the client call, then looks at the request that arrived. Every wait is
// bounded.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cadi_test {

// Little-endian bytes, built field by field.
struct Bytes {
    std::vector<uint8_t> v;
    Bytes& u8(uint8_t x) { return put(x, 1); }
    Bytes& u16(uint16_t x) { return put(x, 2); }
    Bytes& u32(uint32_t x) { return put(x, 4); }
    Bytes& u64(uint64_t x) { return put(x, 8); }
    Bytes& name(const std::string& s);  // with its NUL
    Bytes& put(uint64_t x, int n);
};

// Sets up the link (cadi_link_init on the calling thread, which becomes
// the main thread) and starts recording: the server's messages (taken
// from standard output until the test ends), the probe proxy's messages,
// and the program's end, which writes "abort and exit <code>" to standard
// error first.
void install_recorder();
// In a death test: the server's messages go to standard error from here
// on, where the test's pattern sees them.
void messages_to_stderr();
// One message a line.
std::vector<std::string> messages();
std::vector<std::string> proxy_messages();

class FakeDaemon {
public:
    FakeDaemon();
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // cadi_connect to this daemon and accept the connection.
    bool connect_client();
    // Queues one reply frame: status, bytes 1 to 5 zero, then data.
    void reply(uint8_t status, const std::vector<uint8_t>& data = {});
    void send_raw(const std::vector<uint8_t>& bytes);
    // The payload of the next request frame; empty when none came.
    std::vector<uint8_t> take_request();
    // The next byte the client sent, or -1 (none, or the client closed).
    int take_byte();
    // True when the client has closed its end.
    bool client_closed();
    void close_peer();
    // Ends the daemon's sending direction only: the client reads the end
    // of the stream while its requests still arrive.
    void end_replies();

private:
    bool receive(uint8_t* into, size_t n);
    int listener_ = -1;
    int peer_ = -1;
    uint16_t port_ = 0;
};

}  // namespace cadi_test
