/*
 * Implements the fake services and the fixture that runs script lines against them. A command
 * reaches the fake through the installed services pointer; the fake notes the call as text, then
 * answers from fields and maps the test has filled in. Requests are noted before their outcome is
 * decided, so refused ones appear in the record too. The fixture installs the fake before each
 * test and takes it out afterwards, and its helpers clear the collected output around each line.
 */
#include "fake_services.h"

#include <cstdlib>

#include "shared/gen_memory.h"
#include "shared/gen_string.h"

// Text printed while output is suppressed is dropped, not kept for later.
void FakeScriptServices::print_output(const char* text) {
    if (!suppressed) output += text;
}

// Hands back the earlier setting so that a caller can restore it and nested suppression works.
int32_t FakeScriptServices::set_output_suppressed(int32_t on) {
    int32_t previous = suppressed;
    suppressed = on;
    return previous;
}

// Only listens in: the line is recorded and the base class still handles it.
int32_t FakeScriptServices::direct_command(uint32_t pid, const char* line) {
    direct_lines.push_back(std::to_string(pid) + ":" + line);
    return ScriptServices::direct_command(pid, line);
}

// Names set by the test win over numbers. Otherwise the whole text must be a decimal number from 0
// to 165: "12" gives 12, while "12x", "166" and an empty text give -1.
int32_t FakeScriptServices::lookup_switch(const char* text) {
    auto found = switch_names.find(text);
    if (found != switch_names.end()) return found->second;
    char* end = nullptr;
    long number = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && number >= 0 && number < 166 ? static_cast<int32_t>(number) : -1;
}

// The first string argument is read only if the request has one. A text without a prepared answer
// still succeeds, with the set type and option but no integers.
bool FakeScriptServices::host_query(QUERY_VALUE* reply, uint32_t pid, const QUERY_VALUE& request) {
    std::string text = request.numStr ? request.sArgs[0] : "";
    queries.push_back(std::to_string(request.type) + ":" + std::to_string(pid) + ":" + text);
    *reply = QUERY_VALUE{};
    reply->type = query_type;
    reply->opt = query_opt;
    auto found = query_ints.find(text);
    if (found == query_ints.end()) return true;
    reply->numInt = static_cast<uint32_t>(found->second.size());
    // The extra element keeps the requested size above zero when the prepared answer is empty.
    reply->iArgs = static_cast<uint32_t*>(gen_calloc_hook(found->second.size() + 1, sizeof(uint32_t)));
    for (size_t i = 0; i < found->second.size(); ++i) reply->iArgs[i] = found->second[i];
    return true;
}

// Plain numbers (any C base) evaluate; anything else does not.
uint32_t FakeScriptServices::host_get_exp_val(const char* expression, uint32_t* value) {
    char* end = nullptr;
    unsigned long v = std::strtoul(expression, &end, 0);
    // Empty text or leftover characters fail before the value is written, so "main" leaves the
    // caller's variable as it was. Base 0 above reads "0x10" as 16 and "010" as 8.
    if (end == expression || *end) return 0;
    *value = static_cast<uint32_t>(v);
    return 1;
}

int32_t FakeScriptServices::set_breakpoint(uint32_t pid, int32_t space, uint64_t address) {
    requests.push_back("break " + std::to_string(pid) + " " + std::to_string(space) + " " + std::to_string(address));
    return request_answer;
}

int32_t FakeScriptServices::remove_breakpoint(uint32_t pid, int32_t space, uint64_t address) {
    requests.push_back("delbreak " + std::to_string(pid) + " " + std::to_string(space) + " " +
                       std::to_string(address));
    return request_answer;
}

int32_t FakeScriptServices::halt_process(uint32_t pid) {
    requests.push_back("halt " + std::to_string(pid));
    return request_answer;
}

