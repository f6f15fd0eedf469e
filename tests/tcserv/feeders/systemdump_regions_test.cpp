// The system-dump reader in front of a host link whose memory map and
// block reads the test makes up: the memory map reply, reads through the
// map's regions (kind 'k') in pieces with keep-alive words, physical
// reads. The reader's event loop runs on a thread of its own; the test's
// thread is the snapshot client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/gen_memory.h"
#include "support/feeder_clients.h"
#include "tcserv/feeders/systemdump_reader.h"
#include "tcserv/hostlink/tcs_hostlink.h"
#include "tcserv/tcs_entity.h"

namespace {

// The made-up memory: every address space holds the same pattern, offset
// by its entity number.
uint8_t pattern(uint64_t address, uint64_t entity) { return static_cast<uint8_t>(address * 7 + entity); }

// One msg_ReadBlock call as the link saw it. The tests write their expected reads in this field
// order, and the defaulted comparison covers all six fields, so a read with the right address but
// the wrong entity still fails.
struct Read {
    uint64_t entity;
    int32_t type;
    uint32_t space;
    uint64_t address;
    uint32_t count;
    uint8_t size;
    bool operator==(const Read&) const = default;
};

// Used by gtest to print reads that differ. The size goes through int because a uint8_t would be
// printed as a character, and std::dec is restored before it so that hex does not leak into later
// output.
std::ostream& operator<<(std::ostream& os, const Read& r) {
    return os << "{" << r.entity << " type " << r.type << " space " << r.space << " 0x" << std::hex << r.address
              << " count 0x" << r.count << std::dec << " size " << int(r.size) << "}";
}

class MapLink : public TCS_HostLink {
public:
    MapLink() : TCS_HostLink(ServiceModeTag{}) {}

    // Nothing changes the target here.
    uint64_t targetChanges() override { return 0; }

    void msg_ReadBlock(uint32_t, TCS_ID tcs_id, uint32_t space, gadr_t start, uint32_t count, uint8_t size,
                       uint32_t* result, char**, U8_ARRAY* data, READ_BLOCK_INFO) override {
        // The address comes in two 32-bit halves. The high one is widened before the shift, since
        // shifting a 32-bit value by 32 is undefined.
        const uint64_t address = (static_cast<uint64_t>(start.high) << 32) | start.low;
        {
            // The call is noted before the delay and before the result is chosen, so slow and
            // failing reads are listed too. The lock ends ahead of the sleep and does not hold up
            // takeReads() on the test's thread.
            std::lock_guard<std::mutex> lock(mutex);
            reads.push_back({tcs_id.getNumber(), tcs_id.getType(), space, address, count, size});
        }
        if (address == slowAt) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        // The count is in units of size, and size 0 counts as 1: 2 units of 4 give 8 bytes.
        const uint64_t bytes = static_cast<uint64_t>(count) * (size ? size : 1);
        data->count = static_cast<uint32_t>(bytes);
        // At least one byte is requested, so an empty read still makes a real allocation.
        data->data = static_cast<uint8_t*>(gen_calloc_hook(bytes ? bytes : 1, 1));
        // The pattern follows the byte address, not the unit, so the content does not depend on
        // the access size. A failing read is filled as well; only its result is 0.
        for (uint64_t i = 0; i < bytes; ++i) data->data[i] = pattern(address + i, tcs_id.getNumber());
        *result = address == failAt ? 0 : 1;
    }

    void msg_MemoryMap(uint32_t* result, MEMORY_REGION_LIST* list, MEMORY_REGION_LIST* physical,
                       char**) override {
        // Copies a vector into a list allocated through the gen_memory hook. The extra element
        // keeps the allocation from being of size zero when the vector is empty.
        auto fill = [](MEMORY_REGION_LIST* out, const std::vector<MEMORY_REGION>& from) {
            out->count = static_cast<uint32_t>(from.size());
            out->data = static_cast<MEMORY_REGION*>(gen_calloc_hook(from.size() + 1, sizeof(MEMORY_REGION)));
            for (size_t i = 0; i < from.size(); ++i) out->data[i] = from[i];
        };
        fill(list, regions);
        fill(physical, physicalRegions);
        *result = 1;
    }

