/*
 * Decodes a log image held in memory, newest record first. rne_read checks the header, turns its
 * stored pointers into byte offsets from the start of the record area, and then walks the records
 * backwards. A record ends in its code word, so read_record works from a record's end to its
 * start, and walk takes that start as the next end. The span before the write offset is walked
 * first and, if that succeeds, the older span up to the wrap end. Area does no bounds checks of
 * its own: read_record compares lengths with the room left before it reads.
 */
#include "shared/qmklog/rne_reader.h"

#include <cstring>

#include "shared/qmklog/orvel_block.h"

namespace {

// Copies the bytes instead of casting p, which need not be aligned for a 64-bit load.
uint64_t u64_at(const uint8_t* p, size_t offset) {
    uint64_t v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}

class Area {
public:
    Area(const uint8_t* bytes, uint64_t size) : bytes_(bytes), size_(size) {}
    // index counts 4-byte words, not bytes, and must lie inside the area.
    uint32_t word(uint64_t index) const {
        uint32_t v;
        std::memcpy(&v, bytes_ + index * 4, sizeof v);
        return v;
    }
    // The string stored in words [first, first + bytes / 4), up to its NUL.
    std::string text(uint64_t first, uint32_t bytes) const {
        const char* s = reinterpret_cast<const char*>(bytes_ + first * 4);
        // The bound stops the scan at the stored length when the text has no NUL.
        return std::string(s, strnlen(s, bytes));
    }
    uint64_t words() const { return size_ / 4; }

private:
    const uint8_t* bytes_;
    uint64_t size_;
};

// Names and texts fill whole words, because positions are computed with a division by 4: a length
// of 6 would count as one word and shift everything after it.
bool lengths_ok(uint32_t name_bytes, uint32_t text_bytes) {
    return name_bytes % 4 == 0 && text_bytes % 4 == 0 && name_bytes <= ORVEL_MAX_NAME_WORDS * 4 &&
           text_bytes <= ORVEL_MAX_TEXT_WORDS * 4;
}

// Reads the record whose code word is at end - 1, not reaching below
// word low; false when it is not a well-formed record.
bool read_record(const Area& area, uint64_t end, uint64_t low, RNERecord* r) {
    // Both are word indexes; this test also keeps the unsigned subtraction below from wrapping.
    if (end <= low) return false;
    const uint64_t room = end - low;
    r->code = area.word(end - 1);
    uint32_t name_bytes = 0;
    uint32_t text_bytes = 0;
    uint64_t fixed = 0;  // words apart from name and text
    switch (ORVEL_KindOf(r->code)) {
    case ORVEL_RecordKind::Call: fixed = 4; break;
    case ORVEL_RecordKind::TimeHigh: fixed = 2; break;
    case ORVEL_RecordKind::Event: fixed = 3; break;
    case ORVEL_RecordKind::Value32: fixed = 4; break;
    case ORVEL_RecordKind::Value64: fixed = 5; break;
    case ORVEL_RecordKind::Text: fixed = 3; break;
    case ORVEL_RecordKind::Scope: fixed = 4; break;
    case ORVEL_RecordKind::Invalid: return false;
    }
    // Must come before the length words are read: it guarantees that end - 2, and for a scope end
    // - 3, are still at or above low.
    if (room < fixed) return false;
    const ORVEL_RecordKind kind = ORVEL_KindOf(r->code);
    if (kind == ORVEL_RecordKind::Value32 || kind == ORVEL_RecordKind::Value64) {
        name_bytes = area.word(end - 2);
    } else if (kind == ORVEL_RecordKind::Text || kind == ORVEL_RecordKind::Scope) {
        // A scope record keeps its depth at end - 2, which pushes its lengths one word down.
        const uint32_t lengths = area.word(end - (kind == ORVEL_RecordKind::Scope ? 3 : 2));
        // Name length in the low half, text length in the high half: 0x00080004 is 4 name bytes
        // and 8 text bytes, so a text record takes 3 + 1 + 2 = 6 words.
        name_bytes = lengths & 0xFFFF;
        text_bytes = lengths >> 16;
    }
    if (!lengths_ok(name_bytes, text_bytes)) return false;
    const uint64_t total = fixed + name_bytes / 4 + text_bytes / 4;
    if (total > room) return false;
    const uint64_t first = end - total;
    r->offset = first * 4;
    if (kind == ORVEL_RecordKind::TimeHigh) {
        r->value = area.word(first);
        return true;
    }
    r->time = area.word(first);
    const uint64_t name_at = first + 1;
    // Call and event records have no name: name_bytes is still 0 and this yields an empty string.
    r->name = area.text(name_at, name_bytes);
    const uint64_t after_name = name_at + name_bytes / 4;
    switch (kind) {
    case ORVEL_RecordKind::Call:
        r->value = area.word(first + 1) | uint64_t{area.word(first + 2)} << 32;
        break;
    case ORVEL_RecordKind::Event:
        r->value = area.word(first + 1);
        break;
    case ORVEL_RecordKind::Value32:
        r->value = area.word(after_name);
        break;
    case ORVEL_RecordKind::Value64:
        r->value = area.word(after_name) | uint64_t{area.word(after_name + 1)} << 32;
        break;
    case ORVEL_RecordKind::Text:
    case ORVEL_RecordKind::Scope:
        // Set from the stored length, so a text that begins with NUL gives has_text true and an
        // empty string.
        r->has_text = text_bytes > 0;
        r->text = area.text(after_name, text_bytes);
        if (kind == ORVEL_RecordKind::Scope) r->depth = static_cast<int32_t>(area.word(end - 2));
        break;
    default:
        break;
    }
    return true;
}

// Walks the records of words [low, end) from the newest; false when one
// could not be read before low was reached.
bool walk(const Area& area, uint64_t low, uint64_t end, std::vector<RNERecord>* out) {
    while (end > low) {
        RNERecord r;
        if (!read_record(area, end, low, &r)) return false;
        // Every kind takes at least two words, so end falls on each pass and the loop terminates.
        end = r.offset / 4;
        out->push_back(std::move(r));
    }
    return true;
}

}  // namespace

