// generated, do not edit: made by tools/protogen/protogen.py from Mini.tables
#include "protocols/Mini_records.h"

#include <cstring>

#include "shared/gen_memory.h"

namespace {

// A text member in double quotes; a null one as an empty pair.
[[maybe_unused]] void log_quoted(STPLog& log, const char* text) {
    log.append("\"");
    log.append(text);
    log.append("\"");
}

}  // namespace

void id_list_init(ID_LIST* r) {
    std::memset(static_cast<void*>(r), 0, sizeof *r);
}

void id_list_destroy(ID_LIST* r) {
    for (uint32_t i = 0; r->data && i < r->count; ++i) {
        mini_id_destroy(&r->data[i]);
    }
    gen_free_hook(r->data);
}

void id_list_log(const ID_LIST& r, STPLog& log) {
    log.append("{");
    log.append("count:");
    log.appendHex(static_cast<uint32_t>(r.count), false);
    log.append(" data:");
    for (uint32_t i = 0; r.data && i < r.count && !log.isFull(); ++i) {
        mini_id_log(r.data[i], log);
        log.append(", ");
    }
    log.append("}");
}

void id_list_write(const ID_LIST& r, STPMessage& m) {
    m.putInt32(Mini_F_count, static_cast<int32_t>(r.count));
    m.putInt32(STP_FIELD_ID_LIST_COUNT, static_cast<int32_t>(r.count));
    for (uint32_t i = 0; r.data && i < r.count; ++i) {
        {
            int32_t mark = 0;
            m.beginRecord(STP_FIELD_ID_LIST_ELEMENT, &mark);
            mini_id_write(r.data[i], m.bytes);
            m.closeField(mark);
        }
    }
}

void id_list_read(ID_LIST* r, STPMessage& m, const int32_t* peer) {
    r->count = static_cast<uint32_t>(m.getInt32(protocol_peer_field_id(peer, Mini_F_count)));
    {
        int32_t n = m.getListCount();
        r->count = static_cast<uint32_t>(n);
        r->data = n > 0 ? static_cast<MINI_ID*>(gen_calloc_hook(static_cast<size_t>(n), sizeof *r->data)) : nullptr;
        for (int32_t i = 0; i < n; ++i) {
            mini_id_init(&r->data[i]);
            {
                uint64_t saved = 0;
                m.enterField(STP_FIELD_ID_LIST_ELEMENT, &saved);
                mini_id_read(&r->data[i], m.bytes);
                m.leaveField(saved);
            }
        }
    }
}

void pair_init(PAIR* r) {
    std::memset(static_cast<void*>(r), 0, sizeof *r);
}

void pair_destroy(PAIR* r) {
    gen_free_hook(r->b);
}

void pair_log(const PAIR& r, STPLog& log) {
    log.append("{");
    log.append("a:");
    log.printf("%d", static_cast<int32_t>(r.a));
    log.append(" b:");
    log_quoted(log, r.b);
    log.append("}");
}

void pair_write(const PAIR& r, STPMessage& m) {
    m.putInt32(Mini_F_a, static_cast<int32_t>(r.a));
    m.putString(Mini_F_b, r.b);
}

void pair_read(PAIR* r, STPMessage& m, const int32_t* peer) {
    r->a = static_cast<uint32_t>(m.getInt32(protocol_peer_field_id(peer, Mini_F_a)));
    r->b = m.getString(protocol_peer_field_id(peer, Mini_F_b));
}

void pair_list_init(PAIR_LIST* r) {
    std::memset(static_cast<void*>(r), 0, sizeof *r);
}

void pair_list_destroy(PAIR_LIST* r) {
    for (uint32_t i = 0; r->data && i < r->count; ++i) {
        pair_destroy(&r->data[i]);
    }
    gen_free_hook(r->data);
}

void pair_list_log(const PAIR_LIST& r, STPLog& log) {
    log.append("{");
    log.append("count:");
    log.appendHex(static_cast<uint32_t>(r.count), false);
    log.append(" data:");
    for (uint32_t i = 0; r.data && i < r.count && !log.isFull(); ++i) {
        pair_log(r.data[i], log);
        log.append(", ");
    }
    log.append("}");
}

void pair_list_write(const PAIR_LIST& r, STPMessage& m) {
    m.putInt32(Mini_F_count, static_cast<int32_t>(r.count));
    m.putInt32(STP_FIELD_ID_LIST_COUNT, static_cast<int32_t>(r.count));
    for (uint32_t i = 0; r.data && i < r.count; ++i) {
        {
            int32_t mark = 0;
            m.beginRecord(STP_FIELD_ID_LIST_ELEMENT, &mark);
            pair_write(r.data[i], m);
            m.closeField(mark);
        }
    }
}

void pair_list_read(PAIR_LIST* r, STPMessage& m, const int32_t* peer) {
    r->count = static_cast<uint32_t>(m.getInt32(protocol_peer_field_id(peer, Mini_F_count)));
    {
        int32_t n = m.getListCount();
        r->count = static_cast<uint32_t>(n);
        r->data = n > 0 ? static_cast<PAIR*>(gen_calloc_hook(static_cast<size_t>(n), sizeof *r->data)) : nullptr;
        for (int32_t i = 0; i < n; ++i) {
            {
                uint64_t saved = 0;
                m.enterField(STP_FIELD_ID_LIST_ELEMENT, &saved);
                pair_read(&r->data[i], m, peer);
                m.leaveField(saved);
            }
        }
    }
}
