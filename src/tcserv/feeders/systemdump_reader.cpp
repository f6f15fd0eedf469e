/*
 * Answers the snapshot requests a peer sends over a socket: memory blocks, registers,
 * capabilities, the memory map and a request to fail. Input is parsed into requests that wait in a
 * queue, and an idle timer works on one at a time, one step a pass, so that a long read leaves the
 * main loop free between steps. A step that returns false is taken up again at a later pass, and
 * no step runs while output is still waiting to be sent. The host link, the regions of the last
 * memory map and the exit countdown are shared by the connections. A read through the regions
 * therefore depends on a map request having come before it, on whichever connection.
 */
#include "tcserv/feeders/systemdump_reader.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include "dbserv/requests/dbreq_server.h"
#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/gen_switch.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ut_qmklog.h"
#include "shared/os/os_socket.h"
#include "tcserv/hostlink/tcs_hostlink.h"

// ReqFail's exit countdown may end the server only when this is on: a
// snapshot peer must not be able to stop the debug session otherwise.
GEN_SWITCH(g_systemdump_may_end_server, "SystemDumpReaderMayEndServer", 0);

namespace {

constexpr int32_t kReserveUnits = 35;
constexpr int32_t kGrowth = 3500;
constexpr const char* kComm = "SystemDump__Comm";

// One instance serves every connection, so a map request or a countdown from one peer changes what
// the others get.
struct ReaderState {
    FeederService service;
    TCS_HostLink* link = nullptr;
    // Entity type of the ids that memory reads are made with, set when the reader starts. Register
    // reads use the thread type whatever stands here.
    int32_t memoryReadType = TCS_ENTITY_TYPE_THREAD;
    uint32_t exitCountdown = 0;  // 0: off
    // Ordered by the physical address of each region's last byte.
    std::multimap<uint64_t, SnapshotRegion> regions;
};

ReaderState& state() {
    static ReaderState s;
    return s;
}

// The memory spaces of kind 'p' reads and of all others.
constexpr uint32_t kPhysicalSpace = '_';
constexpr uint32_t kVirtualSpace = '@';

void put_u32(uint8_t* at, uint32_t v) { feeder_put_le(at, v, 4); }

// A region whose physical range would run past the top of the address
// space ends at the top.
uint64_t physical_last(const SnapshotRegion& r) {
    // The end is inclusive, so the span is one less than the size: start 0x1000, end 0x1FFF and
    // physical 0x8000 give 0x8FFF. The comparison subtracts from the top instead of adding, as the
    // sum itself could wrap. Callers must have checked that end is not below start.
    const uint64_t span = r.end - r.start;
    return span > ~uint64_t{0} - r.physical ? ~uint64_t{0} : r.physical + span;
}

// Sends text (which it frees) to the front end as a user message.
void tell_front_end(TCS_HostLink* link, char* text) {
    STPStatus status;
    link->send_UserMessage(text, false, nullptr, &status);
    gen_free_hook(text);
}

// Ends the server as Quit does: the main loop ends after this pass and the
// program shuts down in order (the model daemon is told).
void end_server() {
    static_cast<void>(QuitServer());  // always succeeds
    if (TCS_HostLink* link = FeederServingLink(state().link)) link->endMainLoop();
}

}  // namespace

// Counts the regions kept from the last memory map, which are those with a known physical address
// and an end not below their start. It can be less than the number sent to the peer.
size_t systemdump_region_count() { return state().regions.size(); }

// ---- Connection ----

SystemDumpSocketListener::SystemDumpSocketListener(int socket) : FeederSocketListener(socket, kReserveUnits, kGrowth) {}