    // Hands over the reads so far and leaves the list empty, so a test can drop what came before
    // and then compare only the reads of its next request.
    std::vector<Read> takeReads() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(reads, {});
    }

    // Read by msg_MemoryMap on the loop's thread without the mutex: change these lists only while
    // no map request is under way.
    std::vector<MEMORY_REGION> regions;
    std::vector<MEMORY_REGION> physicalRegions;
    // Start address of the block read that is delayed, as failAt is of the one that fails. The
    // default ~0 matches none of the reads these tests expect.
    std::atomic<uint64_t> slowAt{~0ull};
    std::atomic<uint64_t> failAt{~0ull};

private:
    std::mutex mutex;
    std::vector<Read> reads;
};

// Builds a RAM region that can be read. The end is inclusive, so 0x8000 to 0x8fff is 0x1000 bytes,
// and physical is where the start lies. The uniquifier is fixed at 1, which the packed record test
// relies on.
MEMORY_REGION region(uint64_t start, uint64_t end, uint64_t physical, uint64_t entity, bool known) {
    MEMORY_REGION r{};
    r.start = start;
    r.end = end;
    r.physical = physical;
    r.physical_known = known;
    r.adrspace_id = TCS_ID(entity, TCS_ENTITY_TYPE_ADDRESS_SPACE, 1, false);
    r.is_ram = true;
    r.read_enabled = true;
    return r;
}

// Starts a reader on its own loop thread for each test and connects a client to it. The link
// belongs to the fixture, and the loop thread uses it until it is joined.
class SystemDumpRegions : public ::testing::Test {
protected:
    void SetUp() override {
        link = new MapLink;
        link->regions = {region(0x8000, 0x8fff, 0x1000, 5, true), region(0x20000, 0x200ff, 0x3000, 6, true),
                         region(0x40000, 0x40fff, 0x5000, 7, false)};
        link->physicalRegions = {region(0x1000, 0x1fff, 0x1000, 5, true)};
        // The loop thread holds this promise by reference. That works because SetUp stays in get()
        // below until the value is set.
        std::promise<uint16_t> port;
        loop = std::thread([this, &port] {
            saved = tcs_host_link;
            tcs_host_link = link;
            // A local of the loop thread, so the entity handed to the reader lives as long as the
            // loop runs.
            TCS_ENTITY entity(TCS_ID(1u, TCS_ENTITY_TYPE_REMOTE, 0, false), TCS_ID_INVALID, false, false);
            StartSystemDumpReader(&entity, link, true);
            uint32_t published = 0;
            // The reader publishes its port as an item of the entity. If there is none, published
            // stays 0 and the check in SetUp fails the test.
            entity.getUint32Item("RMT_SystemDumpReaderPort", &published, 0, 0);
            port.set_value(static_cast<uint16_t>(published));
            while (!stop) tcs_main_loop_step(5);
            tcs_host_link = saved;
        });
        const uint16_t p = port.get_future().get();
        ASSERT_NE(p, 0);
        ASSERT_TRUE(client.connect(p));
    }
    void TearDown() override {
        // The order matters: the loop has to be told to stop before the join, and the link can be
        // released only after the join, because the loop thread still serves requests with it.
        client.close();
        stop = true;
        loop.join();
        link->release();
    }

    // Asks for the map (which fills the reader's region table); its
    // records.
    Bytes loadMap() {
        // The counts 3 and 1 are the regions and physical regions that SetUp put into the link.
        // The records of both lists come back in one run of bytes.
        EXPECT_TRUE(client.send(SystemDumpClient::memoryMap()));
        uint32_t n = 0, m = 0;
        Bytes records;
        EXPECT_TRUE(client.memoryMapReply(&n, &m, &records));
        EXPECT_EQ(n, 3u);
        EXPECT_EQ(m, 1u);
        return records;
    }

