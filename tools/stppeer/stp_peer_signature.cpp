/*
 * Parses a textual field signature into a tree of elements, then uses that tree to read a message
 * into values, to write a message from values, and to print values. sig_parse fills the request
 * and reply lists; sig_read and sig_write walk one such list in order and recurse through records
 * and list items. A signature does not describe custom bodies, so sig_custom_kind picks their
 * layout from the field name for both directions, which keeps reading and writing in step. Unions
 * likewise share one table of members per code.
 */
#include "stppeer/stp_peer_signature.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocols/protocol_tables.h"
#include "shared/gen_memory.h"

namespace {

// ---- Parsing ----

// Nesting deeper than this is refused, so that a hostile text cannot
// exhaust the stack.
constexpr int kMostDepth = 32;

// A recursive-descent parser in which the routines share one cursor, p_. A routine that returns
// false after calling fail leaves the reason and the offset in error, and its callers just pass
// the false upwards.
class SigParser {
public:
    explicit SigParser(const std::string& s) : s_(s) {}

    // Fields go to the request until a bar switches the target to the reply: "a:%u4% | b:%str%"
    // puts a in the request and b in the reply. On failure the fields parsed before the fault stay
    // in *out.
    bool parse(Signature* out) {
        std::vector<SigElement>* into = &out->request;
        for (;;) {
            blanks();
            if (at_end()) return true;
            // The target pointer doubles as the record of whether a bar was seen. A text that
            // starts with a bar has an empty request.
            if (s_[p_] == '|') {
                if (into == &out->reply) return fail("a second '|'");
                ++p_;
                into = &out->reply;
                continue;
            }
            SigElement e;
            if (!element(&e, 0)) return false;
            into->push_back(std::move(e));
        }
    }

    std::string error;

private:
    bool at_end() const { return p_ >= s_.size(); }
    void blanks() {
        while (!at_end() && s_[p_] == ' ') ++p_;
    }
    bool fail(const std::string& why) {
        error = why + " at offset " + std::to_string(p_);
        return false;
    }
    // Moves the cursor only on a full match, so that kind can try one literal after another from
    // the same place. Near the end of the text compare sees a shorter remainder, which simply does
    // not match.
    bool take(const char* literal) {
        const size_t n = std::strlen(literal);
        if (s_.compare(p_, n, literal) != 0) return false;
        p_ += n;
        return true;
    }

    bool element(SigElement* e, int depth) {
        const size_t colon = s_.find(':', p_);
        if (colon == std::string::npos) return fail("a field without ':'");
        e->name = s_.substr(p_, colon - p_);
        // The search for ':' may run past a blank into the next field, and this check catches
        // that: "a b:%u4%" yields the name "a b", which is refused.
        if (e->name.empty() || e->name.find_first_of(" {}[]()%|,*") != std::string::npos) {
            return fail("a bad field name");
        }
        p_ = colon + 1;
        return kind(e, depth);
    }

    // %u1% .. %u8%: the width; 0 when not a scalar.
    int scalar() {
        static const struct {
            const char* text;
            int width;
        } kScalars[] = {{"%u1%", 1}, {"%u2%", 2}, {"%u4%", 4}, {"%u8%", 8}};
        for (const auto& k : kScalars) {
            if (take(k.text)) return k.width;
        }
        return 0;
    }

    // Entered after the opening brace has been taken, and takes the closing one itself. Fields of
    // the record are parsed one level deeper, so 32 records may nest and the 33rd is refused.
    bool members(SigElement* e, int depth) {
        if (depth >= kMostDepth) return fail("records nested too deep");
        for (;;) {
            blanks();
            if (at_end()) return fail("an unclosed record");
            if (s_[p_] == '}') {
                ++p_;
                return true;
            }
            SigElement m;
            if (!element(&m, depth + 1)) return false;
            e->members.push_back(std::move(m));
        }
    }

    // "(name, " or "(N, " then a scalar and ")".
    bool counted(SigElement* e, bool fixed) {
        if (!take("(")) return fail("'(' expected");
        const size_t comma = s_.find(',', p_);
        if (comma == std::string::npos) return fail("',' expected");
        const std::string count = s_.substr(p_, comma - p_);
        p_ = comma + 1;
        blanks();
        if (fixed) {
            char* end = nullptr;
            const long n = std::strtol(count.c_str(), &end, 10);
            // The end pointer rejects trailing characters such as "16x". The upper limit also
            // bounds the buffers made later from this count: 4096 elements of 8 bytes are 32 KiB.
            // Zero is accepted.
            if (count.empty() || *end || n < 0 || n > 4096) return fail("a bad fixed count");
            e->fixedCount = static_cast<int>(n);
        } else {
            if (count.empty()) return fail("an empty count name");
            // Kept exactly as written. A blank before the comma would become part of the name, and
            // since field names cannot hold blanks, counted_by would then never match it.
            e->countName = count;
        }
        e->width = scalar();
        if (!e->width) return fail("a scalar expected");
        if (!take(")")) return fail("')' expected");
        return true;
    }

