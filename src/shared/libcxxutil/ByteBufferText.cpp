// Line and text operations of ByteBuffer, used on a child process's
// standard output and standard error.
#include <cstring>

#include "shared/gen_string.h"
#include "shared/libcxxutil/ByteBuffer.h"

char* ByteBuffer::readLine(bool takeRest) {
    if (readPos > writePos) readPos = writePos;
    // A NUL ends a line like a LF; a CR before the LF stays in the line.
    for (uint8_t* p = readPos; p < writePos; ++p) {
        if (*p == '\n' || *p == 0) {
            char* line = gen_strndup(reinterpret_cast<const char*>(readPos), static_cast<uint64_t>(p - readPos));
            readPos = p + 1;
            return line;
        }
    }
    if (!takeRest || readPos == writePos) return nullptr;
    char* rest = gen_strndup(reinterpret_cast<const char*>(readPos), static_cast<uint64_t>(writePos - readPos));
    readPos = writePos;
    return rest;
}

int ByteBuffer::appendOutput(const void* data, int n) {
    int off = writeOffset();
    putArray(data, n, 1);
    return dropCarriageReturns(off);
}

namespace {

int clamp_offset(const ByteBuffer& b, int off) { return off < 0 ? 0 : off > b.writeOffset() ? b.writeOffset() : off; }

}  // namespace

int ByteBuffer::dropCarriageReturns(int off) {
    off = clamp_offset(*this, off);
    const uint8_t* in = begin + off;
    uint8_t* out = begin + off;
    bool held = pendingCR != 0;
    if (held) {
        // The CR held by the previous call is the last byte before this
        // chunk; back up over it. When it is no longer there (a reader took
        // it and the buffer was compacted) it has been delivered already.
        if (off > 0 && out[-1] == '\r') {
            --out;
        } else {
            held = false;
        }
    }
    // The output never overtakes the input: every byte written beyond the
    // input's pace follows a CR that was held back.
    for (; in < writePos; ++in) {
        uint8_t c = *in;
        if (held) {
            if (c == '\n') {
                *out++ = '\n';
                held = false;
            } else if (c == '\r') {
                *out++ = '\r';
            } else {
                *out++ = '\r';
                *out++ = c;
                held = false;
            }
        } else if (c == '\r') {
            held = true;
        } else {
            *out++ = c;
        }
    }
    // Keep the data complete: the held CR stays at the end until the next
    // chunk shows whether a LF follows.
    if (held) *out++ = '\r';
    pendingCR = held ? 1 : 0;
    writePos = out;
    return writeOffset();
}

int ByteBuffer::expandNewlines(int off) {
    off = clamp_offset(*this, off);
    int count = 0;
    for (const uint8_t* p = begin + off; p < writePos; ++p) count += *p == '\n';
    if (count == 0) return writeOffset();
    ensureRoom(count);
    uint8_t* from = writePos;
    uint8_t* to = writePos + count;
    writePos = to;
    uint8_t* stop = begin + off;
    while (from > stop) {
        uint8_t c = *--from;
        *--to = c;
        if (c == '\n') *--to = '\r';
    }
    return writeOffset();
}
