/*
 * Converts the hand-written field types between memory and message body, and appends readable
 * forms of them to a protocol log line. Each write and its read must handle the same items in the
 * same order, because these functions put no marks between them; only MVALUE and SYSCALL_ARGS lead
 * with a size or count that steers the reader. MVALUE_value is the shared way from stored bytes to
 * an integer, used for logging as well as writing. Of these types only SYSCALL_ARGS owns memory:
 * its read allocates the words and its destroy frees them.
 */
#include "protocols/DBServ1_custom.h"

#include <cstring>

#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/genout.h"

namespace {

// For short pieces only, as the text is built in 64 bytes. Names go straight to log.append.
template <class... Args>
void appendf(STPLog& log, const char* format, Args... args) {
    char text[64];
    gen_snprintf(text, sizeof text, format, args...);
    log.append(text);
}

// Bytes that remain to be read in the body's window.
int64_t bytesLeft(const ByteBuffer& body) {
    return body.writePos > body.readPos ? body.writePos - body.readPos : 0;
}

// The word count includes the identifier itself: 0x40001 is call 1 with 4 words, the identifier
// and three arguments.
struct SyscallName {
    uint32_t identifier;  // words << 16 | call number
    const char* name;
};

// One call number may appear with two word counts, as 0x30004 and 0x40004 do, so the whole
// identifier has to match and not just its low half.
const SyscallName kSyscallNames[] = {
    {0x40000, "SYSCALL_READ"},      {0x40001, "SYSCALL_WRITE"},       {0x30004, "SYSCALL_OPEN"},
    {0x40004, "SYSCALL_OPEN2"},     {0x20005, "SYSCALL_CLOSE"},       {0x30006, "SYSCALL_CREAT"},
    {0x40007, "SYSCALL_LSEEK"},     {0x20008, "SYSCALL_UNLINK"},      {0x30009, "SYSCALL_RENAME"},
    {0x2000A, "SYSCALL_SYSTEM"},    {0x3000B, "SYSCALL_ACCESS"},      {0x1000E, "SYSCALL_TIME"},
    {0x3000F, "SYSCALL_SOCKEMULATE"}, {0x20010, "SYSCALL_MODTIME"},   {0x40012, "SYSCALL_FCNTL"},
    {0x40013, "SYSCALL_REMAP"},     {0x20015, "SYSCALL_BYTES_TO_READ"}, {0x40018, "SYSCALL_GETFDATTR"},
    {0x40019, "SYSCALL_GETFNATTR"}, {0x4001A, "SYSCALL_SETFDATTR"},   {0x4001B, "SYSCALL_SETFNATTR"},
    {0x2001C, "SYSCALL_FSYNC"},     {0x4001D, "SYSCALL_GETDENTS"},    {0x3001E, "SYSCALL_MKDIR"},
    {0x2001F, "SYSCALL_RMDIR"},
};

}  // namespace

// ---------------------------------------------------------------------------
// TCS_ID

void TCS_ID_init(TCS_ID* id) { *id = TCS_ID_INVALID; }

void TCS_ID_destroy(TCS_ID*) {}

void TCS_ID_log(const TCS_ID& id, STPLog& log) {
    if (id == TCS_ID_INVALID) {
        log.append("(Root node/INVALID ENTITY)");
        return;
    }
    if (id.number < 0xFFFFFFFFull) {
        appendf(log, "(0x%.8x", static_cast<uint32_t>(id.number));
    } else {
        appendf(log, "(0x%.8x_%8x", static_cast<uint32_t>(id.number >> 32), static_cast<uint32_t>(id.number));
    }
    // Guards the index into the name table, since an id filled in by hand can hold any type. Type
    // 0 with a number set also ends in the other branch.
    if (id.type >= 1 && id.type <= 10) {
        log.append(", ");
        log.append(tcs_entity_type_names[id.type]);
    } else {
        log.append(", INVALID ENTITY TYPE");
    }
    // Both branches close the bracket opened with the number.
    if (id.uniquifier != 0) {
        appendf(log, ", uniquifier: %d)", id.uniquifier);
    } else {
        log.append(")");
    }
}

void TCS_ID_write(const TCS_ID& id, ByteBuffer& body) {
    // The wire form has no place for hostOnly, so the receiver cannot see that it was set.
    if (id.hostOnly) gen_error("Attempting to send a TCS_ID with the host flag set.\n");
    body.putU32(static_cast<uint32_t>(id.number));
    body.putU32(static_cast<uint32_t>(id.number >> 32));
    body.putU32(static_cast<uint32_t>(id.type));
    body.putU32(static_cast<uint32_t>(id.uniquifier));
}

void TCS_ID_read(TCS_ID* id, ByteBuffer& body) {
    uint64_t low = body.getU32();
    uint64_t high = body.getU32();
    uint32_t type = body.getU32();
    id->number = high << 32 | low;
    id->uniquifier = static_cast<int32_t>(body.getU32());
    id->hostOnly = 0;
    // The type is compared unsigned, so a negative one is caught too: -1 arrives as 0xFFFFFFFF.
    // All four words have been read by now, which leaves the body at the next field even when the
    // type is replaced.
    if (type >= TCS_ENTITY_TYPE_MAX) {
        gen_warning("Invalid TCS_ENTITY type %d received.\n", static_cast<int32_t>(type));
        type = TCS_ENTITY_TYPE_INVALID;
    }
    id->type = static_cast<int32_t>(type);
}