// Takes as many whole requests as the input holds and takesInput allows. An incomplete one stays
// in the buffer, to be parsed again from its first byte when more has come.
void SystemDumpSocketListener::processInput() {
    while (!isDropped() && pendingCount() > 0 && takesInput()) {
        auto request = std::make_unique<SystemDumpRequest>();
        size_t used = 0;
        const SystemDumpParse parsed = systemdump_parse_request(pendingBytes(), pendingCount(), request.get(), &used);
        if (parsed == SystemDumpParse::Incomplete) return;
        if (parsed == SystemDumpParse::Bad) {
            // Rate-limited, as a peer may connect again and again.
            static LogSpam spam("system-dump request not understood", "Stats__systemdump_request_not_understood",
                                10000, 3);
            ut_warning_limited(spam,
                               "Closing a system-dump reader connection: it sent a request that is not understood.");
            drop();
            return;
        }
        // Removes just the bytes of this request, so that the next turn of the loop parses from
        // the start of the following one.
        consume(used);
        requestTaken();
        reader.queueRequest(std::move(request));
    }
}

// What is left of a keep-alive word goes out before any reply bytes. In the other order the peer
// would find reply data in the middle of the word.
void SystemDumpSocketListener::handleWrite() {
    if (isDropped()) return;
    HandlerScope running(this);
    if (keepAliveLeft > 0) {
        // The offset comes from what is left: with 3 of the 4 bytes unsent it is 4 - 3 = 1, the
        // second byte.
        const int64_t sent = os_send(socket, keepAliveBytes + 4 - keepAliveLeft, keepAliveLeft);
        if (sent < 0 && os_would_block()) return;
        if (sent <= 0) {
            drop();
            return;
        }
        keepAliveLeft -= static_cast<size_t>(sent);
        if (keepAliveLeft > 0) return;
    }
    sendPending();
    if (!isDropped()) output_sent();
}

// Writes straight to the socket, past the reply buffer, so it may be called only while no part of
// the current reply has gone out.
void SystemDumpSocketListener::sendKeepAlive() {
    // A word still partly unsent keeps the peer waiting already.
    if (isDropped() || keepAliveLeft > 0) return;
    const int64_t sent = os_send(socket, keepAliveBytes, 4);
    // A full socket drops this keep-alive altogether: nothing was sent, so nothing has to be
    // completed later.
    if (sent < 0 && os_would_block()) return;
    if (sent <= 0) {
        drop();
        return;
    }
    // Zero when the whole word went. Otherwise handleWrite sends the rest, and no new word starts
    // until then.
    keepAliveLeft = 4 - static_cast<size_t>(sent);
}

FeederSocketListener* SystemDumpConnectionSocketListener::createConnection(int accepted) {
    return new SystemDumpSocketListener(accepted);  // registers itself; deleted when dropped
}

// ---- Reader ----

SystemDumpReader::~SystemDumpReader() { stop(); }

// Also run by the destructor, so that the notifier is not left with a timer for a reader that is
// gone.
void SystemDumpReader::stop() {
    if (notifier) notifier->removeTimer(this);
}

// Starts the timer when there is work and it is not running yet; a period of 0 or more means it is
// already registered. Calling it again is harmless, so each queued request does so.
void SystemDumpReader::resume() {
    if ((queue.empty() && !current) || owner->isDropped() || (notifier && notifier->timerPeriod(this) >= 0)) return;
    if (IdleNotifier* loop = IdleNotifier::getGlobal()) loop->addTimer(this, 0);
}

void SystemDumpReader::queueRequest(std::unique_ptr<SystemDumpRequest> request) {
    // Two bytes for each register number plus the text: 10 registers and 5 characters count as 25.
    // handleTimeElapsed subtracts the same sum, so the two must change together. It is taken
    // before the move, which empties the pointer.
    queueBytes += 2 * request->registers.size() + request->text.size();
    queue.push_back(std::move(request));
    resume();
}

