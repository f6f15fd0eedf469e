// The back end's server and cores against a real modeld-sim: connection
// and core list, registers by name on 32- and 64-bit cores, memory blocks
// and spaces, the options and script commands, and the server's
// properties.
#include "simbridge_server_fixture.h"

namespace {

using namespace simbridge_server_test;

// Three daemon cores give two cores here, since the R5F has no entry in the type table. Two
// numberings must be kept apart: core(1) and core(2) count the cores that were made, while
// cadi_core_index keeps the daemon's zero-based position, so the A53 is core 2 but daemon index 2
// only because the skipped R5F still took index 1.
TEST_F(SimbridgeServerTest, ConnectMakesACoreForEveryKnownDaemonCore) {
    // Set before start(), because the connection and its messages happen in there.
    cadi_options.verbose = true;
    start("ARM_Cortex-R5,ARM_Cortex-R5F,ARM_Cortex-A53");
    EXPECT_TRUE(has_message("3 cores found:"));
    EXPECT_TRUE(has_message("Unknown core ARM_Cortex-R5F ignored."));
    ASSERT_EQ(target_.server()->core_count, 2u);
    dbcpu_simbridge* r5 = target_.core(1);
    dbcpu_simbridge* a53 = target_.core(2);
    ASSERT_TRUE(dynamic_cast<dbcpu_simbridge_arm*>(r5));
    ASSERT_TRUE(dynamic_cast<dbcpu_simbridge_arm64*>(a53));
    EXPECT_EQ(r5->cadi_core_index, 0u);
    EXPECT_EQ(a53->cadi_core_index, 2u) << "the daemon's position, the unknown core counted";
    EXPECT_STREQ(r5->display_name, "Cortex-R5");
    EXPECT_STREQ(a53->display_name, "Cortex-A53");
    EXPECT_EQ(r5->byte_order, DB_LITTLE_ENDIAN);
    EXPECT_EQ(r5->breakpoint_instruction.size, 4u);
    // A64 instructions are stored little-endian, so bytes[3] is the top byte of the instruction
    // word, and 0xd4 is the top byte that the BRK and HLT encodings share.
    EXPECT_EQ(a53->breakpoint_instruction.bytes[3], 0xd4);
    EXPECT_EQ(target_.server()->name, std::string("simbridge"));
    EXPECT_FALSE(target_.server()->register_caching);
}

// With aarch32 on, the same A53 becomes the 32-bit class with minor type 73, and the R5 is no
// longer in the table. The option must be set before start(), which picks the class while
// connecting. The A53 is the only core made, yet it keeps daemon index 1.
TEST_F(SimbridgeServerTest, Aarch32MakesA64BitDaemonCoreA32BitCore) {
    g_simbridge.aarch32 = true;
    start("ARM_Cortex-R5,ARM_Cortex-A53");
    EXPECT_TRUE(has_message("Unknown core ARM_Cortex-R5 ignored."));
    ASSERT_EQ(target_.server()->core_count, 1u);
    dbcpu_simbridge* core = target_.core(1);
    ASSERT_TRUE(dynamic_cast<dbcpu_simbridge_arm*>(core));
    EXPECT_EQ(core->cadi_core_index, 1u);
    EXPECT_STREQ(core->display_name, "Cortex-A53");
    EXPECT_EQ(GetCpuMinorType(core->process), 73u);
    // The mask keeps the low nine bits of cpsr, so the condition flags above them cannot disturb
    // the check. 0x1d0 is mode 0x10 with bits 6, 7 and 8 set and the Thumb bit, bit 5, clear.
    EXPECT_EQ(simbridge_test::read_reg(core, "cpsr") & 0x1ff, 0x1d0u) << "written at init";
}

TEST_F(SimbridgeServerTest, CpuTablesFollowTheAarch32Option) {
    struct Case {
        int line;
        bool aarch32;
        const char* daemon_name;
        const char* architecture;  // null: not in the table
        uint32_t minor;
    };
    // The lookup ignores case, as arm_cortex-r5 shows, but needs the whole daemon name: Cortex-R5
    // without its prefix finds nothing. The option chooses among the rows, so ARM_Cortex-R5 is
    // known with it off and unknown with it on.
    const Case cases[] = {
        {__LINE__, false, "ARMAEMv8-A_MP", "ARM64", 65}, {__LINE__, false, "arm_cortex-r5", "ARM", 64},
        {__LINE__, false, "ARM_Cortex-A73", "ARM64", 69}, {__LINE__, true, "ARM_Cortex-A53", "ARM", 73},
        {__LINE__, true, "ARM_Cortex-R5", nullptr, 0},    {__LINE__, false, "Cortex-R5", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Changing the flag between rows is enough, as the lookup consults it on each call; this
        // test never connects to a daemon.
        g_simbridge.aarch32 = c.aarch32;
        const simbridge_cpu_type* row = cadi_find_cpu_type(c.daemon_name);
        if (!c.architecture) {
            EXPECT_EQ(row, nullptr);
            continue;
        }
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->architecture, c.architecture);
        EXPECT_EQ(row->minor, c.minor);
    }
}

TEST_F(SimbridgeServerTest, RegistersByNameOnBothKindsOfCore) {
    start();
    dbcpu_simbridge* r5 = target_.core(1);
    dbcpu_simbridge* a53 = target_.core(2);
    simbridge_test::write_reg(r5, "r3", 0x12345678);
    EXPECT_EQ(simbridge_test::read_reg(r5, "r3"), 0x12345678u);
    simbridge_test::write_reg(r5, "pc", 0x8000);
    EXPECT_EQ(simbridge_test::read_reg(r5, "pc"), 0x8000u);
    simbridge_test::write_reg(a53, "r5", 0x1122334455667788u);
    EXPECT_EQ(simbridge_test::read_reg(a53, "r5"), 0x1122334455667788u);
    simbridge_test::write_reg(a53, "pc", 0x40000);
    EXPECT_EQ(simbridge_test::read_reg(a53, "pc"), 0x40000u);
    // The 64-bit core's r5 is the daemon's X5; the daemon's name gets no
    // second descriptor.
    dbreg_simbridge* r5_of_a53 = reg(a53, "r5");
    ASSERT_NE(r5_of_a53, nullptr);
    // Counts the registers numbered from 5000 as the walk meets them. The first must be 5000, the
    // second 5001 and so on, which proves both that the numbers have no gaps and that the list
    // holds these registers in ascending order.
    uint32_t daemon_only = 0;
    std::vector<std::string> names;
    for (dbreg* r = a53->register_list; r; r = r->next_reg()) {
        auto* s = static_cast<dbreg_simbridge*>(r);
        if (r != r5_of_a53) {
            // A daemon register is identified by its group and index together, so a second
            // descriptor with the same pair would be the same register listed twice.
            EXPECT_FALSE(s->group == r5_of_a53->group && s->index == r5_of_a53->index) << r->name;
        }
        if (r->number >= 5000) {
            EXPECT_EQ(r->number, 5000 + daemon_only) << r->name;
            ++daemon_only;
            names.push_back(r->name);
        }
    }
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }));
    // Each core has its own register set: the R5 knows no 64-bit names.
    EXPECT_EQ(r5->find_register("ID_AA64DFR0_EL1"), nullptr);
    EXPECT_NE(a53->find_register("ID_AA64DFR0_EL1"), nullptr);
}

