// Script commands that look at and drive the target through the server's
// own requests, for the process of the script pid: status, addressof,
// break, delbreak, halt, run, step, rg, regnum and m.
#include <cstring>
#include <string>
#include <vector>

#include "dbserv/script/script_glue.h"
#include "dbserv/script/script_internal.h"
#include "dbserv/script/script_services.h"
#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/gen_owned.h"
#include "tcserv/tcs_entity.h"

namespace {

// Query kinds understood by the front end.
constexpr uint32_t kQuerySymbolAddress = 1;
constexpr uint32_t kQueryRegisterNumber = 5;

// What the status command prints for each status, and the number it
// answers.
const struct {
    int32_t status;
    const char* text;
    int32_t shown;
} kStatusLines[] = {
    {StatRunning, "Running\n", 0},
    {StatExecBreak, "Stopped by breakpoint\n", 1},
    {StatStepped, "Single step completed\n", 2},
    {StatException, "Stopped by exception\n", 3},
    {StatHalted, "Halted\n", 4},
    {StatExited, "Process exited\n", 5},
    {StatTerminated, "Process terminated\n", 6},
    {StatNoProcess, "No process\n", 7},
    {StatNeedDirCmd, "Need dir command\n", 8},
    {StatHardBreak, "Stopped by hardware breakpoint\n", 9},
    {StatFailure, "Failure\n", 10},
    {StatExecDone, "Process ready to run\n", 11},
    {StatSysCall, "Waiting for syscall completion\n", 12},
    {StatReset, "Target reset\n", 13},
};

// Memory spaces the m command names.
constexpr int32_t kSpaceData = '@';
// Not the same as space 0, which the m command uses when neither -data nor -text is given.
constexpr int32_t kSpaceText = ' ';

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void print(const char* text) { GetScriptServices().print_output(text); }

int32_t set_result(dbs_value* result, int32_t value) {
    return dbs_result_set_int(result, value) == DBS_OK ? DBS_OK : DBS_ERR_NO_MEMORY;
}

// Asks the front end with one string; the reply belongs to the caller.
QUERY_VALUE query_with_string(uint32_t pid, uint32_t kind, const char* text) {
    char* strings[1] = {const_cast<char*>(text)};
    QUERY_VALUE request{};
    request.type = kind;
    request.numStr = 1;
    request.sArgs = strings;
    QUERY_VALUE reply{};
    // The call's own answer is not looked at. The reply starts zeroed, so callers judge by its
    // fields, and a reply left untouched has numInt 0 and counts as not found.
    GetScriptServices().host_query(&reply, pid, request);
    return reply;
}

// A hexadecimal number as "%I64x" reads it; false when no digit is there.
bool read_hex(const char* text, uint64_t* value) {
    char* end = nullptr;
    uint64_t v = gen_parse_uint64(text, &end, 16);
    // Only the start of the text has to be a number; what follows it does not make the read fail.
    if (!end || end == text) return false;
    const char* p = text;
    while (is_blank(*p)) ++p;
    if (*p == '-' || *p == '+') ++p;
    // When the parser has consumed just the "0x" prefix, end stands right behind it and no digit
    // was read.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && end == p + 2) return false;
    *value = v;
    return true;
}

// The value part of an rg or regnum argument: blanks, an optional '=',
// blanks, then hexadecimal digits (with an optional "0x") up to a blank.
// Absent: *present false. False for any other character and for an '='
// without a value.
bool read_register_value(const char* text, bool* present, uint32_t* value) {
    const char* p = text;
    while (is_blank(*p)) ++p;
    bool assignment = *p == '=';
    if (assignment) ++p;
    while (is_blank(*p)) ++p;
    *present = *p != '\0';
    if (!*present) return !assignment;
    // Checking for a lower-case x is enough, because both callers pass text from joined_lower.
    if (p[0] == '0' && p[1] == 'x') p += 2;
    uint32_t v = 0;
    const char* digits = p;
    for (; *p && !is_blank(*p); ++p) {
        int d = gen_hex_digit_value(static_cast<unsigned char>(*p));
        if (d < 0) return false;
        // For "1f" v goes from 1 to 1 << 4 | 15 = 0x1f. Beyond eight digits the leading ones are
        // shifted out: "123456789" gives 0x23456789.
        v = v << 4 | static_cast<uint32_t>(d);
    }
    // A lone "0x" reaches this point with no digit behind the prefix and is refused.
    if (p == digits) return false;
    *value = v;
    return true;
}

// Reads or writes one register for rg and regnum. format prints the value
// read (label first).
int32_t access_register(uint32_t pid, uint16_t number, bool write, uint32_t value, dbs_value* result,
                        const char* format, const char* label, int32_t label_number) {
    ScriptServices& services = GetScriptServices();
    if (write) {
        // A write leaves result unset and prints nothing; the front end is then told to re-read,
        // so that its register view follows the change.
        services.write_register(pid, number, value);
        services.notify_regs_changed(pid);
        return DBS_OK;
    }
    uint32_t read = 0;
    // A refused read (target running, no core) has no value to show.
    if (!services.read_register(pid, number, &read)) return DBS_ERR_GENERAL;
    // The argument must match the caller's format: a label goes with "%s", while a null label
    // selects label_number for "%d".
    if (label) {
        ScriptOutputf(format, label, read);
    } else {
        ScriptOutputf(format, label_number, read);
    }
    return set_result(result, static_cast<int32_t>(read));
}

// break and delbreak: a hexadecimal address in space 0 of the script pid.
int32_t breakpoint_command(const char* rest, const char* usage, bool place) {
    uint64_t address = 0;
    // rest is null when the command had no argument; the 0 answered here becomes DBS_ERR_GENERAL
    // in the trampoline.
    if (!rest || !read_hex(rest, &address)) {
        print(usage);
        return 0;
    }
    ScriptServices& services = GetScriptServices();
    uint32_t pid = GetScriptPid();
    // Folded to 1 or 0 below, since the trampoline takes no other non-zero value for success.
    int32_t done = place ? services.set_breakpoint(pid, 0, address) : services.remove_breakpoint(pid, 0, address);
    return done ? 1 : 0;
}

// Joins the arguments with single blanks and lowers them, so that the parsers of rg, regnum and m
// need to know one spelling of names, options and hexadecimal digits.
GenOwned joined_lower(const dbs_arg_list* args) {
    GenOwned joined(JoinArgs(args));
    for (char* p = joined.get(); *p; ++p) {
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    }
    return joined;
}

}  // namespace