    // The order of the tests matters, because take matches prefixes: the union and "{}" literals
    // must be tried before the plain "{", which would otherwise swallow their first character and
    // start a record.
    bool kind(SigElement* e, int depth) {
        if (const int w = scalar()) {
            e->kind = SigKind::Int;
            e->width = w;
        } else if (take("%str%") || take("%fn%")) {
            // A path travels as a text.
            e->kind = SigKind::Text;
        } else if (take("{??union??}")) {
            e->kind = SigKind::Union;
        } else if (take("{}")) {
            e->kind = SigKind::Custom;
        } else if (take("{")) {
            e->kind = SigKind::Record;
            if (!members(e, depth)) return false;
        } else if (take("%dar%")) {
            e->kind = SigKind::CountedInts;
            if (!counted(e, false)) return false;
        } else if (take("%ar%")) {
            e->kind = SigKind::FixedInts;
            if (!counted(e, true)) return false;
        } else if (take("*(")) {
            e->kind = SigKind::List;
            // For "items:*(n)[%str%]" the count name is "n", and the cursor then stands on the
            // element kind, just after the "[".
            const size_t close = s_.find(")[", p_);
            if (close == std::string::npos || close == p_) return fail("a bad list count");
            e->countName = s_.substr(p_, close - p_);
            p_ = close + 2;
            SigElement item;
            if (take("%str%")) {
                item.kind = SigKind::Text;
            } else if (take("{}")) {
                item.kind = SigKind::Custom;
            } else if (take("{")) {
                // The list itself uses up a level: the item's record is parsed at depth + 1 and
                // its fields at depth + 2.
                if (depth >= kMostDepth) return fail("records nested too deep");
                item.kind = SigKind::Record;
                if (!members(&item, depth + 1)) return false;
            } else {
                return fail("a bad list element");
            }
            if (!take("]")) return fail("']' expected");
            // A list holds exactly one member, the unnamed pattern for its items. read_one and
            // write_one rely on this when they take members.front().
            e->members.push_back(std::move(item));
        } else {
            return fail("an unknown field kind");
        }
        // The blank is needed before a closing brace or a bar too: "r:{a:%u4% }" parses, while
        // "r:{a:%u4%}" is refused here.
        if (!at_end() && s_[p_] != ' ') return fail("a blank expected");
        return true;
    }

