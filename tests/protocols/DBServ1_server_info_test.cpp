/*
 * Checks the server information records through their whole life: initialised, written, logged and
 * read back. A table of member names and widths is turned into the bytes the record should have on
 * the wire, and the tests compare these with what the writer produced. Ids are looked up by name,
 * so the table pins names, widths and order, not numbers. Log text is checked apart from the wire
 * bytes, because it shows signed bytes widened.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dbserv1_wire_util.h"
#include "protocols/DBServ1_records.h"

namespace {

// The server information record member by member, in wire order: the
// front end reads the record by these names and this order.
struct InfoMember {
    const char* name;
    int width;  // 4: 32-bit, 1: one byte, other: a fixed byte array of that size
};
// The order of the rows is part of the check, since the expected bytes are joined in this order. A
// member added to the writer needs its row at the same place.
const InfoMember kMembers[] = {
    {"target_id", 4}, {"version", 4}, {"multi_proc", 1}, {"does_io", 1}, {"does_hwbp", 1},
    {"does_special_mem", 1}, {"does_rom_debug", 1}, {"does_disassem", 1}, {"bigendian_target", 1},
    {"does_preload", 1}, {"does_source_step", 1}, {"does_profile", 1}, {"poll_me", 1}, {"prompt", 15},
    {"name", 15}, {"does_address", 1}, {"does_slow_read_regs", 1}, {"does_system_debug", 1},
    {"does_step_off_bp_on_go", 1}, {"does_proc_info", 1}, {"different_execs", 1},
    {"does_step_off_bp_on_step", 1}, {"does_count_bp", 1}, {"does_signals", 1}, {"does_actor_task_bp", 1},
    {"does_temp_bp", 1}, {"does_actor_debug_mode", 1}, {"does_ch_pid_mangle", 1}, {"does_direct_profile", 1},
    {"does_set_bp_while_running", 1}, {"does_read_mem_while_running", 1}, {"does_console_io", 1},
    {"process_is_already_running", 1}, {"does_interruptable_download", 1}, {"os_type", 1},
    {"os_minor_type", 1}, {"does_tracepoint", 1}, {"does_session_mode", 1},
    {"does_read_mem_without_process", 1}, {"does_read_reg_without_process", 1}, {"does_process_list", 1},
    {"does_thread_regs", 1}, {"does_unattached_halt_and_resume", 1},
    {"does_read_write_block_access_sizes", 1}, {"does_64bit_access_size", 1}, {"does_multiple_cpus", 1},
    {"does_format_register", 1}, {"advanced_hbp_info", 1}, {"advanced_hbp_sizemask", 1},
    {"does_task_group", 1}, {"does_login", 1}, {"does_hw_reset", 1}, {"does_step_off_hbp_on_go", 1},
    {"uses_64bit_addresses", 1}, {"supports_trace", 1}, {"does_rom_to_ram_copy_notification", 1},
    {"accessing_invalid_memory_is_unsafe", 1}, {"can_set_swbp_in_rom", 1}, {"trace_arch", 1},
    {"does_address_annotation", 1}, {"cycle_accurate_profile", 1}, {"does_cache_visualization", 1},
    {"using_new_coldfire_fpu_layout", 1}, {"trace_auto_enable", 1}, {"does_msize_dont_care", 1},
    {"does_dynamic_download", 1}, {"ap_flags", 1}, {"RFU", 6},
};
// Stops the build when a row is dropped or added without changing the count.
static_assert(sizeof(kMembers) / sizeof(kMembers[0]) == 68);

// The wire form of a record whose members are all zero but for the prompt.
Bytes expected_fields(const char* prompt) {
    Bytes out;
    for (const InfoMember& m : kMembers) {
        int32_t id = field_id(m.name);
        // A name missing from the dictionary is reported here by name, which is easier to trace
        // than a mismatch in the joined bytes.
        EXPECT_GE(id, 0) << m.name;
        if (m.width == 4) {
            out = concat(out, i32_field(id, 0));
        } else if (m.width == 1) {
            out = concat(out, i8_field(id, 0));
        } else {
            Bytes content(static_cast<size_t>(m.width), 0);
            // Only the characters are copied, and the rest of the array stays zero. The prompt
            // must therefore fit in the 15 bytes of its row.
            if (std::strcmp(m.name, "prompt") == 0) std::memcpy(content.data(), prompt, std::strlen(prompt));
            // An array is a tag word, a word with its unpadded length, then the bytes, padded to a
            // multiple of four. For the prompt that is 8 + 15 = 23 bytes, padded to 24, with 15
            // still given as the length.
            out = concat(out, pad4(concat(words({tag(id, STP_FIELD_ARRAY), static_cast<uint32_t>(m.width)}),
                                          content)));
        }
    }
    return out;
}

TEST(ServerInfoTest, FreshRecordWritesItsMembersAllZero) {
    SERVER_INFO info;
    // The fill pattern makes a member that server_info_init() forgets show up as 0x5A.
    std::memset(&info, 0x5A, sizeof info);
    server_info_init(&info);
    auto m = new_binary();
    server_info_write(info, *m);
    EXPECT_EQ(fields_of(*m), expected_fields(""));

    std::string text = log_of(info, server_info_log);
    EXPECT_EQ(text.rfind("{target_id:0x0 version:0x0 multi_proc:0x0 does_io:0x0 ", 0), 0u) << text;
    // Each array element is logged with a trailing comma and space, hence the two spaces before
    // the next member.
    EXPECT_NE(text.find(" poll_me:0x0 prompt:0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, "
                        "0x0, 0x0,  name:0x0, "),
              std::string::npos)
        << text;
    const std::string tail = " ap_flags:0x0 RFU:0x0, 0x0, 0x0, 0x0, 0x0, 0x0, }";
    // Asserted first, because the subtraction below is unsigned and would wrap on a shorter text.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

    TCS_SERVER_INFO tcs;
    tcs_server_info_init(&tcs);
    auto t = new_binary();
    tcs_server_info_write(tcs, *t);
    EXPECT_EQ(fields_of(*t), i32_field(DBServ1_F_board_pid, 0));
    EXPECT_EQ(log_of(tcs, tcs_server_info_log), "{board_pid:0x0}");
}

TEST(ServerInfoTest, PromptTravelsAsFifteenBytesAndOneBytesLogSigned) {
    SERVER_INFO info;
    server_info_init(&info);
    std::strcpy(info.prompt, "dbs> ");
    // The prompt now holds six characters and its terminator, so nine of the 15 bytes on the wire
    // are zero.
    std::strcat(info.prompt, "x");
    auto m = new_binary();
    server_info_write(info, *m);
    EXPECT_EQ(fields_of(*m), expected_fields("dbs> x"));

    // As a signed byte 255 is -1, which the log widens to 0xffffffff, while 14 stays 0xe. Both
    // members are set after the write above, so they affect the log but not the message in m.
    info.bigendian_target = static_cast<int8_t>(255);
    info.does_task_group = 14;
    std::string text = log_of(info, server_info_log);
    EXPECT_NE(text.find(" bigendian_target:0xffffffff "), std::string::npos) << text;
    EXPECT_NE(text.find(" does_task_group:0xe "), std::string::npos) << text;
    EXPECT_NE(text.find(" prompt:0x64, 0x62, 0x73, 0x3e, 0x20, 0x78, 0x0, "), std::string::npos) << text;

    // The reader stores bytes as they come and fills short arrays with zeros.
    auto back_msg = receive(*m);
    SERVER_INFO back;
    // With every byte preset, the zeros checked below can only come from the reader.
    std::memset(&back, 0x5A, sizeof back);
    server_info_read(&back, *back_msg, nullptr);
    // Zero and not -1, because the message was written before the member was changed.
    EXPECT_EQ(back.bigendian_target, 0);
    EXPECT_STREQ(back.prompt, "dbs> x");
    // All 15 bytes are compared, as a string comparison would stop at the first zero.
    EXPECT_EQ(std::memcmp(back.name, std::string(15, '\0').data(), 15), 0);
}

}  // namespace
