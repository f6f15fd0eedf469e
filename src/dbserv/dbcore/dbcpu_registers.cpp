// Register access of a core: names and numbers to descriptors, the
// register cache, 32-bit word numbers of wide registers with the atomic
// register-write bracket, and register groups.
#include <cstring>

#include "dbserv/dbcore/dbarch.h"
#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/dbcore/dbserv.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"

namespace {

bool caching_on() { return !g_dbserv || g_dbserv->register_caching; }

// The hex text of a value for the log; released by the caller.
GenOwned hex_of(const regbuf* value) {
    char* text = regbuf_to_hex(value);
    return GenOwned(text ? text : gen_strdup(""));
}

// Frees a regbuf it sized on every path.
struct scoped_regbuf {
    regbuf rb;
    ~scoped_regbuf() { regbuf_free(&rb); }
};

}  // namespace

void dbcpu::hash_registers() {
    dbhash_insert_list(&register_table, register_list);
    dbhash_insert_list(&alias_table, alias_list);
}

dbreg* dbcpu::lookup_register(const char* reg_name) {
    if (!reg_name) return nullptr;
    if (dbreg* reg = find_register(reg_name)) return reg;
    return find_dynamic_register(reg_name);
}

dberr dbcpu::register_buffer_init(regbuf* value, const char* reg_name) {
    dbreg* reg = lookup_register(reg_name);
    if (!reg || reg->size == 0) return dberr_reg_unavailable;
    return regbuf_alloc(value, reg->size) ? dberr_none : dberr_failure;
}

dberr dbcpu::register_read(const char* reg_name, regbuf* value) {
    dbreg* reg = lookup_register(reg_name);
    if (!reg) return dberr_reg_unavailable;
    if (!value) return dberr_bad_arg;
    // Words written to it are the register's value from the moment they
    // were answered.
    if (holds_back(reg)) static_cast<void>(write_held_back_register());
    dberr answer;
    bool from_cache = false;
    regbuf* cached = caching_on() ? dbreg_cache_lookup(&register_cache, reg->name) : nullptr;
    if (cached) {
        from_cache = true;
        // An unsized value takes a copy of the register's size.
        int ok = value->length == 0 && value->data == nullptr ? regbuf_dup(value, cached) : regbuf_copy(value, cached);
        answer = ok ? dberr_none : dberr_failure;
    } else {
        if (reg->flags & DBREG_NOT_READABLE) return dberr_reg_writeonly;
        answer = target_register_read(reg, value);
        if (answer == dberr_none && !(reg->flags & DBREG_NEVER_CACHED)) {
            dbreg_cache_store(&register_cache, reg->name, value);
        }
    }
    if (g_dbserv && (g_dbserv->log_categories & DBLOG_CPU)) {
        if (answer != dberr_none) {
            DbLog(g_dbserv, DBLOG_CPU, "core %d: register_read returned %s\n", core_number, dberr_name(answer));
        } else {
            DbLog(g_dbserv, DBLOG_CPU, "core %d: register_read %s = 0x%s%s\n", core_number, reg_name,
                  hex_of(value).get(), from_cache ? " (cached)" : "");
        }
    }
    return answer;
}

dberr dbcpu::register_read_infint(const char* reg_name, infint* value) {
    scoped_regbuf temp;
    dberr answer = register_buffer_init(&temp.rb, reg_name);
    if (answer != dberr_none) return answer;
    answer = register_read(reg_name, &temp.rb);
    if (answer != dberr_none) return answer;
    if (!value) return dberr_none;
    return value->fromRegbuf(temp.rb) ? dberr_none : dberr_failure;
}

dberr dbcpu::register_read_u32(const char* reg_name, uint32_t* value) {
    infint read;
    dberr answer = register_read_infint(reg_name, &read);
    if (answer == dberr_none && value) *value = static_cast<uint32_t>(read.getLow());
    return answer;
}

dberr dbcpu::register_write(const char* reg_name, const regbuf* value) {
    dbreg* reg = lookup_register(reg_name);
    if (!reg) return dberr_reg_unavailable;
    if (reg->flags & DBREG_READ_ONLY) return dberr_reg_readonly;
    // The held-back words were written first.
    if (holds_back(reg)) static_cast<void>(write_held_back_register());
    scoped_regbuf zero;
    if (!value) {
        if (!regbuf_alloc(&zero.rb, reg->size)) return dberr_no_memory;
        value = &zero.rb;
    }
    dberr answer = target_register_write(reg, value);
    if (answer == dberr_none && !(reg->flags & DBREG_NEVER_CACHED)) {
        dbreg_cache_store(&register_cache, reg->name, value);
    }
    if (g_dbserv && (g_dbserv->log_categories & DBLOG_CPU)) {
        if (answer != dberr_none) {
            DbLog(g_dbserv, DBLOG_CPU, "core %d: register_write %s failed with %s\n", core_number, reg_name,
                  dberr_name(answer));
        } else {
            DbLog(g_dbserv, DBLOG_CPU, "core %d: register_write %s = 0x%s\n", core_number, reg_name,
                  hex_of(value).get());
        }
    }
    return answer;
}