// Does one step of the current request, or of the next in the queue when there is none. The timer
// stays registered while work is left and is removed when there is none or when output must drain
// first.
void SystemDumpReader::handleTimeElapsed(int) {
    // Another read step is under way: this pass does nothing but keeps the timer, so that a later
    // pass tries again.
    if (FeederReadStep::running()) return;
    if ((queue.empty() && !current) || owner->isDropped()) {
        stop();
        return;
    }
    // A reply (or a piece of one) is built only once the previous one
    // went to the socket, so that the send buffer holds one at most; the
    // connection's writable notice wakes the reader again.
    if (owner->wantsWrite()) {
        stop();
        return;
    }
    FeederSocketListener::HandlerScope running(owner);
    const FeederReadStep step;
    if (!current) {
        current = std::move(queue.front());
        queue.pop_front();
        queueBytes -= 2 * current->registers.size() + current->text.size();
        started = false;
    }
    // True means the request is over, whether answered, failed or dropped, and what was kept for
    // it is released. On false, current, block and the registers found carry over to the next
    // pass.
    if (serveStep(*current)) {
        current.reset();
        block.reset();
        registersFound.clear();
        // clear alone keeps the capacity, and an idle connection would go on holding the memory of
        // its largest register reply.
        registersFound.shrink_to_fit();
    }
    owner->markWorking();
    if (queue.empty() && !current) stop();
    owner->resumeInput();
}

// Returns true when the request is finished. Memory and register reads may need many passes, the
// others are done in one. A request of any other type ends without a reply.
bool SystemDumpReader::serveStep(const SystemDumpRequest& request) {
    switch (request.type) {
    case SDR_REQ_READ_BLOCK:
        return serveMemory(request);
    case SDR_REQ_READ_REGISTER:
        return serveRegisters(request);
    case SDR_REQ_CAPABILITIES:
        serveCapabilities(request);
        return true;
    case SDR_REQ_MEMORY_MAP:
        serveMemoryMap();
        return true;
    case SDR_REQ_FAIL:
        serveFail(request);
        return true;
    default:
        return true;
    }
}

// Sends at most one word a second. serveMemory sets lastKeepAlive when a request starts, so a read
// that takes less than a second sends none.
void SystemDumpReader::keepAlive() {
    os_timeval now, since;
    os_time_now(&now);
    if (os_time_sub(&now, &lastKeepAlive, &since) != 0 || since.seconds < 1) return;
    owner->sendKeepAlive();
    lastKeepAlive = now;
}

// The first pass logs the request, checks it and builds the block; later passes only go on reading
// that block.
bool SystemDumpReader::serveMemory(const SystemDumpRequest& request) {
    if (started) return servePiece();
    started = true;
    ReaderState& s = state();
    os_time_now(&lastKeepAlive);
    ut_log_string(kComm, "Received mem request");
    ut_log_uint64("SystemDump__Addr", request.start);
    // Each memory request that starts counts one down. With a countdown of 3, two are served and
    // the third ends the server without a reply.
    if (s.exitCountdown != 0 && --s.exitCountdown == 0) {
        end_server();
        return true;
    }
    // Longer than the host link reads at once: answered as a failed read.
    if (request.length > tcs_read_block_most_bytes()) {
        endMemory(false);
        return true;
    }
    const TCS_ID id(request.entity, s.memoryReadType, static_cast<int32_t>(request.uniquifier), false);
    const uint8_t unit = static_cast<uint8_t>(request.accessSize ? request.accessSize : 1);
    // Kept for the later passes, as only reads through the regions send keep-alives.
    throughRegions = request.throughRegions;
    block = std::make_unique<FeederBlockRead>(
        throughRegions ? regionSegments(request)
                       : std::vector<FeederReadSegment>{{id, request.physical ? kPhysicalSpace : kVirtualSpace,
                                                         request.start, request.length}},
        unit);
    return servePiece();
}

// Closes a memory request. On success the data is already committed and only the log is written;
// on failure a length word of 0 is the whole reply. A failure may come here only while nothing of
// the reply has been committed, or the peer would take the word for memory.
void SystemDumpReader::endMemory(bool ok) {
    if (ok) {
        ut_log_string(kComm, "Sending mem response");
        return;
    }
    ut_log_string(kComm, "Block read failed");
    uint8_t* reply = owner->reserveReply(4);
    if (!reply) {
        owner->drop();
        return;
    }
    put_u32(reply, 0);
    owner->commitReply(4);
}