// A core set up again builds its registers anew: every name still finds
// its register, on both kinds of core, through the lists of the new set-up
// only.
TEST_F(SimbridgeServerTest, ACoreSetUpAgainFindsItsRegistersAnew) {
    start();
    for (uint32_t pid : {1u, 2u}) {
        SCOPED_TRACE(pid);
        dbcpu_simbridge* core = target_.core(pid);
        // Written before the two set-ups and read back after them: the rebuilt descriptor must
        // still reach the same daemon register, whose value the set-up leaves alone.
        simbridge_test::write_reg(core, "r3", 0x1234);
        ASSERT_EQ(core->init_core(), dberr_none);
        ASSERT_EQ(core->init_core(), dberr_none);
        for (const char* name : {"pc", "r3", "cpsr"}) {
            SCOPED_TRACE(name);
            dbreg* found = core->find_register(name);
            ASSERT_NE(found, nullptr);
            bool listed = false;
            // Compares addresses, not names: a descriptor left from an earlier set-up would carry
            // the right name but would not be a node of the current list.
            for (dbreg* r = core->register_list; r; r = r->next_reg()) listed = listed || r == found;
            EXPECT_TRUE(listed);
        }
        EXPECT_EQ(simbridge_test::read_reg(core, "r3"), 0x1234u);
        simbridge_test::write_reg(core, "pc", 0x8000);
        EXPECT_EQ(simbridge_test::read_reg(core, "pc"), 0x8000u);
    }
}

