// The system-dump reader's requests (parsing) and its capability set.
#include <cstring>

#include "shared/genout.h"
#include "shared/json/json_parse.h"
#include "shared/libcxxutil/ut_qmklog.h"
#include "tcserv/feeders/systemdump_reader.h"

namespace {

// Turns the bytes a connection has received into a SystemDumpRequest, keeps the set of snapshot
// capabilities and packs memory-map regions for the reply. systemdump_parse_request matches the
// keyword and passes the offset behind its NUL to parse_arguments, which bounds the argument text
// with find_within and reads it with a Scanner. No state is kept between parses: after Incomplete
// the caller comes back with more bytes and the request is read again from its front. The
// capability set counts its bytes as it changes, and mergeJson checks that count before it adds
// anything.
struct Keyword {
    const char* text;
    uint8_t type;
};
// No keyword is the beginning of another, so at most one entry can match in full and the order
// does not change the result.
constexpr Keyword kKeywords[] = {
    {"ReqReadBlock", SDR_REQ_READ_BLOCK},   {"ReqReadRegister", SDR_REQ_READ_REGISTER},
    {"ReqCapabilities", SDR_REQ_CAPABILITIES}, {"ReqMemoryMap", SDR_REQ_MEMORY_MAP},
    {"ReqFail", SDR_REQ_FAIL},
};

// Reads the argument text the way the front end's printf wrote it: a blank
// in the pattern takes any run of blanks, a conversion skips blanks first
// (except %c), hexadecimal numbers may carry a "0x".
class Scanner {
public:
    // The bytes from p up to end are borrowed and must outlive the scanner.
    Scanner(const uint8_t* p, const uint8_t* end) : p(p), end(end) {}

    bool ok() const { return good; }
    const uint8_t* at() const { return p; }