// Does one read of the block. A block read in pieces is gone through twice: first every piece is
// read and thrown away, then each is read again and sent. The length word leaves with the first
// piece, so the check is what still allows a failure to be answered with a 0.
bool SystemDumpReader::servePiece() {
    TCS_HostLink* link = FeederServingLink(state().link);
    if (block->checking()) {
        const bool ok = block->readPiece(link, nullptr);
        // Keep-alives stop once the check is over: from then on pieces of the block go out, and a
        // keep-alive word between them would be read as memory.
        if (throughRegions) keepAlive();
        if (owner->isDropped()) return true;
        if (!ok) endMemory(false);
        // A good check does not end the request. After its last piece the block goes back to its
        // start, and the next pass begins to send.
        return !ok;
    }
    if (block->whole()) return serveSlice(link);
    // The length word goes with the first piece.
    const bool first = block->atStart();
    const size_t word = first ? 4 : 0;
    // Must be taken before readPiece, which moves on to the next piece. It includes the bytes past
    // the last whole unit: 10 bytes in units of 4, both units in one piece, give 2 * 4 + 2 = 10.
    const uint64_t bytes = block->nextPieceBytes();
    uint8_t* out = owner->reserveReply(word + bytes);
    if (!out) {
        owner->drop();
        return true;
    }
    const bool ok = block->readPiece(link, out + word);
    if (owner->isDropped()) return true;
    if (!ok) {
        // Gives up the reserved room unused, before endMemory reserves its own for the failure
        // word.
        owner->commitReply(0);
        if (first) {
            endMemory(false);
        } else {
            // Part of the reply went already, and what follows cannot be
            // told apart from memory: the peer sees the stream end.
            static LogSpam spam("system-dump block stopped reading", "Stats__systemdump_block_stopped", 10000, 3);
            ut_warning_limited(spam, "Closing a system-dump reader connection: its block stopped reading part way "
                                     "through the reply.");
            owner->drop();
        }
        return true;
    }
    // Written only after the read succeeded, and it holds the length of the whole block, not of
    // this piece.
    if (first) put_u32(out, static_cast<uint32_t>(block->length()));
    owner->commitReply(word + bytes);
    if (!block->finished()) return false;
    endMemory(true);
    return true;
}

// Does one slice of a block that is sent whole. The callback runs after each successful read; when
// it reports the connection dropped, the slice counts as failed, which is why a failure is
// answered only if the connection still stands.
bool SystemDumpReader::serveSlice(TCS_HostLink* link) {
    const FeederWholeStep step = owner->serveWholeSlice(*block, link, [this] {
        if (throughRegions) keepAlive();
        return !owner->isDropped();
    });
    switch (step) {
    case FeederWholeStep::InPieces:  // checked and read piece by piece from the next pass on
    case FeederWholeStep::More:
        return false;
    // serveWholeSlice has dropped the connection already, so there is nobody to answer.
    case FeederWholeStep::NoRoom:
        return true;
    case FeederWholeStep::Failed:
        if (!owner->isDropped()) endMemory(false);
        return true;
    case FeederWholeStep::Done:
        endMemory(true);
        return true;
    }
    return true;
}

