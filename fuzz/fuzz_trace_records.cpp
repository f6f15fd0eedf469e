// Trace data descriptions from the trace tools: the JSON text naming
// custom trace events, and record trees read from a byte buffer (written
// back and compared when they read).
//
// Input: byte 0 even: the rest is the JSON text up to the first NUL; odd:
// the rest is the buffer of a record tree.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbserv/trace/trace_events.h"
#include "dbserv/trace/trace_records.h"
#include "shared/gen_memory.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ByteBuffer.h"

namespace {

int32_t quiet(uint32_t, const char*, va_list) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    gen_message_hook = quiet;
    if (data[0] % 2 == 0) {
        std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
        text.resize(std::strlen(text.c_str()));
        TraceEventTable table;
        trace_event_table_init(&table, text.c_str());
        for (const TraceEventInfo& entry : table.entries) {
            if (!entry.name) std::abort();
        }
        trace_event_table_free(&table);
        return 0;
    }
    ByteBuffer in(data + 1, static_cast<int>(size - 1));
    std::unique_ptr<TraceRecordNode> root = trace_record_tree_read(&in);
    if (!root) return 0;
    int used = in.readOffset();
    ByteBuffer out;
    trace_record_tree_write(&out, *root);
    if (out.writeOffset() != used || std::memcmp(out.begin, data + 1, static_cast<size_t>(used)) != 0) std::abort();
    return 0;
}
