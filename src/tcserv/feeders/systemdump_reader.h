// The system-dump reader: a local TCP service (127.0.0.1, port published
// as "RMT_SystemDumpReaderPort") through which the front end creates target
// snapshots. Requests are short ASCII texts (a keyword and an argument
// text, each with its NUL; ReqReadRegister followed by 16-bit register
// numbers); replies are byte blocks with little-endian integers. One
// SystemDumpReader timer per connection serves the queued requests one at
// a time, in every wait of the event loop (FeederReadStep), through the
// host link's ReadBlock, ReadRegister, ReadMultipleRegisters and MemoryMap
// handlers.
//
// Main thread only. Connections are feeder connections (dbserv/trace/
// feeder.h): they delete themselves, later, when dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tcserv/feeders/feeder.h"
#include "shared/os/os_time.h"
#include "tcserv/tcs_entity.h"

struct TCS_ENTITY;
class TCS_HostLink;

// Gen switch "SystemDumpReaderMayEndServer" (off): only when it is on does
// ReqFail arm the exit countdown, whose end stops the server as Quit does
// (a snapshot peer must not stop a debug session otherwise).

// Request types, in the order their keywords are tried.
enum : uint8_t {
    SDR_REQ_READ_BLOCK = 1,
    SDR_REQ_READ_REGISTER = 2,
    SDR_REQ_CAPABILITIES = 3,
    SDR_REQ_MEMORY_MAP = 4,
    SDR_REQ_FAIL = 8,
};

// Limits on what a peer may ask for. A ReqReadBlock longer than the host
// link's largest read (tcs_read_block_most_bytes) is answered as a failed
// read; a register count or
// capabilities text above its limit, an argument text without its ')'
// within the limit, or a text that does not scan is bad input and closes
// the connection.
inline constexpr uint32_t kSystemDumpMostRegisters = 65536;
inline constexpr uint32_t kSystemDumpMostCapabilitiesText = 65536;
inline constexpr size_t kSystemDumpMostArgumentText = 256;

// One parsed request.
struct SystemDumpRequest {
    uint8_t type = 0;
    // ReqReadBlock and ReqReadRegister.
    uint64_t entity = 0;
    uint32_t uniquifier = 0;
    // ReqReadBlock.
    uint64_t start = 0;
    uint64_t length = 0;
    uint32_t accessSize = 0;  // 0 means 1
    bool throughRegions = false;  // kind 'k'
    bool physical = false;        // kind 'p'
    // ReqReadRegister.
    std::vector<uint16_t> registers;
    // ReqCapabilities.
    std::string text;
    // ReqFail.
    uint32_t countdown = 0;
    uint8_t mode = 0;
};

enum class SystemDumpParse { Incomplete, Complete, Bad };
// Parses the request at the front of the n bytes at data: Complete with
// the request in *out and its size in *consumed; Incomplete while more
// bytes may complete it; Bad for input that no further bytes can make a
// request (an unknown keyword, a text that does not scan, a limit passed).
SystemDumpParse systemdump_parse_request(const uint8_t* data, size_t n, SystemDumpRequest* out, size_t* consumed);

// The server's snapshot capabilities: text keys with text values, sorted
// by key byte-wise, a key at most once. The keys and values of a set take
// at most kMostBytes together, so that a peer cannot grow it without end.
class SnapshotCapabilities {
public:
    static constexpr size_t kMostBytes = 64 * 1024;

    // The two a new connection starts with.
    SnapshotCapabilities();
    void set(const std::string& key, const std::string& value);
    // Adds the "key"/"val" pairs of the text's "items" whose key is not
    // there yet; false, adding nothing, when the text does not parse (with
    // the warning "Snapshot Reader JsParse error") or when its new pairs
    // would take the set past kMostBytes (with a warning of its own).
    // Warnings are rate-limited.
    bool mergeJson(const std::string& text);
    // Empties the set, then merges.
    void replaceJson(const std::string& text);
    std::string toJson() const;
    // "true", "True" or "1"; the default when the key is absent.
    bool isTrue(const std::string& key, bool byDefault) const;

    // Bytes of the keys and values together.
    size_t bytes() const { return held; }

private:
    std::map<std::string, std::string> values;
    size_t held = 0;
};

// A region of the memory map as the ReqMemoryMap reply packs it (42 bytes).
struct SnapshotRegion {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t physical = 0;
    uint64_t entity = 0;
    uint32_t uniquifier = 0;
    bool physicalKnown = false;
    bool isRam = false;
    bool readEnabled = false;
    bool writeEnabled = false;
    bool execEnabled = false;
    bool memoryPool = false;
};
inline constexpr size_t kSnapshotRegionBytes = 42;
void snapshot_region_pack(const SnapshotRegion& region, uint8_t* out);

class SystemDumpSocketListener;