dberr dbcpu::register_write_infint(const char* reg_name, const infint& value) {
    dbreg* reg = lookup_register(reg_name);
    if (!reg || reg->size == 0) return dberr_reg_unavailable;
    scoped_regbuf bytes;
    if (!value.toRegbuf(bytes.rb, static_cast<int32_t>(reg->size * 8))) return dberr_no_memory;
    return register_write(reg_name, &bytes.rb);
}

dbreg* dbcpu::register_by_number(uint32_t number, int32_t* offset) {
    number &= 0xffffu;
    if (offset) *offset = 0;
    for (dbreg* reg = register_list; reg; reg = reg->next_reg()) {
        const uint32_t words = (reg->size + 3) / 4;
        const bool has_alternate = reg->alternate_number >= 0;
        const bool hit = reg->number == number ||
                         (!has_alternate && number >= reg->number && number < reg->number + words) ||
                         (has_alternate && static_cast<uint32_t>(reg->alternate_number) == number);
        if (!hit) continue;
        if (offset && reg->size > 4) {
            if (!has_alternate) {
                const int32_t word = static_cast<int32_t>(number - reg->number);
                *offset = byte_order == DB_LITTLE_ENDIAN ? 4 * word : static_cast<int32_t>(reg->size) - 4 - 4 * word;
            } else if (static_cast<uint32_t>(reg->alternate_number) == number) {
                *offset = 4;
            }
        }
        return reg;
    }
    return nullptr;
}

dberr dbcpu::register_read_by_number(uint32_t number, infint* value) {
    int32_t offset = 0;
    dbreg* reg = register_by_number(number, &offset);
    if (!reg) return dberr_reg_unavailable;
    infint whole;
    dberr answer = register_read_infint(reg->name, &whole);
    if (offset > 0) {
        whole >>= static_cast<uint64_t>(8 * offset);
    } else if (offset < 0) {
        whole <<= static_cast<uint64_t>(-8 * offset);
    }
    if (value) *value = whole;
    return answer;
}

dberr dbcpu::register_write_by_number(uint32_t number, const infint& value) {
    int32_t offset = 0;
    dbreg* reg = register_by_number(number, &offset);
    if (!reg) return dberr_reg_unavailable;
    if (reg->size <= 4) return register_write_infint(reg->name, value);
    if (!(reg->flags & DBREG_MERGE_ON_WRITE) && pc_32bit && offset == 0) {
        const infint widened(static_cast<int64_t>(static_cast<int32_t>(value.getLow())));
        return register_write_infint(reg->name, widened);
    }
    infint work(static_cast<uint64_t>(0));
    work.setWidth(reg->size * 8);
    if (atomic_write_state == 2 && !gen_strequal_cs(held_back_register, reg->name)) {
        // The held-back write goes out as it can; this write goes on either way.
        static_cast<void>(write_held_back_register());
    }
    if (atomic_write_state == 2) {
        work = held_back_value;
    } else {
        if (!architecture || architecture->read_before_partial_write(number)) {
            dberr answer = register_read_infint(reg->name, &work);
            if (answer != dberr_none) return answer;
        }
        if (atomic_write_state == 1) {
            gen_strreplace(&held_back_register, reg->name);
            atomic_write_state = 2;
        }
    }
    const uint64_t word = value.getLow() & 0xffffffffu;
    if (offset >= 0) {
        work.setBits(word, static_cast<uint32_t>(8 * offset), 32);
    } else {
        // The word reaches below the register's first byte.
        work.setBits(word >> (-8 * offset), 0, static_cast<uint32_t>(32 + 8 * offset));
    }
    if (atomic_write_state == 0) return register_write_infint(reg->name, work);
    held_back_value = work;
    return dberr_none;
}

bool dbcpu::holds_back(const dbreg* reg) const {
    return atomic_write_state == 2 && reg && gen_strequal_cs(held_back_register, reg->name);
}