// ---------------------------------------------------------------------------
// Addresses and U64_WORDS

void gadr_log(const gadr_t& a, STPLog& log) { appendf(log, "%.8x%.8x", a.high, a.low); }

// Low word first, the reverse of the log form: 0x0000000100002000 goes out as 0x2000, then 0x1.
void gadr_write(const gadr_t& a, ByteBuffer& body) {
    body.putU32(a.low);
    body.putU32(a.high);
}

void gadr_read(gadr_t* a, ByteBuffer& body) {
    a->low = body.getU32();
    a->high = body.getU32();
}

void U64_WORDS_init(U64_WORDS* v) { *v = 0; }

void U64_WORDS_destroy(U64_WORDS*) {}

void U64_WORDS_log(const U64_WORDS& v, STPLog& log) {
    appendf(log, "%.8x%.8x", static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v));
}

void U64_WORDS_write(const U64_WORDS& v, ByteBuffer& body) {
    body.putU32(static_cast<uint32_t>(v));
    body.putU32(static_cast<uint32_t>(v >> 32));
}

void U64_WORDS_read(U64_WORDS* v, ByteBuffer& body) {
    // Two statements fix the order of the reads; inside one expression C++ would not guarantee
    // which call runs first. The 64-bit locals also let the high word be shifted by 32.
    uint64_t low = body.getU32();
    uint64_t high = body.getU32();
    *v = high << 32 | low;
}

// ---------------------------------------------------------------------------
// MVALUE

void MVALUE_init(MVALUE* v) {
    std::memset(v, 0, sizeof *v);
    v->size = 4;
}

void MVALUE_destroy(MVALUE*) {}

// Copies exactly the stored width, because the bytes are in host order and a wider copy would give
// another number on a big-endian host. memcpy also avoids any alignment demand on the bytes.
uint64_t MVALUE_value(const MVALUE& v) {
    switch (v.size) {
    case 1: return v.bytes[0];
    case 2: { uint16_t x; std::memcpy(&x, v.bytes, 2); return x; }
    case 3:
    // Width 3 takes the whole 32-bit word. Its top byte is zero after MVALUE_set, but a value read
    // from the wire keeps whatever the sender put there.
    case 4: { uint32_t x; std::memcpy(&x, v.bytes, 4); return x; }
    case 8: { uint64_t x; std::memcpy(&x, v.bytes, 8); return x; }
    default: return 0;
    }
}

void MVALUE_set(MVALUE* v, uint8_t size, uint64_t value) {
    // Clears what a wider earlier value left behind. For a width not handled below, the bytes stay
    // zero and the value is dropped.
    std::memset(v->bytes, 0, sizeof v->bytes);
    v->size = size;
    if (size == 1) {
        v->bytes[0] = static_cast<uint8_t>(value);
    } else if (size == 2) {
        uint16_t x = static_cast<uint16_t>(value);
        std::memcpy(v->bytes, &x, 2);
    } else if (size == 3 || size == 4) {
        // Extra high bits are cut off: 0x12345678 with size 3 is stored as 0x345678.
        uint32_t x = static_cast<uint32_t>(size == 3 ? value & 0xFFFFFF : value);
        std::memcpy(v->bytes, &x, 4);
    } else if (size == 8) {
        std::memcpy(v->bytes, &value, 8);
    }
}

void MVALUE_log(const MVALUE& v, STPLog& log) {
    uint64_t x = MVALUE_value(v);
    // Widths up to 4 fit the 32-bit argument that %x takes; width 8 needs the long long form.
    switch (v.size) {
    case 1: appendf(log, "%.2x", static_cast<uint32_t>(x)); break;
    case 2: appendf(log, "%.4x", static_cast<uint32_t>(x)); break;
    case 3: appendf(log, "%.6x", static_cast<uint32_t>(x)); break;
    case 4: appendf(log, "%.8x", static_cast<uint32_t>(x)); break;
    case 8: appendf(log, "%.16llx", static_cast<unsigned long long>(x)); break;
    default: log.append("MVALUE"); break;
    }
}

void MVALUE_write(const MVALUE& v, ByteBuffer& body) {
    uint64_t x = MVALUE_value(v);
    // The size goes first because MVALUE_read chooses the layout of the rest by it.
    body.putU8(v.size);
    switch (v.size) {
    case 1: body.putU8(static_cast<uint8_t>(x)); break;
    case 2: body.putU16(static_cast<uint16_t>(x)); break;
    case 3:
    case 4: body.putU32(static_cast<uint32_t>(x)); break;
    case 8:
        // High word first, unlike every other 64-bit custom value.
        body.putU32(static_cast<uint32_t>(x >> 32));
        body.putU32(static_cast<uint32_t>(x));
        break;
    default:
        // Puts the whole array whatever the size says, so sizes 5 and 16 both send 16 bytes. The
        // reader does the same, which keeps the two in step.
        for (uint8_t b : v.bytes) body.putU8(b);
        break;
    }
    body.putU32(v.aux);
}