int32_t cmd_status(dbs_context*, dbs_value* result, dbs_arg_list*) {
    ScriptServices& services = GetScriptServices();
    // Lets the server handle waiting work before the status is read. The loop ends at the first
    // poll that answers 0, and after ten at the latest, so a busy server cannot hold the command.
    for (int i = 0; i < 10 && services.poll_server(); ++i) {
    }
    uint32_t pid = GetScriptPid();
    if (!services.process_exists(pid)) return DBS_ERR_GENERAL;
    int32_t status = services.check_status(pid);
    for (const auto& line : kStatusLines) {
        if (line.status != status) continue;
        print(line.text);
        return set_result(result, line.shown);
    }
    print("Unrecognized status code!\n");
    // An unlisted status is still a completed command: the script gets -1 with DBS_OK.
    return set_result(result, -1);
}

int32_t cmd_addressof(dbs_context*, dbs_value* result, dbs_arg_list* args) {
    if (args->count < 2) {
        print("Illegal use of addressOf command!\n");
        return DBS_ERR_GENERAL;
    }
    ScriptServices& services = GetScriptServices();
    QUERY_VALUE reply = query_with_string(GetScriptPid(), kQuerySymbolAddress, args->words[1].text);
    // With opt 0 the first of one or more integers is taken; with another opt there must be
    // exactly one. Two integers thus pass with opt 0 and fail with opt 1. An address of 0xFFFFFFFF
    // counts as not found.
    bool found = (reply.opt == 0 || reply.numInt == 1) && reply.numInt >= 1 && reply.iArgs &&
                 reply.iArgs[0] != 0xFFFFFFFFu;
    // Copied out before the reply and its iArgs are freed. The result is signed, so 0xC0000000
    // reaches the script as -1073741824.
    int32_t address = found ? static_cast<int32_t>(reply.iArgs[0]) : 0;
    services.free_query_value(&reply);
    if (!found) {
        print("Symbol lookup failed!\n");
        return DBS_ERR_GENERAL;
    }
    return set_result(result, address);
}