// Turns a physical range into virtual reads. Parts that a known region covers are read at that
// region's virtual address with its own id; the gaps are read at the address given, with the id of
// the request. The segments follow the order of the range without holes, so together they make up
// the reply.
std::vector<FeederReadSegment> SystemDumpReader::regionSegments(const SystemDumpRequest& request) const {
    ReaderState& s = state();
    const TCS_ID own(request.entity, s.memoryReadType, static_cast<int32_t>(request.uniquifier), false);
    std::vector<FeederReadSegment> segments;
    uint64_t address = request.start;
    uint64_t length = request.length;
    ut_log_uint64("SystemDump__RAddr", address);
    ut_log_uint64("SystemDump__RLen", length);
    while (length != 0) {
        // A range that runs past the top of the address space is looked up
        // as far as the top.
        const uint64_t last = length - 1 > ~uint64_t{0} - address ? ~uint64_t{0} : address + length - 1;
        // The key is a region's last byte, so this finds the first region that does not end before
        // the address. Take a region at physical 0x1000 to 0x1FFF, mapped at 0x7000, and a request
        // for 0x300 bytes at 0xF00. The region is found, the lead is 0x100 bytes from 0xF00, and
        // the other 0x200 are read at 0x7000.
        auto found = s.regions.lower_bound(address);
        // No region touches what is left of the range, so it becomes one last segment.
        if (found == s.regions.end() || found->second.physical > last) {
            segments.push_back({own, kVirtualSpace, address, length});
            break;
        }
        const SnapshotRegion& region = found->second;
        const uint64_t lead = region.physical > address ? region.physical - address : 0;
        if (lead > 0) {
            ut_log_uint64("SystemDump__LAddr", address);
            ut_log_uint64("SystemDump__LLen", lead);
            segments.push_back({own, kVirtualSpace, address, lead});
        }
        const uint64_t p = std::max(region.physical, address);
        const uint64_t v = region.start + (p - region.physical);
        // v lies within the region, so end - v cannot wrap; end - v + 1
        // can (a region to the top of the space), and would read nothing.
        const uint64_t rest = length - lead;
        // The rest is at least 1 here, as the region starts no later than the last byte asked for,
        // so rest - 1 cannot wrap. With a region end of 0x7FFF, v of 0x7F00 and a rest of 0x300,
        // only 0x100 bytes are taken and the loop goes on behind the region.
        const uint64_t vlen = region.end - v >= rest - 1 ? rest : region.end - v + 1;
        ut_log_uint64("SystemDump__PAddr", p);
        ut_log_uint64("SystemDump__VAddr", v);
        ut_log_uint64("SystemDump__VLen", vlen);
        segments.push_back(
            {TCS_ID(region.entity, s.memoryReadType, static_cast<int32_t>(region.uniquifier), false), kVirtualSpace, v, vlen});
        if (lead + vlen >= length) break;
        ut_log_uint64("SystemDump__HAddr", p + vlen);
        ut_log_uint64("SystemDump__HLen", length - lead - vlen);
        address = p + vlen;
        length -= lead + vlen;
    }
    return segments;
}