int rne_read(const uint8_t* data, size_t size, RNEImage* out, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return -1;
    };
    if (!data || size < ORVEL_BLOCK_SIZE) return fail("shorter than a log header");
    if (data[0] != 0x12 || data[1] != 2 || data[2] != 0x44) return fail("not a log header");
    *out = RNEImage{};
    ORVEL_LogBlock header;
    std::memcpy(&header, data, sizeof header);
    out->thread_id = header.thread_id;
    out->call_records = header.call_records;
    out->being_written = header.being_written;
    out->reference_wall_ns = header.reference_wall_ns;
    out->dump_wall_ns = header.dump_wall_ns;
    out->reference_counter = header.reference_counter;
    out->dump_counter = header.dump_counter;
    out->executable.assign(header.executable, strnlen(header.executable, sizeof header.executable));
    out->area_size = size - ORVEL_BLOCK_SIZE;
    // Only differences between these stored pointers are used; none is dereferenced. A start of
    // 0x1000 and a write of 0x1040 give offset 64, which is word 16.
    const uint64_t start = u64_at(data, offsetof(ORVEL_LogBlock, start));
    const uint64_t write = u64_at(data, offsetof(ORVEL_LogBlock, write));
    const uint64_t wrap_end = u64_at(data, offsetof(ORVEL_LogBlock, wrap_end));
    // The order matters: write < start is ruled out first, so the unsigned differences cannot
    // wrap. A failure from here on leaves *out partly filled.
    if (write < start || write - start > out->area_size || (write - start) % 4 != 0) {
        return fail("write pointer outside the record area");
    }
    out->write_offset = write - start;
    if (wrap_end != 0) {
        if (wrap_end < start || wrap_end - start > out->area_size || (wrap_end - start) % 4 != 0) {
            return fail("wrap end outside the record area");
        }
        out->wrap_end_offset = wrap_end - start;
    }
    const Area area(data + ORVEL_BLOCK_SIZE, out->area_size);
    const uint64_t newest_end = out->write_offset / 4;
    out->damaged = !walk(area, 0, newest_end, &out->records);
    // Older records lie between the write pointer and the wrap end; the
    // oldest of them is usually cut by newer ones, which ends the walk.
    if (!out->damaged && out->wrap_end_offset > out->write_offset) {
        walk(area, newest_end, out->wrap_end_offset / 4, &out->records);
    }
    return 0;
}
