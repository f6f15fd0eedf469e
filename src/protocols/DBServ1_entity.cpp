/*
 * Turns entities and entity arrays into log text, into message fields and back again. All three
 * directions walk an entity's item lists through one template, for_each_wire_list, which hands
 * each list to a generic lambda together with a small codec type for that kind of value, so a list
 * added or moved there changes log, writer and reader at once. Fields are read in the order they
 * are written. Field names are translated through the peer's ids, while the two list tags are used
 * as they are.
 */
#include "protocols/DBServ1_entity.h"

#include "protocols/DBServ1_custom.h"
#include "protocols/DBServ1_tables.h"
#include <type_traits>

#include "shared/gen_memory.h"

namespace {

void log_quoted(STPLog& log, const char* text) {
    log.append("\"");
    log.append(text);
    log.append("\"");
}

// The value half of each item kind: how it travels and how it logs.
struct BoolValue {
    static void put(STPMessage& m, const TCS_BOOL_ITEM& i) { m.putInt8(DBServ1_F_value, i.value); }
    // Any byte other than 0 counts as true, so a peer that sends 2 gives 1 here.
    static void get(STPMessage& m, int32_t id, TCS_BOOL_ITEM* i) { i->value = m.getInt8(id) != 0; }
    static void log(STPLog& l, const TCS_BOOL_ITEM& i) { l.appendHex(i.value, false); }
};
// The message carries signed words, so the casts only relabel the bits: 0xFFFFFFFF travels as -1
// and comes back as 0xFFFFFFFF.
struct Uint32Value {
    static void put(STPMessage& m, const TCS_UINT32_ITEM& i) {
        m.putInt32(DBServ1_F_value, static_cast<int32_t>(i.value));
    }
    static void get(STPMessage& m, int32_t id, TCS_UINT32_ITEM* i) { i->value = static_cast<uint32_t>(m.getInt32(id)); }
    static void log(STPLog& l, const TCS_UINT32_ITEM& i) { l.appendHex(i.value, false); }
};
struct StringValue {
    static void put(STPMessage& m, const TCS_STRING_ITEM& i) { m.putString(DBServ1_F_value, i.value); }
    static void get(STPMessage& m, int32_t id, TCS_STRING_ITEM* i) { i->value = m.getString(id); }
    static void log(STPLog& l, const TCS_STRING_ITEM& i) { log_quoted(l, i.value); }
};
// A TCS_ID is a record of its own, written straight into the message's bytes, so it needs an open
// and a close around it, unlike the scalar kinds.
struct TcsIdValue {
    static void put(STPMessage& m, const TCS_TCS_ID_ITEM& i) {
        int32_t mark = 0;
        m.beginRecord(DBServ1_F_value, &mark);
        TCS_ID_write(i.value, m.bytes);
        m.closeField(mark);
    }
    static void get(STPMessage& m, int32_t id, TCS_TCS_ID_ITEM* i) {
        uint64_t saved = 0;
        m.enterField(id, &saved);
        TCS_ID_read(&i->value, m.bytes);
        m.leaveField(saved);
    }
    static void log(STPLog& l, const TCS_TCS_ID_ITEM& i) { TCS_ID_log(i.value, l); }
};
struct Uint64Value {
    static void put(STPMessage& m, const TCS_UINT64_ITEM& i) {
        m.putInt64(DBServ1_F_value, static_cast<int64_t>(i.value));
    }
    static void get(STPMessage& m, int32_t id, TCS_UINT64_ITEM* i) { i->value = static_cast<uint64_t>(m.getInt64(id)); }
    static void log(STPLog& l, const TCS_UINT64_ITEM& i) { l.appendHex64(i.value, false); }
};

// Calls f(value codec, count field id, count label, list label, count,
// items) for each item list of an entity, in wire order.
template <class Entity, class F>
void for_each_wire_list(Entity& e, F&& f) {
    // Entity is deduced as const for log and write but not for read, so the reader's lambda can
    // take the count and the pointer by reference and set them. The codec object is empty and
    // passed for its type, which the lambdas reach through decltype(value). The order of these
    // calls is the wire order; both ends must agree on it.
    f(BoolValue{}, DBServ1_F_num_bool_items, "num_bool_items", "bool_items", e.num_bool_items, e.bool_items);
    f(Uint32Value{}, DBServ1_F_num_uint32_items, "num_uint32_items", "uint32_items", e.num_uint32_items,
      e.uint32_items);
    f(StringValue{}, DBServ1_F_num_string_items, "num_string_items", "string_items", e.num_string_items,
      e.string_items);
    f(TcsIdValue{}, DBServ1_F_num_tcs_id_items, "num_tcs_id_items", "tcs_id_items", e.num_tcs_id_items,
      e.tcs_id_items);
    f(Uint64Value{}, DBServ1_F_num_uint64_items, "num_uint64_items", "uint64_items", e.num_uint64_items,
      e.uint64_items);
}

void write_id(STPMessage& m, int32_t field, const TCS_ID& id) {
    int32_t mark = 0;
    m.beginRecord(field, &mark);
    TCS_ID_write(id, m.bytes);
    m.closeField(mark);
}

void read_id(STPMessage& m, int32_t id, TCS_ID* out) {
    uint64_t saved = 0;
    m.enterField(id, &saved);
    TCS_ID_read(out, m.bytes);
    m.leaveField(saved);
}

}  // namespace

