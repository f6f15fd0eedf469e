/*
 * Records what the server prints and plays a scripted daemon for the client tests. Messages are
 * taken from gtest's capture of standard output: install_recorder() opens it, messages() drains
 * and reopens it, and a listener closes it when the test ends. In a death test's child,
 * messages_to_stderr() replaces the capture, so that the parent can match the text. One mutex
 * guards the recorded lists and the capture flags. FakeDaemon listens on a local port and
 * exchanges frames with the client over a real socket, each wait being bounded.
 */
#include "cadi_test_support.h"

#include <cstdio>
#include <mutex>

#include <gtest/gtest.h>

#include "dbserv/simbridge/cadi_client.h"
#include "dbserv/simbridge/cadi_link.h"
#include "qipc-target-proxy/qipc_target_proxy_host.h"
#include "shared/genout.h"
#include "shared/os/os_io.h"
#include "shared/os/os_socket.h"
#include "shared/os/os_time.h"

namespace cadi_test {
namespace {

constexpr int32_t kWaitMs = 5000;

std::mutex record_mutex;
std::vector<std::string> recorded_messages;
std::vector<std::string> recorded_proxy;
// True while gtest's capture is open. gtest allows one capture of standard output at a time, so
// opening and closing both go by this flag.
bool capturing = false;
bool messages_on_stderr = false;  // for good, in a death test's child

void record_proxy_message(const char* text) {
    std::lock_guard<std::mutex> hold(record_mutex);
    recorded_proxy.emplace_back(text);
}

// Just the message callback is filled in; the other entries stay null.
const qipc_proxy_calls kProxyCalls = {record_proxy_message, nullptr, nullptr, nullptr};

// Installed as gen_exit_hook. Standard output is flushed first so that, in a death test's child,
// the server's last texts come out ahead of this line.
void record_exit(int32_t code) {
    std::fflush(stdout);
    std::fprintf(stderr, "abort and exit %d\n", static_cast<int>(code));
    std::fflush(stderr);
}

// Takes what the server printed on standard output since the last look,
// one message a line.
void collect_output(bool go_on) {
    // The caller holds record_mutex.
    if (!capturing) return;
    std::fflush(stdout);
    // Reading the capture also ends it, so it has to be opened again below if recording is to go
    // on.
    std::string text = ::testing::internal::GetCapturedStdout();
    capturing = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without a newline counts too: "a\nb" gives "a" from 0 to 1, then "b" from 2
        // to 3, and at = 4 ends the loop.
        if (end == std::string::npos) end = text.size();
        recorded_messages.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (go_on) {
        ::testing::internal::CaptureStdout();
        capturing = true;
    }
}

// Gives standard output back at the end of every test, showing what the
// test left in it.
class EndCapture : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::lock_guard<std::mutex> hold(record_mutex);
        // Texts before this point were already handed to the test by messages(), so just the newer
        // ones are shown.
        size_t before = recorded_messages.size();
        // gtest calls appended listeners first for end events, so the capture is closed before the
        // default printer writes the test's result.
        collect_output(false);
        for (size_t i = before; i < recorded_messages.size(); ++i) std::printf("%s\n", recorded_messages[i].c_str());
    }
};

// Registers the listener during static initialisation, before the tests run. gtest takes ownership
// of it.
[[maybe_unused]] const bool kListening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new EndCapture);
    return true;
}();

}  // namespace

Bytes& Bytes::name(const std::string& s) {
    // The characters are followed by one zero byte as terminator.
    v.insert(v.end(), s.begin(), s.end());
    v.push_back(0);
    return *this;
}