TEST_F(SimbridgeServerTest, DebugFeaturePseudoRegistersOfA64BitCore) {
    start("ARM_Cortex-A53");
    dbcpu_simbridge* a53 = target_.core(1);
    dbreg registers[] = {dbreg("debug features", 4096, 4, 0), dbreg("debug features 2", 4097, 4, 0)};
    regbuf value{};
    ASSERT_TRUE(regbuf_alloc(&value, 4));
    ASSERT_EQ(a53->target_register_read(&registers[1], &value), dberr_none);
    // Starts at 1 so that the check against 0 fails if regbuf_get_u64 leaves the variable
    // untouched.
    uint64_t word = 1;
    regbuf_get_u64(&value, &word);
    EXPECT_EQ(word, 0u);
    ASSERT_EQ(a53->target_register_read(&registers[0], &value), dberr_none);
    regbuf_get_u64(&value, &word);
    uint64_t dfr0 = simbridge_test::read_reg(a53, "ID_AA64DFR0_EL1");
    // The low byte packs two fields of ID_AA64DFR0_EL1: bits 12 to 15 go to the low nibble and
    // bits 20 to 23 to the high one. The shift by 4 binds tighter than the or, so it moves only
    // the second field. A dfr0 of 0x10305106 would give 5 and 3, hence 0x35.
    EXPECT_EQ(word & 0xff, ((dfr0 >> 12) & 0xf) | ((dfr0 >> 20) & 0xf) << 4);
    EXPECT_EQ(word >> 20, 0u);
    regbuf_free(&value);
    // The table's names for them stay though the daemon has no such
    // registers.
    EXPECT_EQ(simbridge_test::read_reg(a53, "__qmk_pfr1"), 0u);
    EXPECT_EQ(simbridge_test::read_reg(a53, "__qmk_pfr0"), word);
}

