// Script lines as the front end or a script file hands them to the
// server: one line per input line, run through the server's entry point
// with every built-in and checked-range command, against a fake server
// that answers requests from a small register and memory map. Commands
// that wait (sleep), touch host files (open, script) or hold the server
// (playdead) are left out, and so are lines that open loops.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "dbserv/script/checked_range.h"
#include "dbserv/script/script_glue.h"
#include "dbserv/script/script_services.h"

namespace {

// Its answers are simple functions of the arguments or of what the script wrote earlier, so one
// script line can store a register or memory word and a later line can read it back. The maps are
// capped at 64 registers and 64 memory words.
class FuzzServices : public ScriptServices {
public:
    void print_output(const char*) override {}
    uint32_t debug_level() override { return level_; }
    void set_debug_level(uint32_t level) override { level_ = level; }
    uint32_t download_flags() override { return flags_; }
    void set_download_flags(uint32_t flags) override { flags_ = flags; }
    void set_setup_script(const char* path) override { setup_ = path ? path : ""; }
    const char* setup_script() override { return setup_.empty() ? nullptr : setup_.c_str(); }
    uint32_t first_process_pid() override { return 1; }
    bool process_exists(uint32_t pid) override { return pid == 1; }
    // Spreads pids over the statuses 0 to 29: pid 1 gives 7, pid 5 gives 35 % 30 = 5.
    int32_t check_status(uint32_t pid) override { return static_cast<int32_t>(pid * 7 % 30); }
    // Takes a switch by decimal number only, and the whole text must be used: "12" gives 12, while
    // "12a", "166" and the empty text give -1.
    int32_t lookup_switch(const char* text) override {
        char* end = nullptr;
        long n = std::strtol(text, &end, 10);
        return end != text && *end == '\0' && n >= 0 && n < 166 ? static_cast<int32_t>(n) : -1;
    }
    bool switch_on(int32_t number) override { return switches_[number]; }
    void set_switch(int32_t number, bool on) override { switches_[number] = on; }
    // The length of the first string argument decides the reply: "abcd" gives 4 % 3 = 1 value, 4 *
    // 13 = 52. With no answer, the call still returns true but iArgs stays null.
    bool host_query(QUERY_VALUE* reply, uint32_t, const QUERY_VALUE& request) override {
        *reply = QUERY_VALUE{};
        reply->type = 1;
        std::string text = request.numStr ? request.sArgs[0] : "";
        if (text.empty() || text[0] == 'x') return true;  // no answer
        reply->numInt = text.size() % 3;
        // The extra element keeps the size above zero, so a three-letter text gets a non-null
        // array with numInt 0.
        reply->iArgs = static_cast<uint32_t*>(std::calloc(reply->numInt + 1, sizeof(uint32_t)));
        for (uint32_t i = 0; i < reply->numInt; ++i) reply->iArgs[i] = static_cast<uint32_t>(text.size() * 13 + i);
        return true;
    }
    // Pairs with the calloc in host_query; clearing the value afterwards leaves a null iArgs, so
    // freeing it again does nothing.
    void free_query_value(QUERY_VALUE* value) override {
        std::free(value->iArgs);
        *value = QUERY_VALUE{};
    }
    // Base 0 accepts "0x10" as 16 and "010" as 8. Trailing text returns 0 and leaves *value
    // untouched.
    uint32_t host_get_exp_val(const char* expression, uint32_t* value) override {
        char* end = nullptr;
        unsigned long v = std::strtoul(expression, &end, 0);
        if (end == expression || *end) return 0;
        *value = static_cast<uint32_t>(v);
        return 1;
    }
    // Odd addresses are refused, so scripts reach both the success and the failure path.
    int32_t set_breakpoint(uint32_t, int32_t, uint64_t address) override { return address & 1 ? 0 : 1; }
    int32_t remove_breakpoint(uint32_t, int32_t, uint64_t address) override { return address & 1 ? 0 : 1; }
    int32_t halt_process(uint32_t) override { return 1; }
    int32_t resume_process(uint32_t, uint64_t) override { return 1; }
    int32_t do_single_step(uint32_t) override { return 2; }
    int32_t read_register(uint32_t, uint16_t number, uint32_t* value) override {
        auto found = registers_.find(number);
        if (found == registers_.end()) return 0;
        *value = found->second;
        return 1;
    }
    int32_t write_register(uint32_t, uint16_t number, uint32_t value) override {
        // Once 64 registers are held, further writes are dropped, even to a known register, but
        // still answer 1; write_memory answers 0 instead.
        if (registers_.size() < 64) registers_[number] = value;
        return 1;
    }
    int32_t read_memory(uint32_t, int32_t, uint64_t address, uint32_t, uint32_t* value) override {
        // Checked addresses fail here, whereas an unchecked address never written reads as 0. An
        // unwritten register, by contrast, fails to read.
        if (IsAddressChecked(address)) return 0;
        auto found = memory_.find(address);
        *value = found == memory_.end() ? 0 : found->second;
        return 1;
    }
    int32_t write_memory(uint32_t, int32_t, uint64_t address, uint32_t, uint32_t value) override {
        if (IsAddressChecked(address) || memory_.size() >= 64) return 0;
        memory_[address] = value;
        return 1;
    }
    void clear() {
        registers_.clear();
        memory_.clear();
        switches_.clear();
        set_setup_script(nullptr);
    }

private:
    std::map<int32_t, bool> switches_;
    std::map<uint16_t, uint32_t> registers_;
    std::map<uint64_t, uint32_t> memory_;
    uint32_t level_ = 0;
    uint32_t flags_ = 0x60;
    std::string setup_;
};

// Matches prefixes, not whole words, after leading blanks: "  do {" is skipped, and so is a line
// starting with "double".
bool opens_loop(const std::string& line) {
    size_t at = line.find_first_not_of(" \t\n\r");
    if (at == std::string::npos) return false;
    return line.compare(at, 5, "while") == 0 || line.compare(at, 2, "do") == 0;
}

void set_up() {
    ResetScriptGlue();
    FreeCheckedRangeList();
    RegisterCheckedRangeCommands();
    InitScriptCommands();
    // Removal has to follow the registration above, which runs again for each input. Each name is
    // taken out of both the simple commands and the script commands.
    for (const char* name : {"sleep", "open", "script", "playdead", "random"}) {
        std::string copy = name;
        UnregisterSimpleCommand(copy.data());
        dbs_remove_script_command(copy.data());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzServices services;
    // The initializer runs on the first call only; services is static, so the pointer handed over
    // stays valid for later inputs.
    static bool once = [] {
        SetScriptServices(&services);
        dbs_max_value_bytes = 1u << 16;
        return true;
    }();
    (void)once;
    services.clear();
    set_up();
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    // With "<=", empty input still runs one empty line. For "a\nb" start goes 0, 2, 4, and 4 is
    // past the size of 3.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (opens_loop(line)) continue;
        dbs_value result{};
        ExecuteScriptLine(line.c_str(), &result);
        // The result belongs to this loop unless held is set.
        if (!result.held) dbs_value_free(&result);
    }
    ResetScriptGlue();
    FreeCheckedRangeList();
    return 0;
}