    // A mismatch clears good for the rest of the scan, so calls can be chained and ok() asked once
    // at the end. A blank in the pattern also matches no blank at all: ", 0x" accepts ",0x".
    Scanner& lit(char c) {
        if (c == ' ') {
            skipBlanks();
        } else if (good && p < end && *p == c) {
            ++p;
        } else {
            good = false;
        }
        return *this;
    }
    Scanner& text(const char* s) {
        for (; *s; ++s) lit(*s);
        return *this;
    }
    Scanner& hex(uint64_t* v, int bits) {
        skipBlanks();
        // The prefix is skipped only when a hexadecimal digit follows it. Otherwise the "0" is
        // read as the number and the scan stops at the "x".
        if (good && end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && end - p >= 3 && isHex(p[2])) {
            p += 2;
        }
        return number(v, 16, bits);
    }
    Scanner& dec(uint64_t* v, int bits) {
        skipBlanks();
        return number(v, 10, bits);
    }
    // Takes the next byte whatever it is, a blank included; blanks before it must be consumed by
    // the pattern.
    Scanner& ch(char* c) {
        if (good && p < end) *c = static_cast<char>(*p++);
        else good = false;
        return *this;
    }

private:
    static bool isHex(uint8_t c) { return digit(c, 16) >= 0; }
    // Answers -1 also for a digit too large for the base, so an 'a' ends a decimal number.
    static int digit(uint8_t c, int base) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        return d < base ? d : -1;
    }
    void skipBlanks() {
        while (good && p < end && (*p == ' ' || *p == '\t')) ++p;
    }
    Scanner& number(uint64_t* v, int base, int bits) {
        if (!good) return *this;
        // 64 bits are handled apart because shifting a 64-bit value by 64 is undefined.
        const uint64_t most = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
        uint64_t value = 0;
        int digits = 0;
        for (int d; p < end && (d = digit(*p, base)) >= 0; ++p, ++digits) {
            // Tests before multiplying, so value itself never wraps. With 32 bits and base 10,
            // 429496729 may still take a 5 (4294967295), but for a 6 the bound drops to 429496728
            // and the number is refused.
            if (value > (most - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
                good = false;  // does not fit its field
                return *this;
            }
            value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        }
        // At least one digit is needed; an empty number is a failed scan, not a zero.
        if (digits == 0) good = false;
        *v = value;
        return *this;
    }

    const uint8_t* p;
    const uint8_t* end;
    bool good = true;
};

// The first c in [from, from + limit) of the n bytes; -1 when not there.
// *bad when it is not within the limit although the limit's bytes came.
ptrdiff_t find_within(const uint8_t* data, size_t n, size_t from, size_t limit, char c, bool* bad) {
    // from may lie one past n, when the keyword came without its NUL. The loop then does not run
    // and *bad stays false, so the caller waits for more.
    const size_t stop = from + limit < n ? from + limit : n;
    for (size_t i = from; i < stop; ++i) {
        if (data[i] == c) return static_cast<ptrdiff_t>(i);
    }
    *bad = n >= from + limit;
    return -1;
}

// args is the offset of the argument text in data. *consumed is set only on Complete, and the
// argument fields of *out are filled only once the whole request has arrived.
SystemDumpParse parse_arguments(uint8_t type, const uint8_t* data, size_t n, size_t args, SystemDumpRequest* out,
                                size_t* consumed) {
    bool bad = false;
    if (type == SDR_REQ_MEMORY_MAP) {
        // The keyword alone is enough to get here, so its NUL may still be missing.
        if (n < args) return SystemDumpParse::Incomplete;
        *consumed = args;
        return SystemDumpParse::Complete;
    }
    if (type == SDR_REQ_CAPABILITIES) {
        const ptrdiff_t comma = find_within(data, n, args, 16, ',', &bad);
        if (comma < 0) return bad ? SystemDumpParse::Bad : SystemDumpParse::Incomplete;
        uint64_t length = 0;
        Scanner s(data + args, data + comma);
        s.lit('(').dec(&length, 32);
        // The number must reach right up to the comma: "(12x," is bad. The length is checked here,
        // before it enters the sum below and before any waiting for the text.
        if (!s.ok() || s.at() != data + comma || length > kSystemDumpMostCapabilitiesText) {
            return SystemDumpParse::Bad;
        }
        // ", ", the text, then ')' and its NUL.
        const size_t textAt = static_cast<size_t>(comma) + 2;
        // For "(5, hello)" the text starts at 16, behind the 15 letters and the NUL; the comma is
        // at 18, textAt is 20 and total is 27.
        const size_t total = textAt + length + 2;
        if (n < total) return SystemDumpParse::Incomplete;
        out->text.assign(reinterpret_cast<const char*>(data + textAt), length);
        *consumed = total;
        return SystemDumpParse::Complete;
    }
    const ptrdiff_t close = find_within(data, n, args, kSystemDumpMostArgumentText, ')', &bad);
    if (close < 0) return bad ? SystemDumpParse::Bad : SystemDumpParse::Incomplete;
    size_t total = static_cast<size_t>(close) + 2;  // through the NUL after ')'
    // The range includes the ')', because the patterns below end by matching it.
    Scanner s(data + args, data + close + 1);
    uint64_t a = 0, b = 0, c = 0, d = 0, e = 0;
    char kind = 0;
    switch (type) {
    case SDR_REQ_READ_BLOCK:
        // "(0x1000, 0x40, 0x2, 0x0, k, 4)" gives start 0x1000, length 64, entity 2, uniquifier 0,
        // a read through regions and access size 4.
        s.lit('(').text("0x").hex(&a, 64).text(", 0x").hex(&b, 64).text(", 0x").hex(&c, 64).text(", 0x").hex(&d, 32);
        s.text(", ").ch(&kind).text(", ").dec(&e, 32).lit(')');
        // Scanned before the size is checked, so a bad text is refused at once instead of waiting
        // for its last byte.
        if (!s.ok()) return SystemDumpParse::Bad;
        if (n < total) return SystemDumpParse::Incomplete;
        out->start = a;
        out->length = b;
        out->entity = c;
        out->uniquifier = static_cast<uint32_t>(d);
        // A kind other than 'k' or 'p' leaves both flags false.
        out->throughRegions = kind == 'k';
        out->physical = kind == 'p';
        out->accessSize = static_cast<uint32_t>(e);
        break;
    case SDR_REQ_READ_REGISTER: {
        s.lit('(').text("0x").hex(&a, 64).text(", 0x").hex(&b, 32).text(", ");
        // A signed count: a minus sign never scans, so a negative count is
        // bad input like any other.
        s.dec(&c, 32).lit(')');
        if (!s.ok() || c > kSystemDumpMostRegisters) return SystemDumpParse::Bad;
        // The register numbers follow the NUL, two bytes each: a count of 3 adds 6. The limit just
        // checked keeps this at 131072 at most.
        total += 2 * c;
        if (n < total) return SystemDumpParse::Incomplete;
        out->entity = a;
        out->uniquifier = static_cast<uint32_t>(b);
        out->registers.resize(c);
        for (size_t i = 0; i < c; ++i) {
            out->registers[i] = static_cast<uint16_t>(feeder_get_le(data + close + 2 + 2 * i, 2));
        }
        break;
    }
    case SDR_REQ_FAIL:
        s.lit('(').dec(&a, 32).text(", ").dec(&b, 32).lit(')');
        if (!s.ok()) return SystemDumpParse::Bad;
        if (n < total) return SystemDumpParse::Incomplete;
        out->countdown = static_cast<uint32_t>(a);
        out->mode = static_cast<uint8_t>(b);
        break;
    default:
        return SystemDumpParse::Bad;
    }
    *consumed = total;
    return SystemDumpParse::Complete;
}

}  // namespace

