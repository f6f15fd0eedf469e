// modeld-sim: a stand-in for the model daemon that hosts simulated ARM
// cores, executing real code.
//
//   modeld-sim [--host 127.0.0.1] [--port N] [--cores NAME,NAME,...]
//              [--ram BASE:SIZE]... [--independent] [--reset-address A]
//              [--fault-bad-start CMD] [--fault-close-mid CMD]
//              [--fault-oversize CMD] [--fault-status CMD:CODE]
//              [--slow-run CORE:MS] [--slow-halt CORE:MS]
//
// Several cores run and stop together unless --independent is given; a
// halt of a core already told halted holds it out of the others' runs.
// Prints "listening on HOST:PORT" once it accepts connections.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "modeld_commands.h"
#include "modeld_machine.h"
#include "modeld_server.h"
#include "shared/genout.h"

namespace {

using modeld::Fault;
using modeld::FaultKind;

struct Settings {
    modeld::MachineConfig machine;
    modeld::ServerConfig server;
};

// Base 0 lets strtoull read the prefix, so 0x10 gives 16, 010 gives 8 and 10 gives 10. A leading
// minus is turned away first, since strtoull would wrap it into a large positive number. The
// result is stored only on success, so a default already in *out survives a bad value.
bool parse_u64(const char* text, uint64_t* out) {
    if (!text || !*text || *text == '-') return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure here.
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 0);
    // The whole text has to be the number: 12k stops at the k and is refused.
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

// Splits at the first colon, so a second one lands in the tail, where parse_u64 refuses it.
// 0:0x4000000 gives 0 and 67108864. *first may already be set when the second half turns out bad.
bool parse_pair(const char* text, uint64_t* first, uint64_t* second) {
    const char* colon = text ? std::strchr(text, ':') : nullptr;
    if (!colon) return false;
    // The head is copied out because parse_u64 expects its number to end at the terminator, not at
    // a colon.
    std::string head(text, colon);
    return parse_u64(head.c_str(), first) && parse_u64(colon + 1, second);
}

// CORE:MS, a core's position and at most a minute.
bool parse_slow(const char* value, modeld::SlowCommand* slow) {
    uint64_t core = 0, ms = 0;
    // UINT32_MAX is SlowCommand's mark for no core, so it cannot be named as a position. The
    // limits also keep both casts below from losing bits.
    if (!parse_pair(value, &core, &ms) || core >= UINT32_MAX || ms > 60000) return false;
    slow->core = static_cast<uint32_t>(core);
    slow->ms = static_cast<uint32_t>(ms);
    return true;
}

// CMD is a command's number or name; --fault-status takes CMD:CODE.
bool add_fault(Settings& s, FaultKind kind, const char* value) {
    std::string command_text = value;
    // For the other kinds the status stays 1, which only serves to pass the range check below.
    uint64_t status = 1;
    if (kind == FaultKind::Status) {
        size_t colon = command_text.find(':');
        // command_text is still a full copy of value here, so the colon's offset fits both
        // strings. For 5:3 the status is 3 and the command text is cut to 5.
        if (colon == std::string::npos || !parse_u64(value + colon + 1, &status)) return false;
        command_text.resize(colon);
    }
    uint32_t command = 0;
    if (!modeld::command_code(command_text, &command) || status == 0 || status > 255) return false;
    s.server.faults.push_back({kind, command, static_cast<uint8_t>(status)});
    return true;
}

// Returns false for an unknown name and for a bad value alike, and main reports both the same way.
// The value must not be null, which main checks before the call.
bool apply_option(Settings& s, const std::string& name, const char* value) {
    uint64_t a = 0, b = 0;
    if (name == "--host") {
        s.server.host = value;
        return true;
    }
    if (name == "--port") {
        // A larger number would be cut by the cast: 65536 would become 0, which asks for any free
        // port.
        if (!parse_u64(value, &a) || a > 65535) return false;
        s.server.port = static_cast<uint16_t>(a);
        return true;
    }
    if (name == "--cores") {
        // The list replaces main's default cores, and a repeated --cores replaces the one before
        // it.
        s.machine.cores.clear();
        std::string list = value;
        size_t at = 0;
        // The <= matters for a trailing comma: with A, the second round starts at 2, the size of
        // the list, finds an empty name and refuses it. An empty value is refused in the same way.
        // After a last good name, at is size + 1 and the loop ends.
        while (at <= list.size()) {
            size_t comma = list.find(',', at);
            if (comma == std::string::npos) comma = list.size();
            if (comma == at) return false;
            s.machine.cores.push_back(list.substr(at, comma - at));
            at = comma + 1;
        }
        return true;
    }
    if (name == "--ram") {
        if (!parse_pair(value, &a, &b)) return false;
        // Each --ram adds a region. Alignment, size and overlap are checked later, in
        // Machine::init.
        s.machine.ram.push_back({a, b, nullptr});
        return true;
    }
    if (name == "--reset-address") return parse_u64(value, &s.machine.reset_address);
    if (name == "--slow-run") return parse_slow(value, &s.machine.slow_run);
    if (name == "--slow-halt") return parse_slow(value, &s.machine.slow_halt);
    if (name == "--fault-bad-start") return add_fault(s, FaultKind::BadStart, value);
    if (name == "--fault-close-mid") return add_fault(s, FaultKind::CloseMid, value);
    if (name == "--fault-oversize") return add_fault(s, FaultKind::Oversize, value);
    if (name == "--fault-status") return add_fault(s, FaultKind::Status, value);
    if (name == "--fault-times") {
        // The count goes to the fault added last, so a --fault option must come before
        // --fault-times on the command line.
        if (s.server.faults.empty() || !parse_u64(value, &a) || a == 0 || a > UINT32_MAX) return false;
        s.server.faults.back().times = static_cast<uint32_t>(a);
        return true;
    }
    return false;
}

// The usage on stream: standard output when asked for, standard error
// after a bad option.
void usage(std::FILE* stream) {
    // Default-made configurations supply the printed host, port and reset address, so the text
    // follows their initializers. The default cores and RAM are set in main instead and written
    // out by hand below, so those two places must change together.
    const modeld::ServerConfig server;
    const modeld::MachineConfig machine;
    std::fprintf(stream,
                 "usage: modeld-sim [--host 127.0.0.1] [--port N] [--cores NAME,...] [--ram BASE:SIZE]...\n"
                 "                  [--independent] [--reset-address A] [--fault-bad-start CMD] [--fault-close-mid CMD]\n"
                 "                  [--fault-oversize CMD] [--fault-status CMD:CODE] [--fault-times N]\n"
                 "                  [--slow-run CORE:MS] [--slow-halt CORE:MS]\n"
                 "  --host         the address to listen on (default %s)\n"
                 "  --port         the port to listen on (default %u: any free port; it prints the one it has)\n"
                 "  --cores        the cores in list order (default ARM_Cortex-R5,ARM_Cortex-A53,ARM_Cortex-A53);\n"
                 "                 known cores: %s\n"
                 "  --ram          RAM regions, 4 KiB aligned (default 0:0x4000000)\n"
                 "  --reset-address  where the cores start after a reset (default 0x%llx)\n"
                 "  --independent  each core runs, halts and stops on its own; by default several cores\n"
                 "                 run and stop together, as freeze-mode debugging needs (--lockstep); a\n"
                 "                 halt of a core already told halted holds it out of the others' runs\n"
                 "  --fault-*      the replies to command CMD get a bad start byte, close the connection\n"
                 "                 half-way, carry 64 bytes too many, or have status CODE; CMD is the\n"
                 "                 daemon command's number or name: %s\n"
                 "  --fault-times  the fault given last shapes only the first N replies to its command\n"
                 "  --slow-run     a run addressed to core CORE (0 the first in list order) is taken only\n"
                 "                 after MS milliseconds (at most 60000), as by a slow daemon\n"
                 "  --slow-halt    the same for a halt addressed to core CORE: the cores that run meanwhile\n"
                 "                 can stop on their own first\n",
                 server.host.c_str(), static_cast<unsigned>(server.port), modeld::known_core_names().c_str(),
                 static_cast<unsigned long long>(machine.reset_address), modeld::command_names().c_str());
    std::fflush(stream);
}

}  // namespace