void MVALUE_read(MVALUE* v, ByteBuffer& body) {
    std::memset(v->bytes, 0, sizeof v->bytes);
    v->size = body.getU8();
    switch (v->size) {
    case 1: MVALUE_set(v, 1, body.getU8()); break;
    case 2: MVALUE_set(v, 2, body.getU16()); break;
    case 3:
    case 4: {
        // A 3-byte value keeps the word as it came, like the sender stored it.
        uint32_t x = body.getU32();
        std::memcpy(v->bytes, &x, 4);
        break;
    }
    case 8: {
        // The high word is read first here, matching MVALUE_write.
        uint64_t high = body.getU32();
        uint64_t low = body.getU32();
        MVALUE_set(v, 8, high << 32 | low);
        break;
    }
    default:
        // The loop runs over the array and not up to the received size, so a size of 200 still
        // stores just 16 bytes.
        for (uint8_t& b : v->bytes) b = body.getU8();
        break;
    }
    v->aux = body.getU32();
}

// ---------------------------------------------------------------------------
// SYSCALL_ARGS

const char* syscall_identifier_name(uint64_t identifier) {
    // The comparison is in 64 bits, so an identifier with any high bit set finds no name.
    for (const SyscallName& n : kSyscallNames) {
        if (n.identifier == identifier) return n.name;
    }
    return nullptr;
}

// Overwrites the pointer without freeing it, so a record that holds words must be destroyed first.
// The same goes for SYSCALL_ARGS_read, which starts with this call.
void SYSCALL_ARGS_init(SYSCALL_ARGS* s) {
    s->args = nullptr;
    s->count = 0;
}

void SYSCALL_ARGS_destroy(SYSCALL_ARGS* s) {
    gen_free_and_clear(&s->args);
    // Keeps the count equal to the words held, so log and write after a destroy see an empty list
    // and do not touch the null pointer.
    s->count = 0;
}

void SYSCALL_ARGS_log(const SYSCALL_ARGS& s, STPLog& log) {
    appendf(log, "{count:%u args:{", static_cast<unsigned>(s.count));
    for (int i = 0; i < s.count; ++i) {
        if (i > 0) log.append(", ");
        // Only the first word is looked up; a later argument that happens to equal 0x40000 is
        // still printed as a number.
        const char* name = i == 0 ? syscall_identifier_name(s.args[0]) : nullptr;
        if (name) {
            log.append(name);
        } else {
            appendf(log, "0x%llx", static_cast<unsigned long long>(s.args[i]));
        }
    }
    log.append("}}");
}

void SYSCALL_ARGS_write(const SYSCALL_ARGS& s, ByteBuffer& body) {
    body.putU16(s.count);
    // All low halves come before all high halves: the words 0x40001 and 0x100000002 go out as
    // 0x40001, 0x2, 0x0, 0x1.
    for (int i = 0; i < s.count; ++i) body.putU32(static_cast<uint32_t>(s.args[i]));
    for (int i = 0; i < s.count; ++i) body.putU32(static_cast<uint32_t>(s.args[i] >> 32));
}

void SYSCALL_ARGS_read(SYSCALL_ARGS* s, ByteBuffer& body) {
    SYSCALL_ARGS_init(s);
    int announced = body.getU16();
    // The words start at the next multiple of 4.
    body.skip((4 - body.readOffset() % 4) % 4);
    // Every word announced is read (skipped past), so a long list is not
    // misread; only the first SYSCALL_ARGS_MAX_WORDS are kept, and never
    // more word pairs than the body can hold.
    int64_t kept = announced < SYSCALL_ARGS_MAX_WORDS ? announced : SYSCALL_ARGS_MAX_WORDS;
    // A kept word takes 8 bytes, so 12 announced words with 40 bytes left give 5. This bounds the
    // allocation by data that is present and not by the announced count.
    if (kept > bytesLeft(body) / 8) kept = bytesLeft(body) / 8;
    // Nothing is allocated and args stays null from the init, but the announced words are still
    // passed over.
    if (kept == 0) {
        body.skip(announced * 8);
        return;
    }
    s->args = static_cast<uint64_t*>(gen_calloc_hook(static_cast<size_t>(kept), sizeof(uint64_t)));
    s->count = static_cast<uint16_t>(kept);
    // The bytes of dropped words in one run of halves: 25 announced and 20 kept give 5 * 4 = 20.
    // They are skipped twice, because the dropped words' low halves lie before the first high
    // half.
    int skipped = static_cast<int>((announced - kept) * 4);
    for (int i = 0; i < kept; ++i) s->args[i] = body.getU32();
    body.skip(skipped);
    // Adds the high half to the low half stored by the first loop, so the two loops cannot change
    // places.
    for (int i = 0; i < kept; ++i) s->args[i] |= static_cast<uint64_t>(body.getU32()) << 32;
    body.skip(skipped);
}