SystemDumpParse systemdump_parse_request(const uint8_t* data, size_t n, SystemDumpRequest* out, size_t* consumed) {
    *consumed = 0;
    if (n == 0) return SystemDumpParse::Incomplete;
    bool couldGrow = false;
    for (const Keyword& k : kKeywords) {
        const size_t length = std::strlen(k.text);
        if (n >= length && std::memcmp(data, k.text, length) == 0) {
            *out = SystemDumpRequest{};
            out->type = k.type;
            // The argument text starts after the keyword's NUL, which is
            // not looked at.
            return parse_arguments(k.type, data, n, length + 1, out, consumed);
        }
        // What has come so far may still become this keyword: "ReqRead" fits two of them and
        // waits, while "ReqX" fits none and is bad.
        if (n < length && std::memcmp(data, k.text, n) == 0) couldGrow = true;
    }
    return couldGrow ? SystemDumpParse::Incomplete : SystemDumpParse::Bad;
}

// ---- Capabilities ----

SnapshotCapabilities::SnapshotCapabilities() {
    set("AccessSize", "true");
    set("MemSpace", "true");
}

// Adds or overwrites, and keeps held equal to the bytes stored. It does not test kMostBytes;
// mergeJson does that before calling it.
void SnapshotCapabilities::set(const std::string& key, const std::string& value) {
    auto [at, added] = values.emplace(key, value);
    if (added) {
        held += key.size() + value.size();
    } else {
        // Must come before the assignment, as it needs the old value's size: "AccessSize" going
        // from "true" to "false" moves its share from 14 to 15.
        held = held - at->second.size() + value.size();
        at->second = value;
    }
}