// Exits with 0 after --help, 2 for a bad option or core name, 1 when the machine cannot be set up,
// and otherwise with what serve returns.
int main(int argc, char** argv) {
    gen_set_progname("modeld-sim");
    Settings s;
    s.machine.cores = {"ARM_Cortex-R5", "ARM_Cortex-A53", "ARM_Cortex-A53"};
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        // These flags take no value, so they are handled before the next argument is looked at as
        // one. The last one given wins.
        if (name == "--lockstep" || name == "--independent") {
            s.machine.lockstep = name == "--lockstep";
            continue;
        }
        if (name == "--help" || name == "-h") {
            usage(stdout);
            return 0;
        }
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value || !apply_option(s, name, value)) {
            gen_error("bad option %s%s%s", name.c_str(), value ? " " : "", value ? value : "");
            usage(stderr);
            return 2;
        }
        // Steps over the value just used, so that it is not read as an option name.
        ++i;
    }
    // Machine::init refuses unknown names too, but checking here makes them a usage error with
    // exit code 2 instead of a set-up failure with 1.
    for (const std::string& core : s.machine.cores) {
        modeld::CoreModel model{};
        if (!modeld::core_model_for_name(core, &model)) {
            gen_error("unknown core \"%s\"; known cores: %s", core.c_str(), modeld::known_core_names().c_str());
            return 2;
        }
    }
    // The default of 64 MiB (0x4000000) is added only after parsing. As --ram appends, a region
    // put in beforehand would stay beside the user's own and could overlap it.
    if (s.machine.ram.empty()) s.machine.ram.push_back({0, 64u << 20, nullptr});
    // The machine lives on main's stack for as long as serve runs. Its destructor then ends the
    // core threads before it frees their RAM.
    modeld::Machine machine;
    std::string error;
    if (!machine.init(s.machine, &error)) {
        gen_error("%s", error.c_str());
        return 1;
    }
    return modeld::serve(machine, s.server);
}