    // Borrowed, not copied: the text must outlive the parser.
    const std::string& s_;
    // Must not pass s_.size(), since compare and substr throw for a start beyond the end.
    size_t p_ = 0;
};

// ---- The status-extra union ----

struct UnionMember {
    const char* name;
    int width;  // 0: the system-call record
};

// The members are in the order in which they are read and written, so reordering a row changes the
// messages that write_one produces.
struct UnionCase {
    int32_t code;
    std::vector<UnionMember> members;
};

// Built on the first call and kept until the program ends, so the pointers that union_case hands
// out stay valid.
const std::vector<UnionCase>& union_cases() {
    static const std::vector<UnionCase> cases = {
        {3, {{"exception", 4}}},
        {5, {{"exit_status", 4}}},
        {6, {{"exception", 4}}},
        {10, {{"hardbreak_id", 4}, {"hardbreak_cause", 4}, {"hardbreak_accessSize", 4}}},
        {13, {{"syscall", 0}}},
        {14,
         {{"new_process_pid", 4},
          {"new_process_tcs_id_num", 8},
          {"new_process_tcs_id_type", 4},
          {"new_process_tcs_id_uniquifier", 4},
          {"new_process_type", 4},
          {"new_process_climbLevel", 4}}},
        {21, {{"object_objType", 4}, {"object_objId", 4}}},
        {24,
         {{"mapping_change_is_currently_halted", 1},
          {"mapping_change_modules_were_loaded", 1},
          {"mapping_change_modules_were_unloaded", 1},
          {"mapping_change_some_loads_were_dynamic", 1}}},
        {25, {{"pid", 4}}},
        {27, {{"exit_status", 4}}},
        {29, {{"trace_end_reason", 4}}},
    };
    return cases;
}

// Null means the code has no row; readers and writers then handle the code alone, with no members.
const UnionCase* union_case(int32_t code) {
    for (const UnionCase& c : union_cases()) {
        if (c.code == code) return &c;
    }
    return nullptr;
}

// ---- Custom bodies ----

// The most words of a system-call list this side reads or writes.
constexpr uint16_t kMostSyscallWords = 20;

// The low word comes first: the words 1, 2 give 0x200000001. The two reads are separate statements
// because operands of a single expression could be evaluated in either order.
uint64_t words64(ByteBuffer& b) {
    const uint64_t low = b.getU32();
    const uint64_t high = b.getU32();
    return high << 32 | low;
}

// Reads from the buffer's present position, so the caller must have entered the field first and
// must leave it afterwards. The layout comes from kind alone.
SigValue read_custom(SigCustom kind, ByteBuffer& b, const std::string& name) {
    SigValue v;
    v.name = name;
    v.kind = SigKind::Custom;
    v.custom = kind;
    switch (kind) {
    case SigCustom::TcsId:
        v.number = words64(b);
        v.idType = b.getU32();
        v.uniquifier = static_cast<int32_t>(b.getU32());
        break;
    case SigCustom::Words64:
        v.number = words64(b);
        break;
    case SigCustom::MValue:
        v.size = b.getU8();
        switch (v.size) {
        case 1: v.number = b.getU8(); break;
        case 2: v.number = b.getU16(); break;
        case 3:
        case 4: v.number = b.getU32(); break;
        case 8: {
            // Here the high word comes first, the reverse of words64: the words 1, 2 give
            // 0x100000002.
            const uint64_t high = b.getU32();
            v.number = high << 32 | b.getU32();
            break;
        }
        default:
            // Any other size, zero included, is followed by sixteen bytes, which are kept one per
            // entry in ints rather than in number.
            for (int i = 0; i < 16; ++i) v.ints.push_back(b.getU8());
            break;
        }
        v.aux = b.getU32();
        break;
    case SigCustom::Syscall: {
        uint16_t count = b.getU16();
        if (count > kMostSyscallWords) count = kMostSyscallWords;
        v.ints.assign(count, 0);
        // All the low halves precede all the high halves, so two words travel as low 0, low 1,
        // high 0, high 1. That is why the second loop adds to entries the first one has set.
        for (uint16_t i = 0; i < count; ++i) v.ints[i] = b.getU32();
        for (uint16_t i = 0; i < count; ++i) v.ints[i] |= static_cast<uint64_t>(b.getU32()) << 32;
        break;
    }
    }
    return v;
}

// Mirrors read_custom field for field; a change to one layout needs the same change in the other.
// A null v still gives a complete body made of zeros.
void write_custom(SigCustom kind, const SigValue* v, ByteBuffer& b) {
    const uint64_t n = v ? v->number : 0;
    switch (kind) {
    case SigCustom::TcsId:
        b.putU32(static_cast<uint32_t>(n));
        b.putU32(static_cast<uint32_t>(n >> 32));
        b.putU32(v ? v->idType : 0);
        b.putU32(static_cast<uint32_t>(v ? v->uniquifier : 0));
        break;
    case SigCustom::Words64:
        b.putU32(static_cast<uint32_t>(n));
        b.putU32(static_cast<uint32_t>(n >> 32));
        break;
    case SigCustom::MValue: {
        // Without a value the size is 4, so the body is one size byte, a zero 32-bit number and a
        // zero 32-bit aux.
        const uint8_t size = v ? v->size : 4;
        b.putU8(size);
        switch (size) {
        case 1: b.putU8(static_cast<uint8_t>(n)); break;
        case 2: b.putU16(static_cast<uint16_t>(n)); break;
        case 3:
        case 4: b.putU32(static_cast<uint32_t>(n)); break;
        case 8:
            b.putU32(static_cast<uint32_t>(n >> 32));
            b.putU32(static_cast<uint32_t>(n));
            break;
        default:
            // Exactly sixteen bytes go out whatever the length of ints: missing ones become zero
            // and surplus ones are dropped.
            for (size_t i = 0; i < 16; ++i) b.putU8(v && i < v->ints.size() ? static_cast<uint8_t>(v->ints[i]) : 0);
            break;
        }
        b.putU32(v ? v->aux : 0);
        break;
    }
    case SigCustom::Syscall: {
        // The count written is the clamped one, so it agrees with the number of words that follow.
        const size_t count = v ? std::min<size_t>(v->ints.size(), kMostSyscallWords) : 0;
        b.putU16(static_cast<uint16_t>(count));
        for (size_t i = 0; i < count; ++i) b.putU32(static_cast<uint32_t>(v->ints[i]));
        for (size_t i = 0; i < count; ++i) b.putU32(static_cast<uint32_t>(v->ints[i] >> 32));
        break;
    }
    }
}

// ---- Reading ----

SigValue read_union(StpPeerFields& f, const std::string& name) {
    SigValue v;
    v.name = name;
    v.kind = SigKind::Union;
    // Enter and leave come in pairs around a nested field, and the saved value restores the outer
    // position. Inner pairs must be closed before outer ones.
    const uint64_t saved = f.enter(name.c_str());
    STPMessage* m = f.message();
    const int32_t code = m->getInt32(PROTOCOL_UNION_CODE_TAG);
    // The cast to unsigned stops sign extension into the 64-bit number: a code of -1 is stored as
    // 0xffffffff. The 32-bit members below are treated the same way.
    v.number = static_cast<uint32_t>(code);
    if (const UnionCase* c = union_case(code)) {
        for (const UnionMember& u : c->members) {
            // Width 0 marks the member whose body is a nested system-call list instead of a
            // scalar.
            if (u.width == 0) {
                const uint64_t inner = f.enter(u.name);
                v.members.push_back(read_custom(SigCustom::Syscall, m->bytes, u.name));
                f.leave(inner);
                continue;
            }
            SigValue x;
            x.name = u.name;
            x.width = u.width;
            x.number = u.width == 1   ? f.getInt8(u.name)
                       : u.width == 8 ? static_cast<uint64_t>(f.getInt64(u.name))
                                      : static_cast<uint32_t>(f.getInt32(u.name));
            v.members.push_back(std::move(x));
        }
    }
    f.leave(saved);
    return v;
}

SigValue read_level(const std::vector<SigElement>& elements, StpPeerFields& f, const std::string& name,
                    const std::string& inArray);

// The count host-order integers of width bytes at data, each widened to 64
// bits. One allocation and a fixed-size copy per element: a 64 KiB block
// read element by element otherwise costs more than the request itself.
void widen_ints(const uint8_t* data, int32_t count, int width, std::vector<uint64_t>* out) {
    // A negative count is treated as zero. The zero fill also matters for the default case below,
    // which may set only some bytes of an entry.
    out->assign(count > 0 ? static_cast<size_t>(count) : 0, 0);
    // Only the type of the argument counts, not its value: it fixes sizeof one at compile time.
    // With width 2 and count 3 the copies start at offsets 0, 2 and 4.
    const auto copy = [&](auto one) {
        for (size_t i = 0; i < out->size(); ++i) {
            std::memcpy(&one, data + i * sizeof one, sizeof one);
            (*out)[i] = one;
        }
    };
    switch (width) {
    case 1: copy(uint8_t{}); break;
    case 2: copy(uint16_t{}); break;
    case 4: copy(uint32_t{}); break;
    case 8: copy(uint64_t{}); break;
    default:
        // The parser yields only widths 1, 2, 4 and 8, so this serves elements built in other
        // ways. Filling the first bytes of a zeroed 64-bit entry gives the right number on a
        // little-endian host.
        for (size_t i = 0; i < out->size(); ++i)
            std::memcpy(&(*out)[i], data + i * static_cast<size_t>(width), std::min<size_t>(static_cast<size_t>(width), 8));
        break;
    }
}

// Reads one field and leaves the message at the level where it found it. inArray is the name of
// the list whose item directly holds this field, or empty; only the choice of a custom layout uses
// it.
SigValue read_one(const SigElement& e, StpPeerFields& f, const std::string& inArray) {
    STPMessage* m = f.message();
    const char* n = e.name.c_str();
    SigValue v;
    v.name = e.name;
    v.kind = e.kind;
    v.width = e.width;
    switch (e.kind) {
    case SigKind::Int:
        v.number = e.width == 1   ? f.getInt8(n)
                   : e.width == 2 ? f.getInt16(n)
                   : e.width == 8 ? static_cast<uint64_t>(f.getInt64(n))
                                  : static_cast<uint32_t>(f.getInt32(n));
        break;
    case SigKind::Text: {
        char* s = m->getString(f.remoteId(n));
        // Keeps a null string apart from an empty one, as text is empty in both cases.
        v.null = s == nullptr;
        if (s) v.text = s;
        gen_free_hook(s);
        break;
    }
    case SigKind::Record: {
        const uint64_t saved = f.enter(n);
        // This replaces the whole of v, name included. The empty last argument drops the list
        // context, so a "value" inside a nested record is again read as an MValue.
        v = read_level(e.members, f, e.name, "");
        v.kind = SigKind::Record;
        f.leave(saved);
        break;
    }
    case SigKind::Custom: {
        const uint64_t saved = f.enter(n);
        v = read_custom(sig_custom_kind(e.name, inArray), m->bytes, e.name);
        f.leave(saved);
        break;
    }
    case SigKind::Union:
        v = read_union(f, e.name);
        break;
    case SigKind::CountedInts: {
        int32_t count = 0;
        // The length comes from the message itself; the element's countName is not consulted when
        // reading. The data is copied into ints before it is released.
        void* data = m->getArrayAlloc(f.remoteId(n), &count, e.width);
        if (data && count > 0) widen_ints(static_cast<const uint8_t*>(data), count, e.width, &v.ints);
        gen_free_hook(data);
        break;
    }
    case SigKind::FixedInts: {
        // Starts as zeros, so whatever getArray does not fill reads as zero.
        std::vector<uint8_t> raw(static_cast<size_t>(e.fixedCount) * e.width);
        m->getArray(f.remoteId(n), raw.data(), e.fixedCount, e.width);
        widen_ints(raw.data(), e.fixedCount, e.width, &v.ints);
        break;
    }
    case SigKind::List: {
        const SigElement& item = e.members.front();
        // A count of zero or less gives an empty list. The elements share one field id, so their
        // place in the list comes only from the order of reading.
        const int32_t count = m->getListCount();
        for (int32_t i = 0; i < count; ++i) {
            if (item.kind == SigKind::Text) {
                SigValue s;
                s.kind = SigKind::Text;
                char* t = m->getString(STP_FIELD_ID_LIST_ELEMENT);
                s.null = t == nullptr;
                if (t) s.text = t;
                gen_free_hook(t);
                v.members.push_back(std::move(s));
                continue;
            }
            uint64_t saved = 0;
            m->enterField(STP_FIELD_ID_LIST_ELEMENT, &saved);
            if (item.kind == SigKind::Custom) {
                // With an empty name sig_custom_kind gives TcsId, whichever list this is.
                v.members.push_back(read_custom(sig_custom_kind("", e.name), m->bytes, ""));
            } else {
                // The list's name goes down as the context, which lets a "value" field in an item
                // of tcs_id_items be read as an id.
                SigValue r = read_level(item.members, f, "", e.name);
                r.kind = SigKind::Record;
                v.members.push_back(std::move(r));
            }
            m->leaveField(saved);
        }
        break;
    }
    }
    return v;
}

SigValue read_level(const std::vector<SigElement>& elements, StpPeerFields& f, const std::string& name,
                    const std::string& inArray) {
    SigValue out;
    out.name = name;
    out.kind = SigKind::Record;
    // The values keep the order of the signature, and the printed text follows it.
    for (const SigElement& e : elements) out.members.push_back(read_one(e, f, inArray));
    return out;
}

// ---- Writing ----

// The length of the array or list that the element called countName counts.
const SigValue* counted_by(const std::vector<SigElement>& elements, const SigValue& input, const std::string& count) {
    // Only the first list or counted array with this count name is considered. The result is null
    // when there is none, or when the input has no value for it.
    for (const SigElement& e : elements) {
        if ((e.kind == SigKind::List || e.kind == SigKind::CountedInts) && e.countName == count) {
            return input.find(e.name);
        }
    }
    return nullptr;
}

void write_level(const std::vector<SigElement>& elements, const SigValue& input, StpPeerFields& f,
                 const std::string& inArray);

void write_one(const std::vector<SigElement>& level, const SigElement& e, const SigValue& input, StpPeerFields& f,
               const std::string& inArray) {
    STPMessage* m = f.message();
    const char* n = e.name.c_str();
    const SigValue* v = input.find(e.name);
    switch (e.kind) {
    case SigKind::Int: {
        uint64_t x = v ? v->number : 0;
        // A count missing from the input is derived: for "n:%u4% items:*(n)[%str%]" with three
        // items and no n, 3 is written. A count that is given goes out as it stands, even when it
        // differs from the length.
        if (!v) {
            if (const SigValue* arr = counted_by(level, input, e.name)) {
                x = arr->kind == SigKind::List ? arr->members.size() : arr->ints.size();
            }
        }
        // A number too big for the field loses its high bits: 0x1ff in a one-byte field becomes
        // 0xff. The width is the signature's, not the value's.
        if (e.width == 1) f.putInt8(n, static_cast<uint8_t>(x));
        if (e.width == 2) f.putInt16(n, static_cast<uint16_t>(x));
        if (e.width == 4) f.putInt32(n, static_cast<int32_t>(x));
        if (e.width == 8) f.putInt64(n, static_cast<int64_t>(x));
        break;
    }
    case SigKind::Text:
        // A missing text and a null text are both written as null; an empty one is written as an
        // empty string.
        f.putString(n, v && !v->null ? v->text.c_str() : nullptr);
        break;
    case SigKind::Record: {
        const int32_t mark = f.beginRecord(n);
        // A missing record is still written in full, with each of its fields taking the default
        // for a missing value.
        write_level(e.members, v ? *v : SigValue{}, f, "");
        f.end(mark);
        break;
    }
    case SigKind::Custom: {
        const int32_t mark = f.beginRecord(n);
        write_custom(sig_custom_kind(e.name, inArray), v, m->bytes);
        f.end(mark);
        break;
    }
    case SigKind::Union: {
        const int32_t mark = f.beginRecord(n);
        // The code comes from the "which" member beside the union, not from the number that
        // read_union stored in the union's value. An input without the right "which" selects the
        // wrong members.
        const int32_t code = static_cast<int32_t>(input.numberAt("which"));
        m->putInt32(PROTOCOL_UNION_CODE_TAG, code);
        if (const UnionCase* c = union_case(code)) {
            for (const UnionMember& u : c->members) {
                const SigValue* x = v ? v->find(u.name) : nullptr;
                if (u.width == 0) {
                    const int32_t inner = f.beginRecord(u.name);
                    write_custom(SigCustom::Syscall, x, m->bytes);
                    f.end(inner);
                } else if (u.width == 1) {
                    f.putInt8(u.name, static_cast<uint8_t>(x ? x->number : 0));
                } else if (u.width == 8) {
                    f.putInt64(u.name, static_cast<int64_t>(x ? x->number : 0));
                } else {
                    f.putInt32(u.name, static_cast<int32_t>(x ? x->number : 0));
                }
            }
        }
        f.end(mark);
        break;
    }
    case SigKind::CountedInts:
    case SigKind::FixedInts: {
        // A fixed array takes its length from the signature, a counted one from the input, or zero
        // when the input lacks it.
        const size_t count = e.kind == SigKind::FixedInts ? static_cast<size_t>(e.fixedCount) : v ? v->ints.size() : 0;
        std::vector<uint8_t> raw(count * static_cast<size_t>(e.width));
        // Short input leaves zeros at the end and surplus values are ignored: two values 1, 2 for
        // a fixed count of 4 are packed as 1, 2, 0, 0.
        for (size_t i = 0; v && i < count && i < v->ints.size(); ++i) {
            // Copies the first bytes of the 64-bit entry, which are its low ones on a
            // little-endian host; widen_ints relies on the same byte order.
            std::memcpy(raw.data() + i * e.width, &v->ints[i], static_cast<size_t>(e.width));
        }
        if (e.kind == SigKind::FixedInts) {
            m->putArray(f.ownId(n), raw.data(), static_cast<int32_t>(count), e.width);
        } else {
            m->putBytes(f.ownId(n), raw.data(), static_cast<int32_t>(count), e.width);
        }
        break;
    }
    case SigKind::List: {
        const SigElement& item = e.members.front();
        const size_t count = v ? v->members.size() : 0;
        // Has to precede the elements, because read_one asks for the count before it reads any of
        // them.
        m->putInt32(STP_FIELD_ID_LIST_COUNT, static_cast<int32_t>(count));
        for (size_t i = 0; i < count; ++i) {
            const SigValue& x = v->members[i];
            if (item.kind == SigKind::Text) {
                m->putString(STP_FIELD_ID_LIST_ELEMENT, x.null ? nullptr : x.text.c_str());
                continue;
            }
            int32_t mark = 0;
            m->beginRecord(STP_FIELD_ID_LIST_ELEMENT, &mark);
            if (item.kind == SigKind::Custom) {
                write_custom(sig_custom_kind("", e.name), &x, m->bytes);
            } else {
                write_level(item.members, x, f, e.name);
            }
            // Closes the record begun for this element; each one needs its own mark.
            m->closeField(mark);
        }
        break;
    }
    }
}

void write_level(const std::vector<SigElement>& elements, const SigValue& input, StpPeerFields& f,
                 const std::string& inArray) {
    // The whole level is passed along with each element, so that a count field can look up the
    // array it counts, even one that comes later.
    for (const SigElement& e : elements) write_one(elements, e, input, f, inArray);
}

// ---- Text ----

std::string hex(uint64_t v) {
    // Below 10 the decimal and hexadecimal digits are the same, so the prefix is left out: 9
    // prints as "9" and 10 as "0xa". The longest result is 18 characters and the terminator.
    char t[24];
    std::snprintf(t, sizeof t, v < 10 ? "%llu" : "0x%llx", static_cast<unsigned long long>(v));
    return t;
}

const char* const kEntityTypes[] = {"invalid", "Debugger", "Remote", "Cluster", "Board", "Memory", "CPU",
                                    "Application", "Address Space", "Thread", "Group"};

std::string format_custom(const SigValue& v) {
    switch (v.custom) {
    case SigCustom::TcsId: {
        // The limit guards the index into kEntityTypes, whose last entry is number 10; both must
        // change together.
        if (v.idType == 0 || v.idType > 10) return "(invalid)";
        std::string t = "(" + hex(v.number) + ", " + kEntityTypes[v.idType];
        if (v.uniquifier) t += ", uniquifier " + std::to_string(v.uniquifier);
        return t + ")";
    }
    case SigCustom::Words64: {
        // Unlike hex, this prints the prefix for small numbers too: 5 becomes "0x5".
        char t[24];
        std::snprintf(t, sizeof t, "0x%llx", static_cast<unsigned long long>(v.number));
        return t;
    }
    case SigCustom::MValue:
        return hex(v.number) + "/" + std::to_string(v.size);
    case SigCustom::Syscall: {
        std::string t = "{";
        for (size_t i = 0; i < v.ints.size(); ++i) {
            if (i) t += " ";
            t += hex(v.ints[i]);
        }
        return t + "}";
    }
    }
    return "";
}

std::string quote(const std::string& s) {
    std::string t = "\"";
    // The bytes must be unsigned: where char is signed, a byte of 0x80 or more would turn negative
    // and be misprinted by the escape below.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            t += '\\';
            t += static_cast<char>(c);
        } else if (c == '\n') {
            t += "\\n";
        } else if (c < 0x20 || c >= 0x7f) {
            // Control characters and non-ASCII bytes are escaped one at a time, so a tab prints as
            // \x09 and a multi-byte UTF-8 character as several escapes.
            char x[8];
            std::snprintf(x, sizeof x, "\\x%02x", c);
            t += x;
        } else {
            t += static_cast<char>(c);
        }
    }
    return t + "\"";
}

