// Target-memory window cache under the QIPC channel.
#include "probe/qipc_cache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "shared/genout.h"

namespace {

// The lines form one pool of 2 * 3 = 6 that both windows draw from. allocate_line keeps no share
// for either window, so one window can hold more than three lines for a time.
constexpr uint8_t kLinesPerWindow = 3;
constexpr uint8_t kBlockShift = 6;

// Where a request point lies against a line [first, end).
enum : uint32_t {
    kBefore = 1,
    kAtFirst = 2,
    kInside = 4,
    kAtEnd = 8,
    kAfter = 16,
};
// A relation packs two point classes: the request's start in bits 5 to 9, its end in bits 0 to 4.
// For a line [4, 8), request [6, 10) gives (4 << 5) | 16 = 144, and request [8, 9) gives
// kContinues, (8 << 5) | 16 = 272.
constexpr uint32_t kWhollyBefore = (kBefore << 5) | kBefore;
constexpr uint32_t kWhollyAfter = (kAfter << 5) | kAfter;
constexpr uint32_t kExact = (kAtFirst << 5) | kAtEnd;
constexpr uint32_t kContinues = (kAtEnd << 5) | kAfter;

// A block range; end is exclusive. 64-bit so that no sum wraps.
struct range {
    uint64_t start;
    uint64_t end;
};

uint32_t point_class(uint64_t point, const qipc_cache_line& line) {
    uint64_t first = line.first;
    uint64_t end = first + line.count;
    if (point < first) {
        return kBefore;
    }
    if (point == first) {
        // In an empty line first and end coincide. Calling that point the end keeps a request that
        // starts there from looking like a hit.
        return line.count == 0 ? kAtEnd : kAtFirst;
    }
    if (point < end) {
        return kInside;
    }
    return point == end ? kAtEnd : kAfter;
}

uint32_t classify(const range& r, const qipc_cache_line& line) {
    return (point_class(r.start, line) << 5) | point_class(r.end, line);
}

// Ranges are half-open, so touching is not overlapping: request [2, 4) against line [4, 8) ends at
// kAtFirst and yields false, while [2, 5) ends at kInside and yields true.
bool overlaps(uint32_t c) {
    uint32_t start = c >> 5;
    uint32_t end = c & 31;
    return (start & (kBefore | kAtFirst | kInside)) != 0 && (end & (kInside | kAtEnd | kAfter)) != 0;
}

// A line's buffer may be a host handle rather than an address, so code that touches the bytes goes
// through here instead of casting line.buffer itself.
uint8_t* line_data(qipc_cache* cache, const qipc_cache_line& line) {
    if (cache->host.buffer_data != nullptr) {
        return cache->host.buffer_data(cache->host.context, line.buffer);
    }
    return static_cast<uint8_t*>(line.buffer);
}

void* host_allocate(qipc_cache_host& host, size_t count, size_t size) {
    if (host.allocate != nullptr) {
        return host.allocate(host.context, count, size);
    }
    return std::calloc(count, size);
}

// The host's allocate decides who owns a block. If the host allocates but gives no free entry, the
// block is left to it, because std::free must not see memory that calloc did not return.
void host_free(qipc_cache_host& host, void* block) {
    if (block == nullptr) {
        return;
    }
    if (host.allocate != nullptr) {
        if (host.free != nullptr) {
            host.free(host.context, block);
        }
        return;
    }
    std::free(block);
}

void* host_allocate_buffer(qipc_cache_host& host, size_t bytes) {
    if (host.allocate_buffer != nullptr) {
        return host.allocate_buffer(host.context, bytes);
    }
    return host_allocate(host, 1, bytes);
}

// Mirrors host_allocate_buffer: without a buffer allocator of its own, the buffer came from
// host_allocate and has to go back through host_free.
void host_free_buffer(qipc_cache_host& host, void* buffer) {
    if (buffer == nullptr) {
        return;
    }
    if (host.allocate_buffer != nullptr) {
        if (host.free_buffer != nullptr) {
            host.free_buffer(host.context, buffer);
        }
        return;
    }
    host_free(host, buffer);
}

// The first error wins and stays until qipc_cache_take_error clears it. Until then lookups and
// write-backs refuse to touch the target.
void set_error(qipc_cache* cache, qipc_result error) {
    if (cache->error == QIPC_OK) {
        cache->error = error;
    }
}

// A line has at most one entry, since write_lookup queues it only while QIPC_LINE_QUEUED is clear.
// A result of -1 means not queued.
int64_t queue_index(const qipc_cache* cache, const qipc_cache_line* line) {
    for (uint32_t i = 0; i < cache->queued; ++i) {
        if (cache->queue[i].line == line) {
            return i;
        }
    }
    return -1;
}

// Removes the `n` queue entries from `at` on, keeping the order of the rest.
void remove_entries(qipc_cache* cache, uint32_t at, uint32_t n) {
    // Source and destination can overlap, hence memmove. With 5 queued, at = 1 and n = 2, the last
    // 2 entries slide down to index 1.
    std::memmove(cache->queue + at, cache->queue + at + n, (cache->queued - at - n) * sizeof cache->queue[0]);
    cache->queued -= n;
}

// Releases a line without writing it back, so bytes still queued in it are discarded. The buffer
// and capacity stay with the line for its next use.
void drop_line(qipc_cache* cache, qipc_cache_line& line) {
    if ((line.state & QIPC_LINE_QUEUED) != 0) {
        // Never leave an entry behind for a line that may be reallocated.
        int64_t at = queue_index(cache, &line);
        if (at >= 0) {
            remove_entries(cache, static_cast<uint32_t>(at), 1);
        }
    }
    line.state &= static_cast<uint8_t>(~(QIPC_LINE_VALID | QIPC_LINE_QUEUED));
    line.window = QIPC_WINDOW_NONE;
}

// Unpinning does not discard anything. It lets allocate_line reuse the line again, which is why
// pointers handed out earlier must not be used afterwards.
void unpin(qipc_cache* cache, uint32_t area_class) {
    for (uint32_t i = 0; i < cache->line_count; ++i) {
        if ((cache->lines[i].area_class & area_class) != 0) {
            cache->lines[i].state &= static_cast<uint8_t>(~QIPC_LINE_PINNED);
        }
    }
}

// Forces the next read of these classes to fetch from the target again. Pins are not looked at, so
// a pointer into a dropped line ends its life here.
void drop_read_lines(qipc_cache* cache, uint32_t area_class) {
    for (uint32_t i = 0; i < cache->line_count; ++i) {
        qipc_cache_line& line = cache->lines[i];
        if (line.window == QIPC_WINDOW_READ && (line.area_class & area_class) != 0) {
            drop_line(cache, line);
        }
    }
}

// Moves bytes between a line and its window in calls of at most `limit`.
bool transfer(qipc_cache* cache, qipc_cache_line& line, bool to_target) {
    uint64_t base = to_target ? cache->write_address : cache->read_address;
    uint32_t limit = to_target ? cache->host.write_limit : cache->host.read_limit;
    auto entry = to_target ? cache->host.write : cache->host.read;
    if (entry == nullptr) {
        return false;
    }
    uint8_t* data = line_data(cache, line);
    uint64_t address = base + (static_cast<uint64_t>(line.first) << kBlockShift);
    uint64_t total = static_cast<uint64_t>(line.count) << kBlockShift;
    uint64_t done = 0;
    // A limit of 0 means no splitting. With 3 blocks (192 bytes) and a limit of 128, the calls
    // move 128 and then 64 bytes. A failure midway leaves the earlier chunks already moved.
    while (done < total) {
        uint64_t chunk = total - done;
        if (limit != 0 && chunk > limit) {
            chunk = limit;
        }
        // Handing out a pointer into the line's bytes: a host that reads
        // with a buffer handle and an offset can use buffer_data itself.
        if (entry(cache->host.context, address + done, data + done, static_cast<uint32_t>(chunk)) != 0) {
            return false;
        }
        done += chunk;
    }
    return true;
}

// Writes back queue entries 0..last (all when last is negative). A failure
// stops the pass and becomes the sticky error; the failed entry and those
// after it stay queued.
bool write_back(qipc_cache* cache, int64_t last) {
    // `last` is an index, so the count is last + 1, cut to the queue length: last = 1 with 4
    // queued writes entries 0 and 1.
    uint32_t upto = last < 0 ? cache->queued : static_cast<uint32_t>(std::min<int64_t>(last + 1, cache->queued));
    uint32_t written = 0;
    bool ok = true;
    for (; written < upto; ++written) {
        qipc_cache_line& line = *cache->queue[written].line;
        // With an error already pending nothing is sent, and set_error below leaves that first
        // error in place. An empty queue never gets here and counts as success.
        if (cache->error != QIPC_OK || !transfer(cache, line, true)) {
            set_error(cache, QIPC_ERR_ACCESS);
            ok = false;
            break;
        }
        line.state &= static_cast<uint8_t>(~QIPC_LINE_QUEUED);
        // A kept line stays mapped with its bytes as an image of what was sent. Another line
        // becomes free at once, even if pinned, so its pointers end with the write-back.
        if ((line.state & QIPC_LINE_KEPT) != 0) {
            line.state |= QIPC_LINE_VALID;
        } else {
            line.state &= static_cast<uint8_t>(~QIPC_LINE_VALID);
            line.window = QIPC_WINDOW_NONE;
        }
    }
    // Runs after a failure too: the entries already sent leave the queue, and the failed one
    // becomes entry 0.
    remove_entries(cache, 0, written);
    return ok;
}

int64_t last_entry_of_class(const qipc_cache* cache, uint32_t area_class) {
    for (int64_t i = static_cast<int64_t>(cache->queued) - 1; i >= 0; --i) {
        if ((cache->queue[i].line->area_class & area_class) != 0) {
            return i;
        }
    }
    return -1;
}

// Entries go out strictly from the front, so earlier entries of other classes are written as well.
// With queued classes 4, 2, 4, flushing class 2 sends the first two and leaves the third.
void flush_class(qipc_cache* cache, uint32_t area_class) {
    int64_t last = last_entry_of_class(cache, area_class);
    if (last >= 0) {
        write_back(cache, last);
    }
}

// True when an entry from `from` onward has a bit of `area_class` in the
// chosen ordering byte.
bool marks_from(const qipc_cache* cache, int64_t from, uint32_t area_class, bool protected_byte) {
    for (int64_t i = std::max<int64_t>(from, 0); i < static_cast<int64_t>(cache->queued); ++i) {
        uint8_t bits = protected_byte ? cache->queue[i].protected_classes : cache->queue[i].marked;
        if ((bits & area_class) != 0) {
            return true;
        }
    }
    return false;
}

// Picks the line that decides how a request is served. An exact match wins; among overlapping
// lines the one with the lowest first block wins; an overlap or a continuation beats a line that
// merely touches the request's end. With none, the result is null and the class 0.
qipc_cache_line* best_line(qipc_cache* cache, uint8_t window, const range& r, uint32_t* best_class) {
    qipc_cache_line* best = nullptr;
    uint32_t chosen = 0;
    for (uint32_t i = 0; i < cache->line_count; ++i) {
        qipc_cache_line& line = cache->lines[i];
        if (line.window != window) {
            continue;
        }
        uint32_t c = classify(r, line);
        if (c == kWhollyBefore || c == kWhollyAfter) {
            continue;
        }
        bool replace = best == nullptr || c == kExact ||
                       (overlaps(chosen) && overlaps(c) && line.first < best->first) ||
                       (!overlaps(chosen) && (overlaps(c) || c == kContinues));
        if (replace && chosen != kExact) {
            best = &line;
            chosen = c;
        }
    }
    *best_class = chosen;
    return best;
}

// Takes the first line that is free or holds nothing valid, otherwise the one with the largest age
// distance. Queued, pinned and kept lines are passed over, so null means that all lines are in
// use.
qipc_cache_line* allocate_line(qipc_cache* cache, uint8_t window, uint32_t area_class) {
    qipc_cache_line* taken = nullptr;
    qipc_cache_line* oldest = nullptr;
    int oldest_distance = -1;
    for (uint32_t i = 0; i < cache->line_count; ++i) {
        qipc_cache_line& line = cache->lines[i];
        if (line.window == QIPC_WINDOW_NONE) {
            taken = &line;
            break;
        }
        if ((line.state & (QIPC_LINE_QUEUED | QIPC_LINE_PINNED | QIPC_LINE_KEPT)) != 0) {
            continue;
        }
        if ((line.state & QIPC_LINE_VALID) == 0) {
            taken = &line;
            break;
        }
        // Both stamps are 8-bit and the clock wraps: the plain absolute
        // difference of the two values, first line on ties.
        int distance = std::abs(static_cast<int>(line.age) - static_cast<int>(cache->clock));
        if (distance > oldest_distance) {
            oldest_distance = distance;
            oldest = &line;
        }
    }
    if (taken == nullptr) {
        taken = oldest;
    }
    if (taken == nullptr) {
        return nullptr;
    }
    // Clearing the state drops old pin and kept bits too. The range stays empty until place_line
    // fills it, so a caller must do that before the line is used.
    taken->window = window;
    taken->area_class = static_cast<uint8_t>(area_class);
    taken->state = 0;
    taken->first = 0;
    taken->count = 0;
    taken->age = ++cache->clock;
    return taken;
}

// The covered part of a request: blocks [first, first + count) of `line`.
struct lookup {
    qipc_cache_line* line;
    uint32_t first;
    uint32_t count;
};

// Cuts a request to its window; a request that starts outside the window is
// refused, so no block number from anywhere can reach past a line buffer.
bool window_range(const qipc_cache* cache, uint8_t window, uint32_t block, uint32_t count, range* r) {
    uint32_t blocks = window == QIPC_WINDOW_READ ? cache->read_blocks : cache->write_blocks;
    if (count == 0 || block >= blocks) {
        return false;
    }
    // In a window of 10 blocks, block 8 with count 5 becomes [8, 10). The answer is then shorter
    // than the request, and callers must go by the count they get back.
    r->start = block;
    r->end = std::min<uint64_t>(static_cast<uint64_t>(block) + count, blocks);
    return true;
}

// When no line can be taken, writing back the whole queue frees the queued lines that are not
// kept, and the second try can use them. It can still return null, for instance when pinned read
// lines and kept lines fill the pool.
qipc_cache_line* allocate_or_relieve(qipc_cache* cache, uint8_t window, uint32_t area_class) {
    qipc_cache_line* line = allocate_line(cache, window, area_class);
    if (line == nullptr && write_back(cache, -1)) {
        line = allocate_line(cache, window, area_class);
    }
    return line;
}

// Gives a newly allocated line the request's range, cut to its capacity.
// The range is never empty: an empty line would take writes it never
// writes back.
void place_line(qipc_cache_line* line, range& r) {
    if (r.end <= r.start) {
        gen_assert_failed(0, "r.end > r.start", __FILE__, __LINE__, 0);
    }
    // With a capacity of 4 blocks, request [10, 20) becomes [10, 14). The cut reaches the caller
    // through r, so the reported range matches the line.
    r.end = std::min<uint64_t>(r.end, r.start + line->capacity);
    line->first = static_cast<uint32_t>(r.start);
    line->count = static_cast<uint32_t>(r.end - r.start);
}

// Serves the leading part of a request, at least one block, from a single line. The copy entries
// call again for the rest; map entries use just the start.
qipc_result read_lookup(qipc_cache* cache, uint32_t area_class, uint32_t block, uint32_t count, lookup* out) {
    if (cache->error != QIPC_OK) {
        return cache->error;
    }
    range r{};
    if (!window_range(cache, QIPC_WINDOW_READ, block, count, &r)) {
        return QIPC_ERR_ACCESS;
    }
    uint32_t c = 0;
    qipc_cache_line* line = best_line(cache, QIPC_WINDOW_READ, r, &c);
    qipc_cache_line* use = nullptr;
    if (line != nullptr) {
        uint32_t start = c >> 5;
        // The request begins ahead of a cached line, so it is cut where that line starts: with
        // line [4, 8), request [2, 6) loads a new line [2, 4) and leaves the rest to a later
        // lookup.
        if (start == kBefore) {
            if (overlaps(c)) {
                r.end = line->first;
            }
        } else if (line->area_class != area_class) {
            if (overlaps(c)) {
                drop_read_lines(cache, line->area_class);
            }
        } else if (start == kAtFirst || start == kInside) {
            r.end = std::min<uint64_t>(r.end, static_cast<uint64_t>(line->first) + line->count);
            use = line;
        }
    }
    if (use != nullptr) {
        use->age = ++cache->clock;
    } else {
        use = allocate_or_relieve(cache, QIPC_WINDOW_READ, area_class);
        if (use == nullptr) {
            return cache->error != QIPC_OK ? cache->error : QIPC_ERR_ACCESS;
        }
        place_line(use, r);
    }
    // New lines arrive here with a clear state and are loaded in full. After a failed load the
    // line keeps its range but stays invalid, so a later hit on it tries the load again.
    if ((use->state & QIPC_LINE_VALID) == 0) {
        use->state &= static_cast<uint8_t>(~(QIPC_LINE_VALID | QIPC_LINE_QUEUED));
        if (!transfer(cache, *use, false)) {
            return QIPC_ERR_ACCESS;
        }
        use->state |= QIPC_LINE_VALID;
    }
    *out = {use, static_cast<uint32_t>(r.start), static_cast<uint32_t>(r.end - r.start)};
    return QIPC_OK;
}

// Makes a queued line that is written again safe to change: it stays, is
// written back first, or moves behind the entries it must not overtake.
bool requeue(qipc_cache* cache, qipc_cache_line* line) {
    int64_t at = queue_index(cache, line);
    if (at < 0) {
        return true;
    }
    // A mark of this class at or behind the line fixes its place in the queue. If the class is not
    // also protected, new bytes may join the pending entry; if it is, the entries up to this one
    // go out before the caller changes any bytes.
    if (marks_from(cache, at, line->area_class, false)) {
        if (!marks_from(cache, at, line->area_class, true)) {
            return true;
        }
        return write_back(cache, at);
    }
    if (at == static_cast<int64_t>(cache->queued) - 1) {
        return true;
    }
    // No mark holds the line, so it moves to the end: rewriting A in the queue A, B, C gives B, C,
    // A. Its ordering bits pass to the entry before it, so they still stand behind the earlier
    // entries; at the front there are none to cover.
    qipc_cache_queue_entry moved = cache->queue[at];
    if (at > 0) {
        cache->queue[at - 1].marked |= moved.marked;
        cache->queue[at - 1].protected_classes |= moved.protected_classes;
    }
    remove_entries(cache, static_cast<uint32_t>(at), 1);
    cache->queue[cache->queued++] = {line, 0, 0};
    return true;
}

// Finds or starts a line for writing and queues it before the caller has stored anything. The
// bytes are picked up at write-back, so stores made until then are included. Blocks are not read
// from the target first, so they go out whole with whatever the buffer holds.
qipc_result write_lookup(qipc_cache* cache, uint32_t area_class, uint32_t block, uint32_t count, lookup* out) {
    if (cache->error != QIPC_OK) {
        return cache->error;
    }
    range r{};
    if (!window_range(cache, QIPC_WINDOW_WRITE, block, count, &r)) {
        return QIPC_ERR_ACCESS;
    }
    uint32_t c = 0;
    qipc_cache_line* line = best_line(cache, QIPC_WINDOW_WRITE, r, &c);
    qipc_cache_line* use = nullptr;
    if (line != nullptr) {
        uint32_t start = c >> 5;
        uint64_t line_end = static_cast<uint64_t>(line->first) + line->count;
        if (start == kBefore) {
            if (overlaps(c)) {
                r.end = line->first;
            }
        } else if (line->area_class != area_class) {
            if (overlaps(c)) {
                // An overlap under another class first sends the entire queue, so pending bytes
                // reach the target in order. A line still valid afterwards is a kept one, and it
                // is dropped to make way for a line of the new class.
                if (!write_back(cache, -1)) {
                    return cache->error;
                }
                if ((line->state & QIPC_LINE_VALID) != 0) {
                    drop_line(cache, *line);
                }
            }
        } else if ((line->state & (QIPC_LINE_QUEUED | QIPC_LINE_KEPT)) == 0) {
            if (overlaps(c)) {
                drop_line(cache, *line);
            }
        } else if (r.end > line_end) {
            // A line may grow only while its write is pending and no protecting mark of its class
            // stands at or behind it. For that reason requeue below never writes back a line that
            // has just grown.
            bool may_change = (line->state & QIPC_LINE_QUEUED) != 0 &&
                              !marks_from(cache, queue_index(cache, line), area_class, true);
            if (may_change) {
                // A full line that the request merely continues cannot take
                // any of it: the request keeps its range for a line of its
                // own, since a line placed over an empty range would hand
                // out bytes that are never written back.
                uint64_t end = std::min<uint64_t>(r.end, static_cast<uint64_t>(line->first) + line->capacity);
                // With line [4, 6), capacity 4 and request [6, 12), the line grows to [4, 8) and
                // the request becomes [6, 8). If the line were already [4, 8), request [8, 12)
                // would fail this test and get its own line.
                if (end > r.start) {
                    r.end = end;
                    line->count = static_cast<uint32_t>(end - line->first);
                    use = line;
                }
            } else if (overlaps(c)) {
                if (!write_back(cache, -1)) {
                    return cache->error;
                }
                // A kept line still holds its image: use the part inside it
                // rather than start a second line over the same blocks.
                if ((line->state & QIPC_LINE_KEPT) != 0 && line->window == QIPC_WINDOW_WRITE) {
                    r.end = line_end;
                    use = line;
                }
            }
        } else {
            use = line;
        }
        if (use != nullptr && (use->state & QIPC_LINE_QUEUED) != 0) {
            if (!requeue(cache, use)) {
                return cache->error;
            }
            // requeue may have sent the line to keep the order, and a line that is not kept is
            // free after that. It must not be written through its old range, so a new line is
            // allocated.
            if ((use->state & (QIPC_LINE_QUEUED | QIPC_LINE_KEPT)) == 0) {
                use = nullptr;
            }
        }
    }
    if (use != nullptr) {
        use->age = ++cache->clock;
    } else {
        use = allocate_or_relieve(cache, QIPC_WINDOW_WRITE, area_class);
        if (use == nullptr) {
            return cache->error != QIPC_OK ? cache->error : QIPC_ERR_ACCESS;
        }
        place_line(use, r);
    }
    // True for a new line and for a kept line whose last image has gone out. A full queue is
    // emptied first; this line has no entry yet, so that write-back cannot release it.
    if ((use->state & QIPC_LINE_QUEUED) == 0) {
        if (cache->queued == QIPC_CACHE_QUEUE_LENGTH && !write_back(cache, -1)) {
            return cache->error;
        }
        cache->queue[cache->queued++] = {use, 0, 0};
        use->state |= QIPC_LINE_QUEUED;
    }
    *out = {use, static_cast<uint32_t>(r.start), static_cast<uint32_t>(r.end - r.start)};
    return QIPC_OK;
}

// The request may start inside the line: block 6 in a line that starts at block 4 lies 2 * 64 =
// 128 bytes into the buffer.
uint8_t* found_bytes(qipc_cache* cache, const lookup& found) {
    return line_data(cache, *found.line) + (static_cast<size_t>(found.first - found.line->first) << kBlockShift);
}

// A pointer handed out pins its line until the next unpin.
uint8_t* block_pointer(qipc_cache* cache, const lookup& found) {
    found.line->state |= QIPC_LINE_PINNED;
    return found_bytes(cache, found);
}

// --- the access table -----------------------------------------------------

qipc_cache* as_cache(void* context) {
    return static_cast<qipc_cache*>(context);
}

// The callback and its context are copied first because freeing the cache frees the host record
// inside it. With QIPC_CACHE_KEPT set the cache survives, and its owner has to call
// qipc_cache_free. Queued writes are not sent here; a flush or notify has to come before.
void op_destroy(void* context) {
    qipc_cache* cache = as_cache(context);
    void (*closed)(void*) = cache->host.closed;
    void* host_context = cache->host.context;
    if ((cache->flags & QIPC_CACHE_KEPT) == 0) {
        qipc_cache_free(cache);
    }
    if (closed != nullptr) {
        closed(host_context);
    }
}

void op_notify(void* context) {
    qipc_cache* cache = as_cache(context);
    // The writes must be in target memory before the other side is signalled. The signal is given
    // even if the write-back fails; the failure shows up later through access_ok.
    write_back(cache, -1);
    if (cache->host.notify != nullptr) {
        cache->host.notify(cache->host.context);
    }
}

void op_wait(void* context) {
    qipc_cache* cache = as_cache(context);
    if (cache->host.wait != nullptr) {
        cache->host.wait(cache->host.context);
    }
}

// Area classes are stored in 8 bits, so 0xff unpins lines of every class.
void op_unpin_all_and_drop(void* context, uint32_t, uint32_t area_class) {
    unpin(as_cache(context), 0xff);
    drop_read_lines(as_cache(context), area_class);
}

void op_unpin_all(void* context) {
    unpin(as_cache(context), 0xff);
}

void op_unpin_all_flush_and_drop(void* context, uint32_t flush, uint32_t drop) {
    qipc_cache* cache = as_cache(context);
    unpin(cache, 0xff);
    // Sending the writes before dropping means that a later read of the dropped classes is fetched
    // after those writes have gone out.
    flush_class(cache, flush);
    drop_read_lines(cache, drop);
}

// Puts the ordering bits on the newest queue entry, where write_lookup and requeue look for them.
// Repeated calls add bits. With an empty queue there is nothing to order, and the call returns
// with the pins untouched.
void op_order(void* context, uint32_t marked, uint32_t protected_classes) {
    qipc_cache* cache = as_cache(context);
    if (cache->queued == 0) {
        return;
    }
    cache->queue[cache->queued - 1].marked |= static_cast<uint8_t>(marked);
    cache->queue[cache->queued - 1].protected_classes |= static_cast<uint8_t>(protected_classes);
    unpin(cache, 0xff);
}

void op_unpin_and_drop(void* context, uint32_t area_class) {
    unpin(as_cache(context), area_class);
    drop_read_lines(as_cache(context), area_class);
}

void op_unpin_and_flush(void* context, uint32_t area_class) {
    unpin(as_cache(context), area_class);
    flush_class(as_cache(context), area_class);
}

// The result is never null. A failed lookup records the sticky error and answers the one-block
// scratch area, so the caller can go on reading but must ask access_ok before believing the bytes.
// A zero count gets the scratch area without an error.
uint8_t* op_map_read(void* context, uint32_t area_class, uint32_t block, uint32_t count) {
    qipc_cache* cache = as_cache(context);
    if (count == 0) {
        return cache->scratch;
    }
    lookup found{};
    qipc_result result = read_lookup(cache, area_class, block, count, &found);
    if (result != QIPC_OK) {
        set_error(cache, result);
        return cache->scratch;
    }
    return block_pointer(cache, found);
}

// On failure the caller's stores land in the scratch area and go nowhere. With `keep` set the line
// survives its write-back and cannot be evicted, so later writes to the block start from the bytes
// last stored.
uint8_t* map_write_block(qipc_cache* cache, uint32_t area_class, uint32_t block, bool keep) {
    lookup found{};
    qipc_result result = write_lookup(cache, area_class, block, 1, &found);
    if (result != QIPC_OK) {
        set_error(cache, result);
        return cache->scratch;
    }
    if (keep) {
        found.line->state |= QIPC_LINE_KEPT;
    }
    return block_pointer(cache, found);
}

uint8_t* op_map_write(void* context, uint32_t area_class, uint32_t block) {
    return map_write_block(as_cache(context), area_class, block, false);
}

uint8_t* op_keep_write(void* context, uint32_t area_class, uint32_t block) {
    return map_write_block(as_cache(context), area_class, block, true);
}

void op_copy_in(void* context, uint32_t area_class, uint32_t block, const void* source, size_t bytes) {
    qipc_cache* cache = as_cache(context);
    auto* from = static_cast<const uint8_t*>(source);
    while (bytes > 0) {
        // Rounds up to whole blocks: 100 bytes need 2, and the last 28 bytes of the second are
        // sent as the buffer holds them. A failure part-way leaves the parts already copied in the
        // queue.
        uint64_t blocks = (bytes + QIPC_BLOCK_BYTES - 1) / QIPC_BLOCK_BYTES;
        lookup found{};
        qipc_result result =
            write_lookup(cache, area_class, block, static_cast<uint32_t>(std::min<uint64_t>(blocks, UINT32_MAX)), &found);
        if (result != QIPC_OK) {
            set_error(cache, result);
            return;
        }
        size_t n = std::min<size_t>(bytes, static_cast<size_t>(found.count) << kBlockShift);
        std::memcpy(found_bytes(cache, found), from, n);
        from += n;
        bytes -= n;
        block = found.first + found.count;
    }
}

// Stops when either the bytes or the blocks run out, so too few blocks leave the tail of the
// destination unwritten. More blocks than the bytes need let the lookup load ahead: 100 bytes with
// 4 blocks can fill a line of 4.
void op_copy_out(void* context, uint32_t area_class, uint32_t block, void* destination, size_t bytes,
                 uint32_t blocks) {
    qipc_cache* cache = as_cache(context);
    auto* to = static_cast<uint8_t*>(destination);
    while (bytes > 0 && blocks > 0) {
        lookup found{};
        qipc_result result = read_lookup(cache, area_class, block, blocks, &found);
        if (result != QIPC_OK) {
            set_error(cache, result);
            return;
        }
        size_t n = std::min<size_t>(bytes, static_cast<size_t>(found.count) << kBlockShift);
        std::memcpy(to, found_bytes(cache, found), n);
        to += n;
        bytes -= n;
        block = found.first + found.count;
        // Cannot wrap: a lookup covers no more blocks than it was asked for.
        blocks -= found.count;
    }
}

// Reports the sticky error without clearing it. The host's own check is consulted only when no
// error is pending.
bool op_access_ok(void* context) {
    qipc_cache* cache = as_cache(context);
    if (cache->error != QIPC_OK) {
        return false;
    }
    return cache->host.access_check == nullptr || cache->host.access_check(cache->host.context);
}

void op_pass_begin(void*) {}

}  // namespace