TEST_F(SimbridgeServerTest, MemoryBlocksSpacesAndOffset) {
    start();
    dbcpu_simbridge* r5 = target_.core(1);
    std::vector<uint8_t> block(4096), back(4096);
    // The pattern makes neighbouring bytes differ, so data that is shifted or swapped within a
    // unit shows up. The cast wraps it: index 37 gives 259, stored as 3.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
    // Written as 1024 units of 4 bytes through one core and read as 4096 single bytes through the
    // other, so the comparison also shows that the access width does not change the order of
    // bytes.
    ASSERT_EQ(r5->target_memory_write(' ', kRam, 1024, 4, block.data()), dberr_none);
    ASSERT_EQ(target_.core(2)->target_memory_read('@', kRam, 4096, 1, back.data()), dberr_none);
    EXPECT_EQ(back, block);
    std::fill(back.begin(), back.end(), 0);
    ASSERT_EQ(r5->target_memory_read('?', kRam, 1, 0, back.data()), dberr_none) << "space 0, width 0 sent as 1";
    EXPECT_EQ(back[0], block[0]);
    // The character is an unsupported space, and the message prints it as its code, 36 for the
    // dollar sign.
    EXPECT_EQ(r5->target_memory_read('$', kRam, 4, 1, back.data()), dberr_failure);
    EXPECT_TRUE(has_message("simbridge: MEMORY READ: unsupported memory space 36."));
    EXPECT_EQ(r5->target_memory_write('$', kRam, 4, 1, back.data()), dberr_failure);
    EXPECT_TRUE(has_message("simbridge: MEMORY WRITE: unsupported memory space 36."));
    // The offset is added to the address of each access, so a read at kRam + 0x10 lands on kRam
    // and returns 0, 7, 14, 21. Without the offset it would return the bytes from index 16 on,
    // starting with 112.
    g_simbridge.voffset = -16;
    uint8_t four[4] = {};
    ASSERT_EQ(r5->target_memory_read(' ', kRam + 0x10, 4, 1, four), dberr_none);
    EXPECT_EQ(std::vector<uint8_t>(four, four + 4), std::vector<uint8_t>(block.begin(), block.begin() + 4));
}