    MapLink* link = nullptr;
    TCS_HostLink* saved = nullptr;
    std::thread loop;
    std::atomic<bool> stop{false};
    SystemDumpClient client;
};

TEST_F(SystemDumpRegions, TheMapIsPackedAsFortyTwoByteRecords) {
    const Bytes records = loadMap();
    ASSERT_EQ(records.size(), 4 * kSnapshotRegionBytes);
    // Packs the expected form of the second region on its own and compares it with bytes 42 to 83
    // of the reply, so a wrong record size or order shows up here.
    Bytes second(kSnapshotRegionBytes);
    SnapshotRegion r;
    r.start = 0x20000;
    r.end = 0x200ff;
    r.physical = 0x3000;
    r.entity = 6;
    r.uniquifier = 1;
    r.physicalKnown = r.isRam = r.readEnabled = true;
    snapshot_region_pack(r, second.data());
    EXPECT_EQ(Bytes(records.begin() + 42, records.begin() + 84), second);
}

TEST_F(SystemDumpRegions, KindKReadsPhysicalRangesThroughTheRegionsInPieces) {
    loadMap();
    // Drops whatever the map request may have caused, so the list below holds this block read
    // alone.
    link->takeReads();
    // 0x0ff0..0x31ef: a plain lead, region 5, a plain gap, region 6, a
    // plain tail. The first region's read takes over a second: a
    // keep-alive word comes ahead of the reply.
    link->slowAt = 0x8000;
    ASSERT_TRUE(client.send(SystemDumpClient::readBlock(0x0ff0, 0x2200, 2, 0, 'k', 1)));
    uint32_t length = 0;
    Bytes data;
    ASSERT_TRUE(client.blockReply(&length, &data));
    EXPECT_EQ(length, 0x2200u);
    EXPECT_GE(client.keepAlives, 1u);
    // Inside a region, the read goes to the region's entity at its virtual address; outside, to
    // the requested entity 2 at the physical address itself. The pieces 0x10 + 0x1000 + 0x1000 +
    // 0x100 + 0xf0 add up to the 0x2200 asked for.
    const std::vector<Read> expected = {
        {2, TCS_ENTITY_TYPE_THREAD, '@', 0x0ff0, 0x10, 1},   {5, TCS_ENTITY_TYPE_THREAD, '@', 0x8000, 0x1000, 1},
        {2, TCS_ENTITY_TYPE_THREAD, '@', 0x2000, 0x1000, 1}, {6, TCS_ENTITY_TYPE_THREAD, '@', 0x20000, 0x100, 1},
        {2, TCS_ENTITY_TYPE_THREAD, '@', 0x3100, 0xf0, 1},
    };
    EXPECT_EQ(link->takeReads(), expected);
    ASSERT_EQ(data.size(), 0x2200u);
    // Each piece lands where its physical address lies in the reply.
    struct Piece {
        uint64_t physical, address, entity, bytes;
    };
    for (const Piece& p : {Piece{0x0ff0, 0x0ff0, 2, 0x10}, Piece{0x1000, 0x8000, 5, 0x1000},
                           Piece{0x2000, 0x2000, 2, 0x1000}, Piece{0x3000, 0x20000, 6, 0x100},
                           Piece{0x3100, 0x3100, 2, 0xf0}}) {
        SCOPED_TRACE(p.physical);
        for (uint64_t i = 0; i < p.bytes; i += 0x7f) {
            // The index is the distance from the start of the request: region 6 at physical 0x3000
            // begins at data[0x2010] and must hold the pattern of virtual 0x20000.
            ASSERT_EQ(data[p.physical - 0x0ff0 + i], pattern(p.address + i, p.entity)) << i;
        }
    }
}