// Reads the registers in groups, one group a pass, and collects those that could be read. If not a
// single one could, it starts over and reads them one by one. The reply goes out only after the
// last group.
bool SystemDumpReader::serveRegisters(const SystemDumpRequest& request) {
    const size_t count = request.registers.size();
    if (!started) {
        started = true;
        ut_log_string(kComm, "Received reg request");
        ut_log_uint64("SystemDump__Addr", request.entity);
        registersDone = 0;
        registersOneByOne = false;
        registersFound.clear();
    }
    TCS_HostLink* link = FeederServingLink(state().link);
    const TCS_ID id(request.entity, TCS_ENTITY_TYPE_THREAD, static_cast<int32_t>(request.uniquifier), false);
    // An entry is 6 bytes, the number in 2 and the value in 4. finishRegisters derives the count
    // from that size.
    auto append = [this](uint16_t number, uint32_t value) {
        uint8_t entry[6];
        feeder_put_le(entry, number, 2);
        put_u32(entry + 2, value);
        registersFound.insert(registersFound.end(), entry, entry + 6);
    };
    const size_t from = registersDone;
    const size_t perPass = registersOneByOne ? kRegistersOneByOnePerPass : kRegistersAtOnce;
    const size_t to = std::min(count, from + perPass);
    if (link && from < to) {
        if (!registersOneByOne) {
            // Each number once: read at one moment, a register asked
            // twice reads the same, and every read may be an exchange with
            // the target.
            std::vector<uint32_t> numbers;
            std::vector<uint32_t> slot(to - from);
            std::unordered_map<uint16_t, uint32_t> index;
            for (size_t i = from; i < to; ++i) {
                // For the registers 5, 7, 5 the numbers asked are 5, 7 and the slots 0, 1, 0. The
                // values are then handed out by slot, in the order of the request and with its
                // duplicates.
                const auto [at, added] = index.emplace(request.registers[i], static_cast<uint32_t>(numbers.size()));
                if (added) numbers.push_back(request.registers[i]);
                slot[i - from] = at->second;
            }
            const auto n = static_cast<uint32_t>(numbers.size());
            U32_ARRAY results{0, nullptr};
            U32_ARRAY values{0, nullptr};
            link->msg_ReadMultipleRegisters(0, id, U32_ARRAY{n, numbers.data()}, &results, &values);
            // The reply arrays may be missing or shorter than what was asked. Only indexes that
            // both of them hold are looked at, and a register beyond them counts as not read.
            const uint32_t answered = std::min({n, results.data ? results.count : 0u, values.data ? values.count : 0u});
            for (size_t i = from; i < to; ++i) {
                const uint32_t k = slot[i - from];
                if (k < answered && results.data[k] == 1) append(request.registers[i], values.data[k]);
            }
            u32_array_destroy(&results);
            u32_array_destroy(&values);
        } else {
            for (size_t i = from; i < to && !owner->isDropped(); ++i) {
                uint32_t result = 0;
                uint32_t value = 0;
                link->msg_ReadRegister(0, id, request.registers[i], &result, &value);
                if (result == 1) append(request.registers[i], value);
            }
        }
    }
    if (owner->isDropped()) return true;
    // Without a link nothing more can be read, so the request counts as done and is answered with
    // what was found so far.
    registersDone = link ? to : count;
    if (registersDone < count) return false;
    // One register found in any group is enough to skip the second round; those that failed are
    // then just absent from the reply.
    if (!registersOneByOne && registersFound.empty() && count > 0) {
        // None read together: each is tried again on its own, after the
        // warning (once a connection).
        if (!registerWarningGiven) {
            registerWarningGiven = true;
            // Also limited across connections: a peer may open many.
            static LogSpam spam("register reads failed", "Stats__systemdump_register_reads_failed", 10000, 3);
            if (link && spam.shouldLog()) {
                tell_front_end(link, gen_strprintf("Warning: %d of %d register reads failed during snapshot creation.",
                                                   static_cast<int32_t>(count), static_cast<int32_t>(count)));
                if (spam.heldBack != 0 && !owner->isDropped()) {
                    tell_front_end(link, gen_strprintf("Warning: %I64u more warnings like that one were held back.",
                                                       spam.heldBack));
                }
            }
        }
        if (owner->isDropped()) return true;
        if (link) {
            // Goes back to the first register. The flag also keeps the test above from starting a
            // third round when this one finds nothing either.
            registersOneByOne = true;
            registersDone = 0;
            return false;
        }
    }
    finishRegisters();
    return true;
}

// Sends the number of entries followed by the entries: 3 registers found make 18 bytes behind a
// count of 18 / 6 = 3. With none found the reply is the count 0 alone.
void SystemDumpReader::finishRegisters() {
    const size_t bytes = registersFound.size();
    uint8_t* reply = owner->reserveReply(bytes + 4);
    if (!reply) {
        owner->drop();
        return;
    }
    if (bytes) {
        ut_log_string(kComm, "Sending reg response");
        std::memcpy(reply + 4, registersFound.data(), bytes);
    }
    put_u32(reply, static_cast<uint32_t>(bytes / 6));
    owner->commitReply(bytes + 4);
}

// Merges what the peer states into this reader's capabilities and answers with the result, so a
// later request builds on the earlier ones.
void SystemDumpReader::serveCapabilities(const SystemDumpRequest& request) {
    ut_log_string(kComm, "Received caps request");
    capabilities.mergeJson(request.text);
    const std::string text = capabilities.toJson();
    owner->queueReply(text.data(), static_cast<uint32_t>(text.size()));
    ut_log_string(kComm, text.c_str());
}

