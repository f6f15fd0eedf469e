#include "simbridge_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "cadi_test_support.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "dbserv/simbridge/dbserv_simbridge.h"
#include "dbserv/simbridge/simbridge_settings.h"
#include "shared/gen_string.h"
#include "tcserv/hooks/tcs_hostlink_hooks.h"

namespace simbridge_test {

Target::~Target() { stop(); }

bool Target::start(const std::string& cores, const std::vector<std::string>& extra, std::string* error) {
    std::vector<std::string> args{"--cores", cores};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!stand_in_.start(args, error)) return false;
    server_ = static_cast<dbserv_simbridge*>(create_simbridge_server());
    g_dbserv = server_;
    if (server_->declare_options(0, nullptr, nullptr) != dberr_none) {
        *error = "declare_options failed";
        return false;
    }
    std::string where = "127.0.0.1:" + std::to_string(stand_in_.port());
    server_->connection_string = gen_strdup(where.c_str());
    return true;
}

dberr Target::connect() {
    dberr result = server_->connect_target();
    if (result != dberr_none) return result;
    return server_->init_cores();
}

void Target::stop() {
    // The null check lets stop() run twice, or after a start() that never created a server; the
    // resets below it run regardless.
    if (server_) {
        static_cast<void>(server_->disconnect());  // the target stops either way
        delete server_;
        server_ = nullptr;
        g_dbserv = nullptr;
    }
    // The connection may have put the daemon's breakpoint calls in place
    // of the core-memory ones, and the server's groups their hooks: the
    // next server starts without either.
    SetSwbpHooks(SwbpPlaceDefault, SwbpRemoveDefault, SwbpDiscardDefault);
    dbhook_ActOnGroup = nullptr;
    dbhook_ManipulateGroup = nullptr;
    simbridge_settings_reset();
    stand_in_.stop();
}

dbcpu_simbridge* Target::core(uint32_t pid) const {
    // Core ids count from 1 in list order, so 0 or an id past the end of the list yields null.
    uint32_t at = 1;
    for (dbcpu* c = server_ ? server_->core_list : nullptr; c; c = c->next, ++at) {
        if (at == pid) return dynamic_cast<dbcpu_simbridge*>(c);
    }
    return nullptr;
}

bool Target::load(dbcpu_simbridge* core, const ElfImage& image) {
    for (const ElfSegment& seg : image.segments) {
        std::vector<uint8_t> bytes = seg.bytes;
        // Memory beyond the bytes stored in the segment is written as zeros, as ELF expects for
        // .bss.
        bytes.resize(seg.memory_size, 0);
        // Writes go out in blocks of at most 0x1000 bytes: a 0x1800-byte segment takes one of
        // 0x1000, then one of 0x800.
        for (size_t at = 0; at < bytes.size(); at += 0x1000) {
            size_t n = std::min<size_t>(0x1000, bytes.size() - at);
            if (core->target_memory_write(' ', static_cast<uint32_t>(seg.address + at), static_cast<uint32_t>(n), 1,
                                          bytes.data() + at) != dberr_none) {
                return false;
            }
        }
    }
    return true;
}

bool Target::wait_halted(dbcpu_simbridge* core, int32_t timeout_ms) {
    // The timeout counts polls with a 1 ms sleep after each, so the real wait can run longer, and
    // a timeout of 0 returns false without polling.
    for (int32_t waited = 0; waited < timeout_ms; ++waited) {
        if (core->is_halted() & 0xff) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

namespace {

const ElfImage& program(const char* name) {
    // References returned from here stay valid as more programs are added, because std::map never
    // moves its elements.
    static std::map<std::string, ElfImage> images;
    auto found = images.find(name);
    if (found != images.end()) return found->second;
    ElfImage& image = images[name];
    std::string error;
    elf_load_file(modeld_test::target_program_dir() + "/" + name, &image, &error);
    return image;
}

}  // namespace

uint64_t read_reg(dbcpu_simbridge* core, const char* name) {
    infint value;
    // EXPECT_EQ records a failure under the register's name but lets the test carry on.
    EXPECT_EQ(core->register_read_infint(name, &value), dberr_none) << name;
    return value.getLow();
}

void write_reg(dbcpu_simbridge* core, const char* name, uint64_t value) {
    EXPECT_EQ(core->register_write_infint(name, infint(value)), dberr_none) << name;
}

bool has_message(const std::string& text) {
    std::vector<std::string> all = cadi_test::messages();
    // The whole message must equal the text; a substring does not match.
    return std::find(all.begin(), all.end(), text) != all.end();
}

const ElfImage& arm_program() { return program("arm_program.elf"); }
const ElfImage& aarch64_program() { return program("aarch64_program.elf"); }
const ElfImage& arm_syscall_program() { return program("arm_syscall_program.elf"); }
const ElfImage& aarch64_syscall_program() { return program("aarch64_syscall_program.elf"); }
const ElfImage& arm_profile_program() { return program("arm_profile_program.elf"); }
const ElfImage& qipc_agent_program() { return program("qipc_agent.elf"); }

}  // namespace simbridge_test