class SystemDumpReader : public TimerListener {
public:
    explicit SystemDumpReader(SystemDumpSocketListener* owner) : owner(owner) {}
    ~SystemDumpReader() override;
    SystemDumpReader(const SystemDumpReader&) = delete;
    SystemDumpReader& operator=(const SystemDumpReader&) = delete;

    void handleTimeElapsed(int now) override;
    // Served in every wait, as the UL feeder's reader (FeederReadStep).
    bool fireDuringNestedWait() override { return true; }

    // Registers read together, in one request of the host link, so that
    // they show the target at one moment; a longer list is read in parts
    // of this many, one per timer pass.
    static constexpr size_t kRegistersAtOnce = 2048;
    // Registers read one by one per timer pass, after none read together
    // (each may be one exchange with the target).
    static constexpr size_t kRegistersOneByOnePerPass = 16;

    void queueRequest(std::unique_ptr<SystemDumpRequest> request);
    // Stops the timer (the connection is going, or its reply must go
    // first); resume starts it again while requests are queued.
    void stop();
    void resume();
    size_t queued() const { return queue.size(); }
    // Bytes of register numbers and capability texts queued.
    size_t queuedBytes() const { return queueBytes; }

private:
    // Each serve step answers true when the request is done.
    bool serveStep(const SystemDumpRequest& request);
    bool serveMemory(const SystemDumpRequest& request);
    // The stretches of a kind 'k' read: through the memory map's regions
    // where it covers the range, plainly elsewhere.
    std::vector<FeederReadSegment> regionSegments(const SystemDumpRequest& request) const;
    bool servePiece();
    // A whole block: its next slice, into the reply's room.
    bool serveSlice(TCS_HostLink* link);
    void endMemory(bool ok);
    void keepAlive();
    bool serveRegisters(const SystemDumpRequest& request);
    void finishRegisters();
    void serveCapabilities(const SystemDumpRequest& request);
    void serveMemoryMap();
    void serveFail(const SystemDumpRequest& request);

    SystemDumpSocketListener* owner;
    SnapshotCapabilities capabilities;
    os_timeval lastKeepAlive = OS_TIME_ZERO;
    std::deque<std::unique_ptr<SystemDumpRequest>> queue;
    size_t queueBytes = 0;
    // The request being served over several passes, and how far it got.
    std::unique_ptr<SystemDumpRequest> current;
    bool started = false;
    std::unique_ptr<FeederBlockRead> block;
    bool throughRegions = false;
    size_t registersDone = 0;
    bool registersOneByOne = false;  // none read together: each on its own
    std::vector<uint8_t> registersFound;  // {u16 number, u32 value} entries
    bool registerWarningGiven = false;
};

class SystemDumpSocketListener : public FeederSocketListener {
public:
    explicit SystemDumpSocketListener(int socket);

    bool wantsWrite() override { return FeederSocketListener::wantsWrite() || keepAliveLeft > 0; }
    void handleWrite() override;
    void processInput() override;
    // A reply is built only once the previous one went, so input waits
    // while output does.
    bool takesInput() const override {
        return reader.queued() < kMostQueuedRequests && reader.queuedBytes() < kMostQueuedBytes &&
               sendBufferLen == 0 && keepAliveLeft == 0;
    }
    // Register numbers and capability texts parsed ahead of the request
    // served.
    static constexpr size_t kMostQueuedBytes = 64 * 1024;
    size_t waitingRequests() const override { return reader.queued(); }

    SystemDumpReader& getReader() { return reader; }

protected:
    void dropped_hook() override { reader.stop(); }
    void output_sent() override {
        if (!wantsWrite()) {
            reader.resume();
            resumeInput();
        }
    }

private:
    friend class SystemDumpReader;
    // Sends the keep-alive word 0xFFFFFFFF now, ahead of the reply being
    // built; what the socket does not take now goes out first at the next
    // writable notice, so the stream stays in step.
    void sendKeepAlive();

    SystemDumpReader reader{this};
    uint8_t keepAliveBytes[4] = {0xff, 0xff, 0xff, 0xff};
    size_t keepAliveLeft = 0;
};

class SystemDumpConnectionSocketListener : public FeederConnectionSocketListener {
public:
    using FeederConnectionSocketListener::FeederConnectionSocketListener;
    FeederSocketListener* createConnection(int accepted) override;
};

// Opens the reader on the first call and sets the entity's
// "RMT_SystemDumpReaderPort" (0 after a failed opening; nothing on the
// failing call itself), "RMT_SupportsSnapshotCaps" (true) and
// "RMT_RequiresThreadRead" (the flag, which also makes memory reads name
// Thread ids rather than Address Space ids). Every call hands over the
// host link that serves the reads. The listener, or null.
FeederConnectionSocketListener* StartSystemDumpReader(TCS_ENTITY* entity, TCS_HostLink* link,
                                                      bool requiresThreadRead);

// The process-wide region table that ReqMemoryMap fills (tests).
size_t systemdump_region_count();