void tcs_entity_log(const TCS_ENTITY& e, STPLog& log) {
    log.append("{tcs_id:");
    TCS_ID_log(e.tcs_id, log);
    log.append(" parent_tcs_id:");
    TCS_ID_log(e.parent_tcs_id, log);
    log.append(" update:");
    log.appendHex(e.update, false);
    log.append(" death:");
    log.appendHex(e.death, false);
    for_each_wire_list(e, [&](auto value, int32_t, const char* num_label, const char* list_label, uint32_t num,
                              const auto* items) {
        log.printf(" %s:", num_label);
        log.appendHex(num, false);
        log.printf(" %s:", list_label);
        // The count above is logged even for a null list, which the writer would send as 0. Once
        // the log is full the loop stops, so a long list costs no further time.
        for (uint32_t i = 0; items && i < num && !log.isFull(); ++i) {
            log.append("{name:");
            log_quoted(log, items[i].name);
            log.append(" value:");
            decltype(value)::log(log, items[i]);
            log.append("}, ");
        }
    });
    log.append("}");
}

void tcs_entity_write(const TCS_ENTITY& e, STPMessage& m) {
    write_id(m, DBServ1_F_tcs_id, e.tcs_id);
    write_id(m, DBServ1_F_parent_tcs_id, e.parent_tcs_id);
    m.putInt8(DBServ1_F_update, e.update);
    m.putInt8(DBServ1_F_death, e.death);
    for_each_wire_list(e, [&](auto value, int32_t field, const char*, const char*, uint32_t num, const auto* items) {
        // A null list goes out as empty whatever its count says: num 3 without items writes 0, 0
        // and no record, while num 2 with items writes 2, 2 and two records.
        uint32_t n = items ? num : 0;
        m.putInt32(field, static_cast<int32_t>(n));
        m.putInt32(STP_FIELD_ID_LIST_COUNT, static_cast<int32_t>(n));
        for (uint32_t i = 0; i < n; ++i) {
            // Each record keeps its own mark, because a TCS_ID value opens a further record before
            // this one is closed.
            int32_t mark = 0;
            m.beginRecord(STP_FIELD_ID_LIST_ELEMENT, &mark);
            m.putString(DBServ1_F_name, items[i].name);
            decltype(value)::put(m, items[i]);
            m.closeField(mark);
        }
    });
}