// Prints the value without its name; sig_format adds the name and calls back here, so nested
// values recurse through the two. List elements come here directly and thus show no name.
std::string format_value(const SigValue& v) {
    switch (v.kind) {
    case SigKind::Int: return hex(v.number);
    case SigKind::Text: return v.null ? "null" : quote(v.text);
    case SigKind::Record: return "{" + sig_format_members(v) + "}";
    case SigKind::Union: {
        std::string t = "{";
        for (size_t i = 0; i < v.members.size(); ++i) t += (i ? " " : "") + sig_format(v.members[i]);
        return t + "}";
    }
    case SigKind::Custom: return format_custom(v);
    case SigKind::CountedInts:
    case SigKind::FixedInts: {
        std::string t = "[";
        for (size_t i = 0; i < v.ints.size(); ++i) {
            if (i) t += " ";
            // Byte arrays print as two bare digits each, such as "[05 ff]", while wider integers
            // go through hex. The mask keeps the result within the four characters of x.
            if (v.width == 1) {
                char x[4];
                std::snprintf(x, sizeof x, "%02x", static_cast<unsigned>(v.ints[i] & 0xff));
                t += x;
            } else {
                t += hex(v.ints[i]);
            }
        }
        return t + "]";
    }
    case SigKind::List: {
        std::string t = "[";
        for (size_t i = 0; i < v.members.size(); ++i) t += (i ? ", " : "") + format_value(v.members[i]);
        return t + "]";
    }
    }
    return "";
}

}  // namespace