bool SnapshotCapabilities::mergeJson(const std::string& text) {
    JsonValue* root = json_parse(text.c_str(), nullptr);
    if (!root) {
        // Static, so that the rate limit spans calls and is shared by all sets.
        static LogSpam spam("Snapshot Reader JsParse error", "Stats__Snapshot_Reader_JsParse_error", 10000, 3);
        ut_warning_limited(spam, "Snapshot Reader JsParse error");
        return false;
    }
    // The new pairs, the first of each key: all of them go in, or none.
    std::map<std::string, std::string> added;
    size_t addedBytes = 0;
    JsonValue* items = nullptr;
    // A text that parses but has no "items" array adds nothing and still counts as success. Items
    // without both strings are passed over one by one.
    if (root->type == JSON_OBJECT && json_object_get(root, "items", &items) && items && items->type == JSON_ARRAY) {
        for (uint32_t i = 0; i < items->count; ++i) {
            const JsonValue* item = items->value.items[i];
            const char* key = nullptr;
            const char* val = nullptr;
            if (!item || item->type != JSON_OBJECT) continue;
            if (!json_object_get_string(item, "key", &key) || !json_object_get_string(item, "val", &val)) continue;
            if (!key || !val) continue;
            // A present key keeps its value: a peer cannot change what the
            // server says of itself.
            if (values.count(key) || !added.emplace(key, val).second) continue;
            addedBytes += std::strlen(key) + std::strlen(val);
        }
    }
    // The map holds its own copies of the strings, so the tree can go before they are used.
    json_free(root);
    // Filling the set exactly to the limit is allowed: with the 26 bytes of the two starting
    // pairs, 65510 more fit.
    if (held + addedBytes > kMostBytes) {
        static LogSpam spam("Snapshot Reader capabilities refused", "Stats__Snapshot_Reader_capabilities_refused",
                            10000, 3);
        ut_warning_limited(spam, "Snapshot Reader capabilities refused: %d new keys would take the set past %d bytes",
                           static_cast<int32_t>(added.size()), static_cast<int32_t>(kMostBytes));
        return false;
    }
    for (auto& [key, val] : added) set(key, val);
    return true;
}

// The two starting pairs go as well. When the merge fails the set stays empty, and the old one
// does not come back.
void SnapshotCapabilities::replaceJson(const std::string& text) {
    values.clear();
    held = 0;
    mergeJson(text);
}

// Writes the shape mergeJson reads, an object whose "items" array holds "key"/"val" objects, in
// the map's key order.
std::string SnapshotCapabilities::toJson() const {
    JsonValue* root = json_new_object();
    JsonValue* items = json_new_array();
    for (const auto& [key, val] : values) {
        JsonValue* item = json_new_object();
        json_object_add_string(item, "key", key.c_str());
        json_object_add_string(item, "val", val.c_str());
        json_array_append(items, item);
    }
    json_object_add(root, "items", items);
    JsonText out;
    json_write_compact(&out, root);
    json_free(root);
    return std::string(out.c_str(), static_cast<size_t>(out.length));
}

// The key decides whenever it is present: a value such as "TRUE" or "yes" answers false even if
// byDefault is true.
bool SnapshotCapabilities::isTrue(const std::string& key, bool byDefault) const {
    auto found = values.find(key);
    if (found == values.end()) return byDefault;
    return found->second == "true" || found->second == "True" || found->second == "1";
}

// out must have room for kSnapshotRegionBytes: four 8-byte numbers fill 0 to 31, the uniquifier 32
// to 35, and six flag bytes 36 to 41.
void snapshot_region_pack(const SnapshotRegion& region, uint8_t* out) {
    feeder_put_le(out, region.start, 8);
    feeder_put_le(out + 8, region.end, 8);
    feeder_put_le(out + 16, region.physical, 8);
    feeder_put_le(out + 24, region.entity, 8);
    feeder_put_le(out + 32, region.uniquifier, 4);
    // The order of this array is the order of the bytes in the reply.
    const bool flags[] = {region.physicalKnown, region.isRam,       region.readEnabled,
                          region.writeEnabled,  region.execEnabled, region.memoryPool};
    for (size_t i = 0; i < 6; ++i) out[36 + i] = flags[i] ? 1 : 0;
}