// Sizes the lines, then allocates the cache, its lines, the scratch block and the line buffers.
// *out stays null on any failure past the pointer check.
qipc_result qipc_cache_create(const qipc_cache_host* host, uint64_t read_address, uint64_t read_size,
                              uint64_t write_address, uint64_t write_size, uint64_t cache_bytes,
                              qipc_cache** out) {
    if (host == nullptr || out == nullptr) {
        return QIPC_ERR_ARGUMENT;
    }
    *out = nullptr;
    // A trailing part of a block is cut off: a window of 1000 bytes has 15 usable blocks, 960
    // bytes.
    uint64_t read_blocks = read_size >> kBlockShift;
    uint64_t write_blocks = write_size >> kBlockShift;
    uint64_t limit = std::max(host->read_limit, host->write_limit);
    // With 65536 cache bytes each of the 6 lines gets 10922, which makes 170 blocks; a host limit
    // of 4096 lowers that to 64. Below 384 cache bytes, or with a largest limit of 1 to 63, the
    // capacity is 0 and creation is refused.
    uint64_t per_line = cache_bytes / (2 * kLinesPerWindow);
    if (limit != 0) {
        per_line = std::min(per_line, limit);
    }
    uint64_t capacity = per_line >> kBlockShift;
    if (read_blocks > UINT32_MAX || write_blocks > UINT32_MAX || capacity == 0 || capacity > UINT32_MAX) {
        return QIPC_ERR_ARGUMENT;
    }
    qipc_cache_host copy = *host;
    auto* cache = static_cast<qipc_cache*>(host_allocate(copy, 1, sizeof(qipc_cache)));
    if (cache == nullptr) {
        return QIPC_ERR_NO_MEMORY;
    }
    std::memset(static_cast<void*>(cache), 0, sizeof *cache);
    cache->host = copy;
    cache->read_address = read_address;
    cache->write_address = write_address;
    cache->read_blocks = static_cast<uint32_t>(read_blocks);
    cache->write_blocks = static_cast<uint32_t>(write_blocks);
    cache->block_shift = kBlockShift;
    cache->lines_per_window = kLinesPerWindow;
    cache->line_count = 2 * kLinesPerWindow;
    cache->lines = static_cast<qipc_cache_line*>(host_allocate(cache->host, cache->line_count, sizeof(qipc_cache_line)));
    cache->scratch = static_cast<uint8_t*>(host_allocate(cache->host, 1, QIPC_BLOCK_BYTES));
    bool ok = cache->lines != nullptr && cache->scratch != nullptr;
    // Must happen even when the scratch block failed, since qipc_cache_free walks the lines and
    // relies on null for buffers that were never allocated. A zeroed line is also open to
    // allocate_line, having no state bits set.
    if (cache->lines != nullptr) {
        std::memset(static_cast<void*>(cache->lines), 0, cache->line_count * sizeof(qipc_cache_line));
    }
    for (uint32_t i = 0; ok && i < cache->line_count; ++i) {
        qipc_cache_line& line = cache->lines[i];
        line.capacity = static_cast<uint32_t>(capacity);
        line.buffer = host_allocate_buffer(cache->host, capacity << kBlockShift);
        ok = line.buffer != nullptr;
        if (ok) {
            // Bytes of a block that the channel never writes go out too.
            std::memset(line_data(cache, line), 0, capacity << kBlockShift);
        }
    }
    if (!ok) {
        qipc_cache_free(cache);
        return QIPC_ERR_NO_MEMORY;
    }
    // after_receive_in_place and on_reserve stay null, so a user of the table has to test them
    // before calling. The context is the cache itself, which ties the table to this one instance.
    cache->ops = qipc_access_ops{op_destroy,
                                 op_notify,
                                 op_wait,
                                 cache,
                                 op_unpin_all_and_drop,
                                 op_unpin_all,
                                 op_unpin_all_flush_and_drop,
                                 op_order,
                                 op_unpin_and_drop,
                                 op_unpin_and_flush,
                                 op_map_read,
                                 op_map_write,
                                 op_keep_write,
                                 op_copy_in,
                                 op_copy_out,
                                 nullptr,
                                 nullptr,
                                 op_access_ok,
                                 op_pass_begin};
    *out = cache;
    return QIPC_OK;
}

// Copes with a half-built cache, since null blocks are skipped. The host record is copied out
// because it lives in the block released last. Pending writes are discarded.
void qipc_cache_free(qipc_cache* cache) {
    if (cache == nullptr) {
        return;
    }
    qipc_cache_host host = cache->host;
    if (cache->lines != nullptr) {
        for (uint32_t i = 0; i < cache->line_count; ++i) {
            host_free_buffer(host, cache->lines[i].buffer);
        }
        host_free(host, cache->lines);
    }
    host_free(host, cache->scratch);
    host_free(host, cache);
}

// The table is a member of the cache, so the pointer is good only until the cache is freed.
const qipc_access_ops* qipc_cache_access_ops(qipc_cache* cache) {
    return cache != nullptr ? &cache->ops : nullptr;
}

// Clearing the error lets lookups and write-backs run again. Entries that could not be sent are
// still queued, so the next flush that reaches them tries them again.
qipc_result qipc_cache_take_error(qipc_cache* cache) {
    if (cache == nullptr) {
        return QIPC_ERR_ARGUMENT;
    }
    qipc_result error = cache->error;
    cache->error = QIPC_OK;
    return error;
}