// ---- Public ----

bool sig_parse(const std::string& text, Signature* out, std::string* error) {
    *out = Signature{};
    SigParser p(text);
    if (p.parse(out)) return true;
    // The caller may pass a null error when only the outcome matters.
    if (error) *error = p.error;
    return false;
}

// Matches on exact names, and the order of the tests matters: "value" within tcs_id_items has to
// be caught before the general "value" rule, which gives MValue.
SigCustom sig_custom_kind(const std::string& name, const std::string& inArray) {
    if (name.empty()) return SigCustom::TcsId;
    if (name == "syscall") return SigCustom::Syscall;
    if (name == "value" && inArray == "tcs_id_items") return SigCustom::TcsId;
    if (name == "value" || name == "rvalue" || name == "cmpval" || name == "cmpmask") return SigCustom::MValue;
    const std::string suffix = "tcs_id";
    if (name == "adrspace_id" ||
        (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)) {
        // Reached for "adrspace_id" and for names that end in "tcs_id", the bare "tcs_id"
        // included. The length test keeps the subtraction from wrapping for shorter names.
        return SigCustom::TcsId;
    }
    return SigCustom::Words64;
}

// Returns the first of several members with the same name. The pointer is into members, so
// changing that vector can invalidate it.
const SigValue* SigValue::find(const std::string& member) const {
    for (const SigValue& m : members) {
        if (m.name == member) return &m;
    }
    return nullptr;
}