int32_t cmd_break(const char* rest) { return breakpoint_command(rest, "Illegal use of break command!\n", true); }

int32_t cmd_delbreak(const char* rest) {
    return breakpoint_command(rest, "Illegal use of delbreak command!\n", false);
}

int32_t cmd_halt(const char* rest) {
    if (rest) return 0;
    return GetScriptServices().halt_process(GetScriptPid()) ? 1 : 0;
}

int32_t cmd_run(dbs_context*, dbs_value* result, dbs_arg_list* args) {
    uint64_t address = 1;  // from the current pc
    if (args->count > 1 && !read_hex(args->words[1].text, &address)) {
        print("Illegal use of run command");
        return DBS_ERR_GENERAL;
    }
    ScriptServices& services = GetScriptServices();
    uint32_t pid = GetScriptPid();
    // The request flag is raised just around the resume and then put back to its earlier value, so
    // a caller that had already set it keeps it.
    bool previous = services.set_resume_request(true);
    int32_t resumed = services.resume_process(pid, address);
    services.set_resume_request(previous);
    // The service's answer is handed to the script as the result; a 0 does not make the command
    // itself fail.
    return set_result(result, resumed);
}

int32_t cmd_step(const char* rest) {
    if (rest) return 0;
    ScriptServices& services = GetScriptServices();
    uint32_t pid = GetScriptPid();
    int32_t status = services.do_single_step(pid);
    // Sent whatever the step answered, before the failure text is printed.
    services.notify_regs_changed(pid);
    if (status == StatFailure || status == StatException) print("Step Failed!\n");
    return 1;
}

int32_t cmd_rg(dbs_context*, dbs_value* result, dbs_arg_list* args) {
    // Working on the joined text makes "R0=1F", "R0 =1F" and "R0 = 1F" equal: the name ends at a
    // blank or '=', giving "r0", and the rest reads as 0x1f.
    GenOwned joined = joined_lower(args);
    const char* p = joined.get();
    while (is_blank(*p)) ++p;
    const char* name_end = p;
    while (*name_end && !is_blank(*name_end) && *name_end != '=') ++name_end;
    std::string name(p, name_end);
    bool write = false;
    uint32_t value = 0;
    bool value_ok = read_register_value(name_end, &write, &value);
    // Checked before the name, so "rg =" reports a bad value while a bare "rg" gets through to the
    // message about invalid use.
    if (!value_ok) {
        print("Error parsing value for register assignment!\n");
        return DBS_ERR_GENERAL;
    }
    if (name.empty()) {
        print("Invalid use of reg command!\n");
        return DBS_ERR_GENERAL;
    }
    uint32_t pid = GetScriptPid();
    ScriptServices& services = GetScriptServices();
    QUERY_VALUE reply = query_with_string(pid, kQueryRegisterNumber, name.c_str());
    // The register number 0xffff stands for an unknown name. The number is copied out before the
    // reply is freed.
    bool known = reply.type == 1 && reply.numInt >= 1 && reply.iArgs && reply.iArgs[0] != 0xffffu;
    uint16_t number = known ? static_cast<uint16_t>(reply.iArgs[0]) : 0;
    services.free_query_value(&reply);
    if (!known) {
        print("Register does not exist\n");
        return DBS_ERR_GENERAL;
    }
    return access_register(pid, number, write, value, result, "%s = %x\n", name.c_str(), 0);
}

int32_t cmd_regnum(dbs_context*, dbs_value* result, dbs_arg_list* args) {
    GenOwned joined = joined_lower(args);
    uint64_t number = 0;
    const char* after = nullptr;
    bool write = false;
    uint32_t value = 0;
    // The order matters: after is set by the number parser, and the && keeps read_register_value
    // from running when that parser fails.
    bool ok = ParsePrefixedNumber(joined.get(), &number, &after) && read_register_value(after, &write, &value);
    if (!ok) {
        print("Invalid use of regnum command!\n");
        return DBS_ERR_GENERAL;
    }
    // Keeps the low 16 bits: 0x10001 selects register 1.
    uint16_t reg = static_cast<uint16_t>(number);
    return access_register(GetScriptPid(), reg, write, value, result, "Register %d = %x\n", nullptr, reg);
}

