// A generic field codec driven by message signatures: a signature text
// ("pid:%u4% tcs_id:{} | result:%u4% ...") is parsed into its elements, and
// a message body is read into a tree of named values, or written from one,
// by walking those elements and finding each field by its name. It serves
// peers that must not share an endpoint's generated records, so that a
// fault of the generator cannot hide on both sides.
//
// The "{}" fields carry hand-written bodies whose type the signature does
// not say; they are told apart by name (sig_custom_kind). The status-extra
// union "{??union??}" is read by its tag-0 status code.
//
// Plain values, no threads of their own: use them on the thread that owns
// the message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stppeer/stp_test_peer.h"

enum class SigKind {
    Int,          // %u1% %u2% %u4% %u8% (width in bytes)
    Text,         // %str% %fn%
    Record,       // { elements }
    Custom,       // {}
    Union,        // {??union??}
    CountedInts,  // %dar%(count, %uN%)
    FixedInts,    // %ar%(N, %uN%)
    List,         // *(count)[element]
};

struct SigElement {
    std::string name;
    SigKind kind = SigKind::Int;
    int width = 4;           // Int, CountedInts, FixedInts: bytes per value
    int fixedCount = 0;      // FixedInts
    std::string countName;   // CountedInts, List: the element before it that counts it
    std::vector<SigElement> members;  // Record: its elements; List: the one element type
};

struct Signature {
    std::vector<SigElement> request;
    std::vector<SigElement> reply;
};

// Parses a signature; false with the reason in *error for a text that is
// not of the signature language (never reads past its end).
bool sig_parse(const std::string& text, Signature* out, std::string* error);

// The body types of "{}" fields.
enum class SigCustom {
    TcsId,    // four words: number low, number high, type, uniquifier
    Words64,  // two words, low first: addresses and 64-bit values
    MValue,   // size byte, the value by its size, an aux word
    Syscall,  // 16-bit count, padding, count low words, count high words
};

// The body type of a "{}" field called name; inArray is the name of the
// list whose element record holds it ("" at other levels), and an unnamed
// field is a list element itself.
SigCustom sig_custom_kind(const std::string& name, const std::string& inArray);

// A value read from, or to be written into, a message. Records and lists
// hold their members in order; a lookup by name finds a record's member.
struct SigValue {
    std::string name;
    SigKind kind = SigKind::Int;
    int width = 4;
    uint64_t number = 0;      // Int; Custom: the TCS_ID number, the 64-bit value, the MVALUE value
    std::string text;         // Text
    bool null = false;        // Text: a null string
    std::vector<uint64_t> ints;      // CountedInts, FixedInts; Custom Syscall: the words
    std::vector<SigValue> members;   // Record, Union, List
    SigCustom custom = SigCustom::Words64;
    uint32_t idType = 0;      // Custom TcsId
    int32_t uniquifier = 0;   // Custom TcsId
    uint8_t size = 4;         // Custom MValue: access width
    uint32_t aux = 0;         // Custom MValue

    // The member of that name, or null.
    const SigValue* find(const std::string& member) const;
    // A number found by a path of member names joined by '.', or fallback.
    uint64_t numberAt(const std::string& path, uint64_t fallback = 0) const;
    std::string textAt(const std::string& path) const;
};

// Builders for request values.
SigValue sig_int(const std::string& name, uint64_t value);
SigValue sig_text(const std::string& name, const std::string& text);
SigValue sig_words64(const std::string& name, uint64_t value);
SigValue sig_tcs_id(const std::string& name, uint64_t number, uint32_t type, int32_t uniquifier);
SigValue sig_ints(const std::string& name, std::vector<uint64_t> values, int width);
SigValue sig_record(const std::string& name, std::vector<SigValue> members);
SigValue sig_list(const std::string& name, std::vector<SigValue> elements);

// Reads the elements from the current level of a received message, every
// field under the other side's id for its name; absent fields read as 0,
// null or empty. The result is a record named name.
SigValue sig_read(const std::vector<SigElement>& elements, StpPeerFields& fields, const std::string& name = "");

// Writes the elements at the current level of a message being built, each
// field under this side's id, taking values from input by name (absent
// members write 0, a null string or an empty array; a missing count is the
// length of the list or array it counts).
void sig_write(const std::vector<SigElement>& elements, const SigValue& input, StpPeerFields& fields);

// The field names the members of the status-extra union travel under
// (they stand in no signature).
std::vector<std::string> sig_union_member_names();

// A readable one-line text of a value: "name:value" pairs, records in
// braces, lists in brackets, numbers above 9 in hexadecimal.
std::string sig_format(const SigValue& value);
// The members of a record, without the braces around them.
std::string sig_format_members(const SigValue& record);