Bytes& Bytes::put(uint64_t x, int n) {
    // Lowest byte first: put(0x1234, 2) appends 0x34, 0x12. n may be at most 8, the width of x.
    for (int i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    return *this;
}

void install_recorder() {
    cadi_link_init();
    qipc_proxy_startup(&kProxyCalls);
    gen_exit_hook = record_exit;
    std::lock_guard<std::mutex> hold(record_mutex);
    // Closes a capture that is still open, and the clear below drops its text, so calling this
    // twice in a test is allowed.
    collect_output(false);
    recorded_messages.clear();
    recorded_proxy.clear();
    // In a death test's child a new capture would swallow the texts that now go to standard error.
    if (messages_on_stderr) return;
    ::testing::internal::CaptureStdout();
    capturing = true;
}

void messages_to_stderr() {
    std::lock_guard<std::mutex> hold(record_mutex);
    // The capture's file is the parent's too: the child leaves it alone.
    std::fflush(stdout);
    capturing = false;
    // Descriptor 1 becomes a copy of descriptor 2. The flush above comes first so that text
    // buffered earlier does not end up in the child's error output.
    os_dup_at(2, 1);
    messages_on_stderr = true;
}

std::vector<std::string> messages() {
    std::lock_guard<std::mutex> hold(record_mutex);
    // Drains the capture and opens it again, so the returned copy holds everything since
    // install_recorder().
    collect_output(true);
    return recorded_messages;
}

std::vector<std::string> proxy_messages() {
    std::lock_guard<std::mutex> hold(record_mutex);
    return recorded_proxy;
}

FakeDaemon::FakeDaemon() {
    // Port 0 lets the system choose a free one, which is then read back from the socket.
    listener_ = os_tcp_listen("127.0.0.1", 0, 4);
    if (listener_ >= 0) port_ = static_cast<uint16_t>(os_socket_port(listener_));
}

FakeDaemon::~FakeDaemon() {
    close_peer();
    if (listener_ >= 0) os_close(listener_);
}

bool FakeDaemon::connect_client() {
    // Connecting before accepting works on a single thread, because the system completes the
    // connection in the listen queue.
    if (listener_ < 0 || cadi_connect(address().c_str()) != 0) return false;
    peer_ = os_tcp_accept(listener_, kWaitMs);
    return peer_ >= 0;
}

void FakeDaemon::reply(uint8_t status, const std::vector<uint8_t>& data) {
    Bytes frame;
    // The length counts what follows the 5-byte header: one status byte, five zero bytes and the
    // data. Two data bytes give a length of 8 and a frame of 13 bytes.
    frame.u8(0x01).u32(static_cast<uint32_t>(6 + data.size())).u8(status).put(0, 5);
    frame.v.insert(frame.v.end(), data.begin(), data.end());
    send_raw(frame.v);
}

void FakeDaemon::send_raw(const std::vector<uint8_t>& bytes) {
    if (peer_ >= 0 && !bytes.empty()) os_tcp_send_all(peer_, bytes.data(), bytes.size());
}

bool FakeDaemon::receive(uint8_t* into, size_t n) {
    // One deadline for the whole block, so a client that sends byte by byte cannot stretch the
    // wait.
    int64_t deadline = os_monotonic_ms() + kWaitMs;
    size_t got = 0;
    while (got < n) {
        int64_t left = deadline - os_monotonic_ms();
        if (peer_ < 0 || left <= 0 || os_wait_readable(peer_, static_cast<int32_t>(left)) != 1) return false;
        int64_t r = os_recv(peer_, into + got, n - got);
        // 0 means the client closed, a negative value an error; either way the block stays
        // incomplete.
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

std::vector<uint8_t> FakeDaemon::take_request() {
    uint8_t header[5];
    if (!receive(header, 5) || header[0] != 0x01) return {};
    // The length is little-endian: 01 06 00 00 00 announces a payload of 6 bytes.
    uint32_t n = header[1] | header[2] << 8 | header[3] << 16 | static_cast<uint32_t>(header[4]) << 24;
    std::vector<uint8_t> payload(n);
    if (n > (1u << 20) || !receive(payload.data(), n)) return {};
    return payload;
}

int FakeDaemon::take_byte() {
    uint8_t b = 0;
    // Answers 0 to 255 for a byte, so -1 is free to mean that none came.
    return receive(&b, 1) ? b : -1;
}

bool FakeDaemon::client_closed() {
    uint8_t b = 0;
    // Readable with 0 bytes is the end of the stream. A stray byte from the client makes this
    // false.
    return peer_ >= 0 && os_wait_readable(peer_, kWaitMs) == 1 && os_recv(peer_, &b, 1) == 0;
}

void FakeDaemon::end_replies() {
    // Closes the sending direction alone: the client sees the end of the replies, while its
    // requests can still be read here.
    if (peer_ >= 0) os_shutdown_send(peer_);
}

void FakeDaemon::close_peer() {
    if (peer_ >= 0) os_close(peer_);
    // Makes a second call harmless, such as the one from the destructor, and turns later sends and
    // receives into no-ops or failures.
    peer_ = -1;
}

}  // namespace cadi_test