dberr dbcpu::write_held_back_register() {
    if (atomic_write_state != 2) return dberr_none;
    // Open without a value first: the write below must not find it waiting.
    atomic_write_state = 1;
    GenOwned name(held_back_register);
    held_back_register = nullptr;
    const infint value = held_back_value;
    const uint64_t low = value.getLow();
    // The hooks only tell the back end; the write's own answer decides.
    static_cast<void>(before_register_write_name(name.get(), low));
    const dberr answer = register_write_infint(name.get(), value);
    static_cast<void>(after_register_write_name(name.get(), low));
    if (answer != dberr_none && g_dbserv) {
        DbLog(g_dbserv, DBLOG_CPU, "core %d: held-back write of %s failed with %s\n", core_number, name.get(),
              dberr_name(answer));
    }
    return answer;
}

void dbcpu::open_atomic_write() {
    static_cast<void>(write_held_back_register());
    atomic_write_state = 1;
}

dberr dbcpu::close_atomic_write() {
    const dberr answer = write_held_back_register();
    atomic_write_state = 0;
    return answer;
}

void BeginAtomicRegisterWrite(dbserv* server, dbcpu* core) {
    if (server && server->atomic_register_writes && core) core->open_atomic_write();
}

dberr EndAtomicRegisterWrite(dbserv* server, dbcpu* core) {
    if (!server || !core) return dberr_none;
    return core->close_atomic_write();
}

void CloseAtomicRegisterWrites(dbserv* server) {
    if (!server) return;
    for (dbcpu* core = server->core_list; core; core = core->next) {
        if (core->atomic_write_open()) static_cast<void>(core->close_atomic_write());
    }
}

dberr dbcpu::register_group_create(uint32_t count, const char* const* names, uint32_t* index) {
    for (uint32_t i = 0; i < count; ++i) {
        if (!find_register(names[i])) return dberr_reg_unavailable;
    }
    uint32_t place = 0;
    while (place < register_group_count && register_groups[place]) ++place;
    if (place == register_group_count) {
        auto** grown = static_cast<dbreg_group**>(
            gen_realloc_hook(register_groups, sizeof(dbreg_group*) * (register_group_count + 1)));
        if (!grown) return dberr_no_memory;
        register_groups = grown;
        register_groups[register_group_count++] = nullptr;
    }
    GenOwnedPtr<dbreg_group> group(static_cast<dbreg_group*>(gen_calloc_hook(1, sizeof(dbreg_group))));
    if (!group) return dberr_no_memory;
    group->names = static_cast<char**>(gen_calloc_hook(count ? count : 1, sizeof(char*)));
    if (!group->names) return dberr_no_memory;
    group->count = count;
    for (uint32_t i = 0; i < count; ++i) group->names[i] = gen_strdup(names[i]);
    register_groups[place] = group.release();
    if (index) *index = place;
    return dberr_none;
}

dbreg_group* dbcpu::register_group_at(uint32_t index) const {
    return index < register_group_count ? register_groups[index] : nullptr;
}

dberr dbcpu::register_group_delete(uint32_t index) {
    dbreg_group* group = register_group_at(index);
    if (!group) return dberr_bad_reg_group;
    for (uint32_t i = 0; i < group->count; ++i) gen_free_hook(group->names[i]);
    gen_free_hook(group->names);
    gen_free_hook(group);
    register_groups[index] = nullptr;
    return dberr_none;
}

void dbcpu::free_register_groups() {
    for (uint32_t i = 0; i < register_group_count; ++i) {
        if (register_groups[i]) static_cast<void>(register_group_delete(i));
    }
    gen_free_and_clear(&register_groups);
    register_group_count = 0;
}

dberr dbcpu::register_group_read(uint32_t index, regbuf** values, uint32_t* count) {
    dbreg_group* group = register_group_at(index);
    if (!group) return dberr_bad_reg_group;
    if (count) *count = group->count;
    if (!values) return dberr_bad_arg;
    auto* out = static_cast<regbuf*>(gen_calloc_hook(group->count ? group->count : 1, sizeof(regbuf)));
    if (!out) return dberr_no_memory;
    *values = out;
    for (uint32_t i = 0; i < group->count; ++i) {
        dberr answer = register_buffer_init(&out[i], group->names[i]);
        if (answer == dberr_none) answer = register_read(group->names[i], &out[i]);
        if (answer != dberr_none) return answer;
    }
    return dberr_none;
}

dberr dbcpu::register_group_write(uint32_t index, const regbuf* values) {
    dbreg_group* group = register_group_at(index);
    if (!group) return dberr_bad_reg_group;
    for (uint32_t i = 0; i < group->count; ++i) {
        dberr answer = register_write(group->names[i], values ? &values[i] : nullptr);
        if (answer != dberr_none) return answer;
    }
    return dberr_none;
}