int32_t FakeScriptServices::resume_process(uint32_t pid, uint64_t address) {
    requests.push_back("resume " + std::to_string(pid) + " " + std::to_string(address));
    // Setting the flag is used to read it: the first call hands back the earlier value and the
    // second puts it back. The test can then see whether the flag was on during the resume.
    bool flag = set_resume_request(true);
    set_resume_request(flag);
    resume_request_during_resume = flag;
    return request_answer;
}

// Answers with a status of its own, not the shared request_answer.
int32_t FakeScriptServices::do_single_step(uint32_t pid) {
    requests.push_back("step " + std::to_string(pid));
    return step_status;
}

// A register the test has not set or written fails the read and leaves the value untouched.
int32_t FakeScriptServices::read_register(uint32_t pid, uint16_t number, uint32_t* value) {
    requests.push_back("readreg " + std::to_string(pid) + " " + std::to_string(number));
    auto found = registers.find(number);
    if (found == registers.end()) return 0;
    *value = found->second;
    return 1;
}

int32_t FakeScriptServices::write_register(uint32_t pid, uint16_t number, uint32_t value) {
    requests.push_back("writereg " + std::to_string(pid) + " " + std::to_string(number) + " " +
                       std::to_string(value));
    registers[number] = value;
    return 1;
}

// Memory is looked up by exact address, so a value written at 0x100 does not answer a read at
// 0x102, and the space is recorded but not compared. Smaller reads are masked to their size, 0xff
// for 1 byte and 0xffff for 2. Size 4 skips the mask because shifting a 32-bit number by 32 is
// undefined.
int32_t FakeScriptServices::read_memory(uint32_t pid, int32_t space, uint64_t address, uint32_t size,
                                        uint32_t* value) {
    requests.push_back("read " + std::to_string(pid) + " " + std::to_string(space) + " " + std::to_string(address) +
                       " " + std::to_string(size));
    auto found = memory.find(address);
    if (found == memory.end()) return 0;
    *value = size == 4 ? found->second : found->second & ((1u << (8 * size)) - 1);
    return 1;
}

int32_t FakeScriptServices::write_memory(uint32_t pid, int32_t space, uint64_t address, uint32_t size,
                                         uint32_t value) {
    requests.push_back("write " + std::to_string(pid) + " " + std::to_string(space) + " " + std::to_string(address) +
                       " " + std::to_string(size) + " " + std::to_string(value));
    // A refused write has been recorded by now but leaves the memory unchanged.
    if (!request_answer) return 0;
    memory[address] = value;
    return 1;
}

void ScriptGlueTest::SetUp() {
    ResetScriptGlue();
    FreeCheckedRangeList();
    SetScriptServices(&fake_);
}

// Clears the services pointer while the fake, a member of this fixture, still exists, so the
// global never points at a destroyed object.
void ScriptGlueTest::TearDown() {
    ResetScriptGlue();
    FreeCheckedRangeList();
    SetScriptServices(nullptr);
}

std::string ScriptGlueTest::take_output() {
    std::string text = fake_.output;
    fake_.output.clear();
    return text;
}

// Drops output left by earlier lines first, so the text returned belongs to this line alone. A
// wrong return code is reported without stopping, and the output is still handed back.
std::string ScriptGlueTest::run(const char* text, int32_t expected_rc) {
    take_output();
    EXPECT_EQ(line(text), expected_rc) << text;
    return take_output();
}

int32_t ScriptGlueTest::result_of(const char* text) {
    dbs_value result{};
    EXPECT_EQ(line(text, &result), 0) << text;
    // The kind is checked before the integer is read, and the number is taken before the result is
    // freed. -12345 fills in for another kind, because a fatal check cannot be used in a function
    // that returns a value.
    int32_t value = result.kind == DBS_KIND_INT ? dbs_value_int(&result) : -12345;
    EXPECT_EQ(result.kind, DBS_KIND_INT) << text;
    // An assignment hands back the variable's own value.
    if (!result.held) dbs_value_free(&result);
    return value;
}