// Follows a dotted path one name at a time: "a.b" finds a in this value, then b in a. The fallback
// is returned when a step is missing; a member found at the end gives its number whatever its
// kind.
uint64_t SigValue::numberAt(const std::string& path, uint64_t fallback) const {
    const SigValue* at = this;
    size_t from = 0;
    while (at && from <= path.size()) {
        const size_t dot = path.find('.', from);
        at = at->find(path.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
        if (dot == std::string::npos) break;
        from = dot + 1;
    }
    return at ? at->number : fallback;
}

std::string SigValue::textAt(const std::string& path) const {
    const size_t dot = path.rfind('.');
    const SigValue* owner = this;
    if (dot != std::string::npos) {
        owner = nullptr;
        const SigValue* at = this;
        size_t from = 0;
        // Walks the names before the last dot. For "a.b.t" the last dot is at 3: the rounds start
        // at 0 and 2 and find a and b, then from is 4 and the loop ends, leaving t to be looked up
        // below.
        while (at && from < dot) {
            const size_t next = path.find('.', from);
            at = at->find(path.substr(from, next - from));
            from = next + 1;
        }
        owner = at;
    }
    const SigValue* v = owner ? owner->find(path.substr(dot == std::string::npos ? 0 : dot + 1)) : nullptr;
    // A missing member and an empty text give the same result, so callers cannot tell them apart
    // here.
    return v ? v->text : "";
}

// Sets no width, since write_one takes the width from the signature element.
SigValue sig_int(const std::string& name, uint64_t value) {
    SigValue v;
    v.name = name;
    v.number = value;
    return v;
}

SigValue sig_text(const std::string& name, const std::string& text) {
    SigValue v;
    v.name = name;
    v.kind = SigKind::Text;
    v.text = text;
    return v;
}

// The layout chosen here affects only printing; write_one picks the written one from the element's
// name.
SigValue sig_words64(const std::string& name, uint64_t value) {
    SigValue v;
    v.name = name;
    v.kind = SigKind::Custom;
    v.custom = SigCustom::Words64;
    v.number = value;
    return v;
}

SigValue sig_tcs_id(const std::string& name, uint64_t number, uint32_t type, int32_t uniquifier) {
    SigValue v;
    v.name = name;
    v.kind = SigKind::Custom;
    v.custom = SigCustom::TcsId;
    v.number = number;
    v.idType = type;
    v.uniquifier = uniquifier;
    return v;
}

// The width only decides how the value prints; write_one packs with the element's width.
SigValue sig_ints(const std::string& name, std::vector<uint64_t> values, int width) {
    SigValue v;
    v.name = name;
    v.kind = SigKind::CountedInts;
    v.width = width;
    v.ints = std::move(values);
    return v;
}

SigValue sig_record(const std::string& name, std::vector<SigValue> members) {
    SigValue v;
    v.name = name;
    v.kind = SigKind::Record;
    v.members = std::move(members);
    return v;
}

// Elements are matched by position, not by name, so they may be unnamed.
SigValue sig_list(const std::string& name, std::vector<SigValue> elements) {
    SigValue v;
    v.name = name;
    v.kind = SigKind::List;
    v.members = std::move(elements);
    return v;
}

// The empty last argument means that the fields are not inside a list item.
SigValue sig_read(const std::vector<SigElement>& elements, StpPeerFields& fields, const std::string& name) {
    return read_level(elements, fields, name, "");
}

// The signature drives the writing: input members it does not name are left out, except that a
// union still looks up "which".
void sig_write(const std::vector<SigElement>& elements, const SigValue& input, StpPeerFields& fields) {
    write_level(elements, input, fields, "");
}

// Names that occur under several codes are repeated, for example "exception" and "exit_status".
std::vector<std::string> sig_union_member_names() {
    std::vector<std::string> names;
    for (const UnionCase& c : union_cases()) {
        for (const UnionMember& m : c.members) names.push_back(m.name);
    }
    return names;
}

std::string sig_format(const SigValue& value) {
    return value.name.empty() ? format_value(value) : value.name + ":" + format_value(value);
}

std::string sig_format_members(const SigValue& record) {
    std::string t;
    for (size_t i = 0; i < record.members.size(); ++i) t += (i ? " " : "") + sig_format(record.members[i]);
    return t;
}