// Replies with two counts, then the regions of the first list, then those of the second. A failed
// or impossible read gives two zero counts and no regions.
void SystemDumpReader::serveMemoryMap() {
    ReaderState& s = state();
    ut_log_string(kComm, "Received map request");
    // The old regions go before the new ones are known. If the read fails none are left, and reads
    // through the regions then use the addresses as given.
    s.regions.clear();
    uint32_t result = 0;
    MEMORY_REGION_LIST regions{0, nullptr};
    MEMORY_REGION_LIST physical{0, nullptr};
    char* error = nullptr;
    if (TCS_HostLink* link = FeederServingLink(s.link)) link->msg_MemoryMap(&result, &regions, &physical, &error);
    gen_free_hook(error);
    // A list without data counts as empty, so that the count sent matches the entries that follow
    // and the loops below do not touch a null pointer.
    const uint32_t n = result != 0 && regions.data ? regions.count : 0;
    const uint32_t m = result != 0 && physical.data ? physical.count : 0;
    if (!owner->isDropped()) {
        const size_t bytes = 8 + kSnapshotRegionBytes * (static_cast<size_t>(n) + m);
        uint8_t* reply = owner->reserveReply(bytes);
        if (!reply) {
            owner->drop();
        } else {
            put_u32(reply, n);
            put_u32(reply + 4, m);
            uint8_t* at = reply + 8;
            // Writes one region and moves the output on by its fixed size, which is what the room
            // reserved above was computed from. The packed copy is returned so that the first loop
            // can also keep it.
            auto pack = [&at](const MEMORY_REGION& r) {
                SnapshotRegion packed;
                packed.start = r.start;
                packed.end = r.end;
                packed.physical = r.physical;
                packed.entity = r.adrspace_id.getNumber();
                packed.uniquifier = static_cast<uint32_t>(r.adrspace_id.getUniquifier());
                packed.physicalKnown = r.physical_known;
                packed.isRam = r.is_ram;
                packed.readEnabled = r.read_enabled;
                packed.writeEnabled = r.write_enabled;
                packed.execEnabled = r.exec_enabled;
                packed.memoryPool = r.memory_pool;
                snapshot_region_pack(packed, at);
                at += kSnapshotRegionBytes;
                return packed;
            };
            for (uint32_t i = 0; i < n; ++i) {
                const SnapshotRegion packed = pack(regions.data[i]);
                // A region whose end lies below its start describes nothing.
                if (packed.physicalKnown && packed.end >= packed.start) {
                    s.regions.emplace(physical_last(packed), packed);
                }
            }
            // These regions go to the peer only; they are not used to look up physical addresses.
            for (uint32_t i = 0; i < m; ++i) pack(physical.data[i]);
            if (n || m) ut_log_string(kComm, "Sending map response");
            owner->commitReply(bytes);
        }
    }
    // Reached on every path, also when the connection was dropped or had no room. The regions kept
    // above are copies and do not depend on these lists.
    memory_region_list_destroy(&regions);
    memory_region_list_destroy(&physical);
}

// Sends no reply, whether the request is obeyed or ignored. Modes other than 1 have no effect.
void SystemDumpReader::serveFail(const SystemDumpRequest& request) {
    if (request.mode != 1) return;
    if (!gen_switch_value(&g_systemdump_may_end_server)) {
        ut_log_string(kComm, "ReqFail ignored: the server may not be ended by its snapshot peer");
        return;
    }
    // Replaces a countdown already running, and 0 turns it off. Memory requests of any connection
    // count it down.
    state().exitCountdown = request.countdown;
}

// ---- Start ----

FeederConnectionSocketListener* StartSystemDumpReader(TCS_ENTITY* entity, TCS_HostLink* link,
                                                      bool requiresThreadRead) {
    // The read type and the link are set before the service starts, so that they are in place for
    // its first connection.
    ReaderState& s = state();
    s.memoryReadType = requiresThreadRead ? TCS_ENTITY_TYPE_THREAD : TCS_ENTITY_TYPE_ADDRESS_SPACE;
    s.link = link;
    const bool published = StartFeederService(&s.service, entity, "RMT_SystemDumpReaderPort", "KORVA",
                                              [](int socket, uint16_t port, const char* peer) {
                                                  return static_cast<FeederConnectionSocketListener*>(
                                                      new SystemDumpConnectionSocketListener(socket, port, peer));
                                              });
    // The entity is told of the reader's abilities only if the service was published.
    if (published && entity) {
        entity->setBoolItem("RMT_SupportsSnapshotCaps", true);
        entity->setBoolItem("RMT_RequiresThreadRead", requiresThreadRead);
    }
    return s.service.listener;
}