TEST_F(SystemDumpRegions, AFailingPieceFailsTheReadAndPhysicalReadsUseTheirSpace) {
    loadMap();
    // The read covers 0x2ff0 to 0x300f: 0x10 plain bytes that succeed, then region 6 at virtual
    // 0x20000, which fails. The reply length must be 0, with nothing kept of the first piece.
    link->failAt = 0x20000;
    ASSERT_TRUE(client.send(SystemDumpClient::readBlock(0x2ff0, 0x20, 2, 0, 'k', 1)));
    // Starts at 1 so that the expected 0 has to come from the reply.
    uint32_t length = 1;
    Bytes data;
    ASSERT_TRUE(client.blockReply(&length, &data));
    EXPECT_EQ(length, 0u);
    link->takeReads();
    // Kind 'p' takes the address as it is, although 0x3000 lies in region 6's physical range. The
    // length of 10 at access size 4 becomes a count of 2, which is 10 / 4 rounded down.
    ASSERT_TRUE(client.send(SystemDumpClient::readBlock(0x3000, 10, 2, 0, 'p', 4)));
    ASSERT_TRUE(client.blockReply(&length, &data));
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(link->takeReads(), (std::vector<Read>{{2, TCS_ENTITY_TYPE_THREAD, '_', 0x3000, 2, 4}}));
}

}  // namespace

// With an inclusive end of ~0, the end plus one wraps to 0, and so does the size of a region that
// starts at 0. The rows check that the lookup does not depend on either.
TEST_F(SystemDumpRegions, RegionsThatRunToTheTopOfTheAddressSpaceAreReadThrough) {
    constexpr uint64_t kTop = ~0ull;
    struct Row {
        int line;
        MEMORY_REGION region;
        uint64_t start, length;
        std::vector<Read> expected;
    };
    // In the last row 0x7ff0 is 0xff0 into the region, so its virtual address is kTop - 0xf. The
    // 0x10 bytes up to kTop come from entity 7, and the other 0x10 are past the region's physical
    // end and are read plainly from 0x8000.
    const std::vector<Row> rows = {
        // The whole space, from physical 0: the piece at virtual 0.
        {__LINE__, region(0, kTop, 0, 5, true), 0, 0x10, {{5, TCS_ENTITY_TYPE_THREAD, '@', 0, 0x10, 1}}},
        // The same from physical 0x10000, whose physical end lies past the
        // top: still found past its physical start.
        {__LINE__, region(0, kTop, 0x10000, 6, true), 0x10008, 0x10, {{6, TCS_ENTITY_TYPE_THREAD, '@', 8, 0x10, 1}}},
        // The last page of the space, read to its last byte.
        {__LINE__, region(kTop - 0xfff, kTop, 0x7000, 7, true), 0x7ff0, 0x20,
         {{7, TCS_ENTITY_TYPE_THREAD, '@', kTop - 0xf, 0x10, 1}, {2, TCS_ENTITY_TYPE_THREAD, '@', 0x8000, 0x10, 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        // The new regions reach the reader only with the next map request, so its reply is awaited
        // before the block read is sent.
        link->regions = {row.region};
        link->physicalRegions = {};
        ASSERT_TRUE(client.send(SystemDumpClient::memoryMap()));
        uint32_t n = 0, m = 0;
        Bytes records;
        ASSERT_TRUE(client.memoryMapReply(&n, &m, &records));
        ASSERT_EQ(n, 1u);
        link->takeReads();
        ASSERT_TRUE(client.send(SystemDumpClient::readBlock(row.start, row.length, 2, 0, 'k', 1)));
        uint32_t length = 0;
        Bytes data;
        ASSERT_TRUE(client.blockReply(&length, &data, 5000));
        EXPECT_EQ(length, row.length);
        EXPECT_EQ(link->takeReads(), row.expected);
    }
}
