// generated, do not edit: made by tools/protogen/protogen.py from Wide.tables
#include "protocols/Wide_records.h"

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

void capsunion_log(const CapsUnion& u, uint32_t code, STPLog& log) {
    switch (code) {
    case 0:
    case 8:
        log.append("{etm:");
        etm_log(u.etm, log);
        log.append("}");
        break;
    case 3:
        log.append("{sim.size:");
        log.appendHex(u.sim_size, false);
        log.append("}");
        break;
    default:
        break;
    }
}

void capsunion_write(const CapsUnion& u, uint32_t code, STPMessage& m) {
    m.putInt32(PROTOCOL_UNION_CODE_TAG, static_cast<int32_t>(code));
    switch (code) {
    case 0:
    case 8:
        {
            int32_t mark = 0;
            m.beginRecord(Wide_F_etm, &mark);
            etm_write(u.etm, m);
            m.closeField(mark);
        }
        break;
    case 3:
        m.putInt32(Wide_F_sim_size, static_cast<int32_t>(u.sim_size));
        break;
    default:
        break;
    }
}

void capsunion_read(CapsUnion* u, STPMessage& m, const int32_t* peer) {
    // The code inside the union chooses, not the enclosing record's selector.
    const uint32_t code = static_cast<uint32_t>(m.getInt32(PROTOCOL_UNION_CODE_TAG));
    switch (code) {
    case 0:
    case 8:
        {
            uint64_t saved = 0;
            m.enterField(protocol_peer_field_id(peer, Wide_F_etm), &saved);
            etm_read(&u->etm, m, peer);
            m.leaveField(saved);
        }
        break;
    case 3:
        u->sim_size = static_cast<uint32_t>(m.getInt32(protocol_peer_field_id(peer, Wide_F_sim_size)));
        break;
    default:
        break;
    }
}

void etm_init(Etm* r) {
    std::memset(static_cast<void*>(r), 0, sizeof *r);
}

void etm_log(const Etm& r, STPLog& log) {
    log.append("{");
    log.append("id:");
    log.appendHex(static_cast<uint32_t>(r.id), false);
    log.append(" on:");
    log.appendHex(static_cast<uint32_t>(r.on), false);
    log.append(" modes:");
    for (uint32_t v : r.modes) log.appendHex(v, true);
    log.append("}");
}

void etm_write(const Etm& r, STPMessage& m) {
    m.putInt32(Wide_F_id, static_cast<int32_t>(r.id));
    m.putInt8(Wide_F_on, static_cast<uint8_t>(r.on));
    m.putArray(Wide_F_modes, r.modes, 2, 2);
}

void etm_read(Etm* r, STPMessage& m, const int32_t* peer) {
    r->id = static_cast<uint32_t>(m.getInt32(protocol_peer_field_id(peer, Wide_F_id)));
    r->on = m.getInt8(protocol_peer_field_id(peer, Wide_F_on)) != 0 ? 1 : 0;
    m.getArray(protocol_peer_field_id(peer, Wide_F_modes), r->modes, 2, 2);
}

void item_init(Item* r) {
    std::memset(static_cast<void*>(r), 0, sizeof *r);
    r->id = 0xFFFFFFFF;
}

void item_log(const Item& r, STPLog& log) {
    log.append("{");
    log.append("id:");
    log.appendHex(static_cast<uint32_t>(r.id), false);
    log.append(" ok:");
    log.appendHex(static_cast<uint32_t>(r.ok), false);
    log.append("}");
}

void item_write(const Item& r, STPMessage& m) {
    m.putInt32(Wide_F_id, static_cast<int32_t>(r.id));
    m.putInt8(Wide_F_ok, static_cast<uint8_t>(r.ok));
}

void item_read(Item* r, STPMessage& m, const int32_t* peer) {
    r->id = static_cast<uint32_t>(m.getInt32(protocol_peer_field_id(peer, Wide_F_id)));
    r->ok = static_cast<uint8_t>(m.getInt8(protocol_peer_field_id(peer, Wide_F_ok)));
}

void block_init(Block* r) {
    std::memset(static_cast<void*>(r), 0, sizeof *r);
}

void block_destroy(Block* r) {
    gen_free_hook(r->data);
}

void block_log(const Block& r, STPLog& log) {
    log.append("{");
    log.append("count:");
    log.appendHex(static_cast<uint32_t>(r.count), false);
    log.append(" data:");
    log.appendHexEach(r.data, r.count);
    log.append("}");
}

void block_write(const Block& r, STPMessage& m) {
    m.putInt32(Wide_F_count, static_cast<int32_t>(r.count));
    m.putBytes(Wide_F_data, r.data, static_cast<int32_t>(r.count), 1);
}

void block_read(Block* r, STPMessage& m, const int32_t* peer) {
    r->count = static_cast<uint32_t>(m.getInt32(protocol_peer_field_id(peer, Wide_F_count)));
    {
        int32_t n = 0;
        r->data = static_cast<uint8_t*>(m.getArrayAlloc(protocol_peer_field_id(peer, Wide_F_data), &n, 1));
        r->count = static_cast<uint32_t>(n);
    }
}

bool block_view(Block* r, STPMessage& m, const int32_t* peer) {
    r->count = static_cast<uint32_t>(m.getInt32(protocol_peer_field_id(peer, Wide_F_count)));
    uint32_t count = 0;
    if (m.getBytesRef(protocol_peer_field_id(peer, Wide_F_data), &r->data, &count)) {
        r->count = count;
        return true;
    }
    int32_t n = 0;
    r->data = static_cast<uint8_t*>(m.getArrayAlloc(protocol_peer_field_id(peer, Wide_F_data), &n, 1));
    r->count = static_cast<uint32_t>(n);
    return false;
}

void caps_init(Caps* r) {
    std::memset(static_cast<void*>(r), 0, sizeof *r);
}

void caps_log(const Caps& r, STPLog& log) {
    log.append("{");
    log.append("arch:");
    log.printf("%d", static_cast<int32_t>(r.arch));
    log.append(" ok:");
    log.appendHex(static_cast<uint32_t>(r.ok), false);
    log.append(" u:");
    capsunion_log(r.u, r.arch, log);
    log.append("}");
}

void caps_write(const Caps& r, STPMessage& m) {
    m.putInt32(Wide_F_arch, static_cast<int32_t>(r.arch));
    m.putInt8(Wide_F_ok, static_cast<uint8_t>(r.ok));
    {
        int32_t mark = 0;
        m.beginRecord(Wide_F_u, &mark);
        capsunion_write(r.u, r.arch, m);
        m.closeField(mark);
    }
}

void caps_read(Caps* r, STPMessage& m, const int32_t* peer) {
    r->arch = static_cast<uint32_t>(m.getInt32(protocol_peer_field_id(peer, Wide_F_arch)));
    r->ok = m.getInt8(protocol_peer_field_id(peer, Wide_F_ok)) != 0;
    {
        uint64_t saved = 0;
        m.enterField(protocol_peer_field_id(peer, Wide_F_u), &saved);
        capsunion_read(&r->u, m, peer);
        m.leaveField(saved);
    }
}