// Overwrites the item pointers without releasing what they held, which is why the entity must come
// in without items.
void tcs_entity_read(TCS_ENTITY* e, STPMessage& m, const int32_t* peer) {
    read_id(m, protocol_peer_field_id(peer, DBServ1_F_tcs_id), &e->tcs_id);
    read_id(m, protocol_peer_field_id(peer, DBServ1_F_parent_tcs_id), &e->parent_tcs_id);
    e->update = m.getInt8(protocol_peer_field_id(peer, DBServ1_F_update)) != 0;
    e->death = m.getInt8(protocol_peer_field_id(peer, DBServ1_F_death)) != 0;
    // The item lists share these two ids, so they are looked up once and not per item.
    const int32_t name_id = protocol_peer_field_id(peer, DBServ1_F_name);
    const int32_t value_id = protocol_peer_field_id(peer, DBServ1_F_value);
    for_each_wire_list(*e, [&](auto value, int32_t field, const char*, const char*, uint32_t& num, auto*& items) {
        using Item = std::remove_reference_t<decltype(*items)>;
        // The count field is read in its turn so that the field search stays
        // in sequence; the list holds what the tag-22 word announced, bounded
        // by the message, and its count says exactly that.
        m.getInt32(protocol_peer_field_id(peer, field));
        int32_t n = m.getListCount();
        num = static_cast<uint32_t>(n);
        // Items come from gen_calloc_hook, whereas tcs_entity_array_read gets entities from new[],
        // so the two must be released differently. An empty list gets a null pointer, which log
        // and write accept.
        items = n > 0 ? static_cast<Item*>(gen_calloc_hook(static_cast<size_t>(n), sizeof(Item))) : nullptr;
        for (int32_t i = 0; i < n; ++i) {
            uint64_t saved = 0;
            m.enterField(STP_FIELD_ID_LIST_ELEMENT, &saved);
            items[i].name = m.getString(name_id);
            decltype(value)::get(m, value_id, &items[i]);
            m.leaveField(saved);
        }
    });
}

void tcs_entity_array_log(const TCS_ENTITY_ARRAY& a, STPLog& log) {
    log.append("{count:");
    log.appendHex(a.count, false);
    log.append(" entities:");
    for (uint32_t i = 0; a.entities && i < a.count && !log.isFull(); ++i) {
        tcs_entity_log(a.entities[i], log);
        log.append(", ");
    }
    log.append("}");
}

void tcs_entity_array_write(const TCS_ENTITY_ARRAY& a, STPMessage& m) {
    uint32_t n = a.entities ? a.count : 0;
    m.putInt32(DBServ1_F_count, static_cast<int32_t>(n));
    m.putInt32(STP_FIELD_ID_LIST_COUNT, static_cast<int32_t>(n));
    for (uint32_t i = 0; i < n; ++i) {
        int32_t mark = 0;
        m.beginRecord(STP_FIELD_ID_LIST_ELEMENT, &mark);
        tcs_entity_write(a.entities[i], m);
        m.closeField(mark);
    }
}

void tcs_entity_array_read(TCS_ENTITY_ARRAY* a, STPMessage& m, const int32_t* peer) {
    // Clearing first means that a message without entities leaves an empty array and not the
    // former content.
    a->clear();
    // The value is ignored, as for item lists: if this field said 5 and the list count came to 3,
    // three entities would be made and count would be 3.
    m.getInt32(protocol_peer_field_id(peer, DBServ1_F_count));
    int32_t n = m.getListCount();
    if (n <= 0) return;
    a->entities = new TCS_ENTITY[static_cast<size_t>(n)];
    a->count = static_cast<uint32_t>(n);
    for (int32_t i = 0; i < n; ++i) {
        uint64_t saved = 0;
        m.enterField(STP_FIELD_ID_LIST_ELEMENT, &saved);
        tcs_entity_read(&a->entities[i], m, peer);
        m.leaveField(saved);
    }
}