// Options and script commands of the back end.
TEST_F(SimbridgeServerTest, OptionsTakeTheirValuesOrAreRefused) {
    start("ARM_Cortex-R5");
    struct Case {
        int line;
        std::vector<const char*> words;
        int answer;
        const char* message;  // null: none
    };
    // The rows run in order on the same settings, so a refused row must leave the value of an
    // accepted one before it alone. The option refuses 0x10 as an offset, although the voffset
    // script command takes hexadecimal.
    const Case cases[] = {
        {__LINE__, {"voffset", "-16"}, 1, nullptr},
        {__LINE__, {"voffset", "0"}, 0, "voffset command line argument requires a non-zero offset\n"},
        {__LINE__, {"voffset", "0x10"}, 0, "voffset command line argument requires a non-zero offset\n"},
        {__LINE__, {"voffset"}, 0, "voffset command line argument requires a non-zero offset\n"},
        {__LINE__, {"zeblo_port", "7000"}, 1, nullptr},
        {__LINE__, {"zeblo_port", "x"}, 0, "zeblo_port command line argument requires a port number\n"},
        {__LINE__, {"usagescope_port", "0"}, 0, "usagescope_port command line argument requires a port number\n"},
        {__LINE__, {"usagescope_port", "7001"}, 1, nullptr},
        {__LINE__, {"no_hwbps"}, 1, nullptr},
        {__LINE__, {"All_Core_Breakpoints"}, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Drops the message of the previous row, which would otherwise be taken for this row's.
        SetServerMessages(nullptr);
        std::vector<char*> words;
        for (const char* w : c.words) words.push_back(const_cast<char*>(w));
        // The handler gets no count of its words, so this is what tells a lone voffset that no
        // value follows.
        SetArgCount(static_cast<int>(words.size()));
        const CommandLineOption* option = FindOption(c.words[0]);
        ASSERT_NE(option, nullptr);
        int index = 0;
        EXPECT_EQ(option->handler(words.data(), index), c.answer);
        // An accepted option leaves index on the last word it used: 1 for a name with a value, 0
        // for a bare name. A refused one does not move it.
        EXPECT_EQ(index, c.answer == 1 ? static_cast<int>(words.size()) - 1 : 0);
        if (c.message) {
            EXPECT_STREQ(GetServerMessages(), c.message);
        } else {
            EXPECT_EQ(GetServerMessages(), nullptr);
        }
    }
    // Still the values of the accepted rows, -16 and 7000, after the refused ones that followed
    // them.
    EXPECT_EQ(g_simbridge.voffset, -16);
    EXPECT_EQ(g_simbridge.zeblo_port, 7000u);
    EXPECT_FALSE(g_simbridge.use_hwbps);
    EXPECT_TRUE(g_simbridge.all_core_breakpoints);
    // The back end's own debug switch, under its enumerator's number.
    EXPECT_EQ(LookupSwitch("aarch32_regs"), SW_AARCH32_REGS);
}

TEST_F(SimbridgeServerTest, ScriptCommandsShowAndSetTheirSettings) {
    start("ARM_Cortex-R5");
    struct Case {
        int line;
        std::string line_text;
        int32_t answer;
        std::vector<std::string> output;
    };
    // Rows depend on those above them: a bare voffset or msrbuf shows the current setting, so the
    // second row prints what the first one set. Too many words give the usage text and answer 1,
    // and mrs succeeds without printing.
    const Case cases[] = {
        {__LINE__, "voffset -0x10", 0, {"Current offset is now -0x00000010"}},
        {__LINE__, "voffset", 0, {"Current offset is -0x00000010"}},
        {__LINE__, "voffset 32", 0, {"Current offset is now +0x00000020"}},
        {__LINE__, "voffset 1 2", 1, {"Usage: voffset <offset>"}},
        {__LINE__, "msrbuf", 0, {"Current buffer is at 0x0000000080000000"}},
        {__LINE__, "msrbuf 0x1234", 0, {"Current buffer is now at 0x0000000000001234"}},
        {__LINE__, "msrbuf 1 2", 1, {"Usage: msrbuf <addr>"}},
        {__LINE__, "mrs 1 2 3", 0, {}},
        {__LINE__, "cacheinfo", 0, {"linesize = 64", "tagbits = 20", "associativity = 4", "writethrough = 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // dbs_split_args takes a writable, zero-terminated buffer, so the text is copied and its
        // terminator added by hand.
        std::vector<char> text(c.line_text.begin(), c.line_text.end());
        text.push_back(0);
        dbs_arg_list args{};
        ASSERT_EQ(dbs_split_args(text.data(), &args), 0);
        dbs_command* command = dbs_find_command(args.words[0].text);
        ASSERT_NE(command, nullptr);
        // Commands print to stderr; capturing only around the callback keeps other output out of
        // the exact comparison below, where an empty list demands no output at all.
        testing::internal::CaptureStderr();
        EXPECT_EQ(command->callback(nullptr, nullptr, &args), c.answer);
        std::string out = testing::internal::GetCapturedStderr();
        dbs_free_args(&args);
        std::string want;
        for (const std::string& o : c.output) want += o + "\n";
        EXPECT_EQ(out, want);
    }
}

// A reply longer than its command needs is cut to what was asked.
TEST_F(SimbridgeServerTest, AnOversizedRegisterReplyIsCut) {
    // 18 is the command number of a register read, so the writes are answered normally and only
    // the reads get the overlong reply. The surplus must be dropped without a message.
    start("ARM_Cortex-R5", {"--fault-oversize", "18"});
    dbcpu_simbridge* r5 = target_.core(1);
    simbridge_test::write_reg(r5, "r2", 0x5566);
    EXPECT_EQ(simbridge_test::read_reg(r5, "r2"), 0x5566u);
    EXPECT_TRUE(messages().empty());
}

TEST_F(SimbridgeServerTest, ServerPropertiesAndLegacyTexts) {
    start("ARM_Cortex-R5");
    SERVER_INFO info{};
    EXPECT_EQ(target_.server()->fill_legacy_server_info(&info), dberr_none);
    EXPECT_STREQ(info.prompt, "Why???");
    // The name field is shorter than or as long as the text allows, so the expected string is cut
    // to the field's size less one for the terminating zero.
    EXPECT_EQ(std::string(info.name), std::string("Why are you still using KORVA 4?").substr(0, sizeof info.name - 1));
    EXPECT_FALSE(target_.server()->sync_run_control_supported());
    // The answer follows the switch at the time of the call: it changes from false to true with no
    // new connection.
    g_debug_switches[SW_ASYNC_STATUS] = 1;
    EXPECT_TRUE(target_.server()->sync_run_control_supported());
}

}  // namespace