int32_t cmd_m(dbs_context*, dbs_value* result, dbs_arg_list* args) {
    if (args->count < 2) {
        print("Invalid use of m command!\n");
        return DBS_ERR_GENERAL;
    }
    std::vector<std::string> items;
    const char* delimiters = " \t\n\r=";
    GenOwned joined = joined_lower(args);
    // Splits at blanks and '=', so "1000=5" and "1000 5" give the same two items. Splitting stops
    // after six items, and text beyond them is ignored without a message.
    for (const char* p = joined.get(); *p && items.size() < 6;) {
        p += std::strspn(p, delimiters);
        size_t n = std::strcspn(p, delimiters);
        if (n) items.emplace_back(p, n);
        p += n;
    }
    joined.reset();

    int32_t space = 0;
    uint32_t size = 4;
    bool have_address = false;
    bool have_value = false;
    uint64_t address = 0;
    uint32_t value = 0;
    for (const std::string& item : items) {
        // Options may stand before the address or after the value, not between them. "-d2 1000"
        // and "1000 5 -d2" both set size 2, but in "1000 -d2" the second item is taken as the
        // value and refused as invalid hex.
        bool options_allowed = !have_address || have_value;
        if (options_allowed && item[0] == '-') {
            if (item == "-data") {
                space = kSpaceData;
            } else if (item == "-text") {
                space = kSpaceText;
            } else if (item == "-d1" || item == "-d2" || item == "-d4") {
                size = static_cast<uint32_t>(item[2] - '0');
            } else {
                ScriptOutputf("Invalid option (%s) for m command!\n", item.c_str());
                return DBS_ERR_GENERAL;
            }
            continue;
        }
        // The short size names are accepted before the address only; when several sizes are given,
        // the last one wins.
        if (!have_address && (item == "s" || item == "l")) {
            size = item == "s" ? 2 : 4;
            continue;
        }
        bool hex = item.find_first_not_of("0123456789xabcdef") == std::string::npos;
        if (!have_address) {
            if (!hex) {
                print("m: Invalid hex in address, aborting.\n");
                return DBS_ERR_GENERAL;
            }
            address = gen_parse_uint64(item.c_str(), nullptr, 16);
            have_address = true;
        } else if (!have_value) {
            if (!hex) {
                print("m: Invalid hex in value to write, aborting.\n");
                return DBS_ERR_GENERAL;
            }
            // Keeps the low 32 bits of the number.
            value = static_cast<uint32_t>(gen_parse_uint64(item.c_str(), nullptr, 16));
            have_value = true;
        } else {
            // An extra item is reported but does not stop the write.
            ScriptOutputf("m: extra argument '%s' discarded.\n", item.c_str());
        }
    }
    if (!have_address) {
        print("Invalid arguments to m command!\n");
        return DBS_ERR_GENERAL;
    }
    ScriptServices& services = GetScriptServices();
    uint32_t pid = GetScriptPid();
    // A second number turns the read into a write. Memory is first touched here, after the items
    // are parsed, so a bad option at the end still prevents the write.
    if (have_value) {
        if (!services.write_memory(pid, space, address, size, value)) {
            ScriptOutputf("Memory write at 0x%08I64x failed!\n", address);
            return DBS_ERR_GENERAL;
        }
        // The result is the value as parsed, not cut to the size: "m -d1 1000 1ff" answers 511.
        return set_result(result, static_cast<int32_t>(value));
    }
    uint32_t read = 0;
    if (!services.read_memory(pid, space, address, size, &read)) {
        ScriptOutputf("Memory read at 0x%08I64x failed!\n", address);
        return DBS_ERR_GENERAL;
    }
    // The digits follow the size: a value of 5 prints as 05, 0005 or 00000005 for 1, 2 or 4 bytes.
    ScriptOutputf(size == 1 ? "%2.2x\n" : size == 2 ? "%4.4x\n" : "%8.8x\n", read);
    return set_result(result, static_cast<int32_t>(read));
}
