// fe-sim's register commands: regs, reg NAME[=VALUE], and the pc that the
// statuses show. Registers are read and written 32 bits at a time by
// number; a wider register is all of its words.
#include <string>

#include "fe_fields.h"
#include "fe_session.h"
#include "tcserv/tcs_entity.h"

using fe::args;
using fe::no_id;

// Fills registers_[pid] from the server's list the first time a pid needs it. Later calls return
// at once because the table is no longer empty, while a failed list request leaves it empty, so
// the next call asks again. The other methods here look registers up in this table, so this must
// have succeeded before they do.
FeResult FeSession::ensureRegisters(uint32_t pid) {
    FeCoreRegisters& registers = registers_[pid];
    if (!registers.empty()) return FeResult::Ok;
    SigValue reply;
    FeResult r = request("GetRegisterList", args({sig_int("pid", pid), no_id("tcs_id")}), &reply);
    if (r != FeResult::Ok) return r;
    // The entries sit one level down, under "data". If either level is absent, list stays null,
    // the loop adds nothing and the empty table is reported as an error below.
    const SigValue* regs = reply.find("regs");
    const SigValue* list = regs ? regs->find("data") : nullptr;
    for (size_t i = 0; list && i < list->members.size(); ++i) {
        const SigValue& e = list->members[i];
        FeRegister reg;
        reg.name = e.textAt("name");
        reg.number = static_cast<uint32_t>(e.numberAt("korva_num"));
        reg.number2 = static_cast<uint32_t>(e.numberAt("korva_num_2"));
        // A list without sizes has 32-bit registers, the width of a word.
        reg.size = static_cast<uint32_t>(e.numberAt("size"));
        if (reg.size == 0) reg.size = 4;
        registers.add(reg);
    }
    const SigValue* aliases = reply.find("aliases");
    const SigValue* named = aliases ? aliases->find("data") : nullptr;
    for (size_t i = 0; named && i < named->members.size(); ++i) {
        registers.addAlias(named->members[i].textAt("name"), named->members[i].textAt("real_name"));
    }
    if (registers.empty()) {
        say("error: the server lists no registers\n");
        return FeResult::Failed;
    }
    registers.nameAsUsersDo();
    if (!registers.needsByteOrder()) return FeResult::Ok;
    // Which word of a wide register a number names depends on the core's
    // byte order, which the core list tells.
    r = request("GetCpuList", args({}), &reply);
    // Only a lost server ends the call here. If the request fails otherwise, or no entry matches,
    // the byte order is left as it was and the registers still count as loaded.
    if (r == FeResult::Lost) return r;
    const SigValue* cpus = reply.find("list");
    cpus = cpus ? cpus->find("list") : nullptr;
    for (size_t i = 0; r == FeResult::Ok && cpus && i < cpus->members.size(); ++i) {
        const SigValue& c = cpus->members[i];
        // A nonzero pid skips entries until its own processId turns up. Pid 0 takes the first
        // entry whatever its processId: with pid 0, i 0 and processId 7 the second half is false,
        // so the entry is used.
        if (c.numberAt("processId") != pid && (pid != 0 || i != 0)) continue;
        registers.setBigEndian(c.numberAt("bigEndian") != 0);
        break;
    }
    return FeResult::Ok;
}

// Sends one ReadRegister per word and appends the answers in the order of wordNumbers. *result
// leaves 1 only when the server refused a word, so Failed with *result still 1 means that the
// request itself failed. After a failure, value holds just the words read before it.
FeResult FeSession::readRegisterValue(uint32_t pid, const FeRegister& reg, FeRegisterValue* value, uint64_t* result) {
    *result = 1;
    value->clear();
    for (const uint32_t number : registers_[pid].wordNumbers(reg)) {
        SigValue reply;
        const FeResult r =
            request("ReadRegister", args({sig_int("pid", pid), no_id("tcs_id"), sig_int("regNum", number)}), &reply);
        if (r != FeResult::Ok) return r;
        if (reply.numberAt("result") != 1) {
            *result = reply.numberAt("result");
            return FeResult::Failed;
        }
        value->push_back(static_cast<uint32_t>(reply.numberAt("value")));
    }
    return FeResult::Ok;
}

// Writes as many words as the register has, not as many as the value has. A one-word value for a
// four-word register sends that word and then three zeros, and surplus words are dropped, so the
// caller checks first that the value fits.
FeResult FeSession::writeRegisterValue(uint32_t pid, const FeRegister& reg, const FeRegisterValue& value) {
    const std::vector<uint32_t> numbers = registers_[pid].wordNumbers(reg);
    const auto word = [&](size_t i) -> SigValue {
        return args({sig_int("pid", pid), no_id("tcs_id"), sig_int("regNum", numbers[i]),
                     sig_int("val", i < value.size() ? value[i] : 0)});
    };
    // refusalReason asks the server for the core's status, so for a wide register this runs only
    // after the bracket has ended.
    const auto failed = [&](uint64_t result) {
        say("error: writing " + reg.shown + " failed (result " + std::to_string(result) + ")" + refusalReason(pid) +
            "\n");
        return FeResult::Failed;
    };
    SigValue reply;
    FeResult r = FeResult::Ok;
    if (numbers.size() == 1) {
        if ((r = request("WriteRegister", word(0), &reply)) != FeResult::Ok) return r;
        return reply.numberAt("result") == 1 ? FeResult::Ok : failed(reply.numberAt("result"));
    }
    // The server holds the words back until the bracket ends and then
    // writes the register once; the bracket is closed whatever a word's
    // write answered, or the server would hold back later writes too.
    const SigValue bracket =
        args({sig_int("pid", pid), no_id("tcs_id"), sig_int("regNum", reg.number), sig_int("size", reg.size)});
    if ((r = request("BeginAtomicRegisterWrite", bracket, &reply)) != FeResult::Ok) return r;
    // The server answers 1 for success. The first other answer is kept: word results 1, 5, 7 are
    // reported as 5, and a refused word takes precedence over what the end of the bracket answers.
    uint64_t refused = 1;
    for (size_t i = 0; i < numbers.size(); ++i) {
        if ((r = request("WriteRegister", word(i), &reply)) != FeResult::Ok) return r;
        if (refused == 1 && reply.numberAt("result") != 1) refused = reply.numberAt("result");
    }
    if ((r = request("EndAtomicRegisterWrite", bracket, &reply)) != FeResult::Ok) return r;
    if (refused != 1) return failed(refused);
    return reply.numberAt("result") == 1 ? FeResult::Ok : failed(reply.numberAt("result"));
}

// Prints a line for a refused register but none for a lost server, which is just passed up to the
// caller.
FeResult FeSession::readRegister(const FeRegister& reg) {
    FeRegisterValue value;
    uint64_t result = 1;
    const FeResult r = readRegisterValue(pid_, reg, &value, &result);
    if (r == FeResult::Failed) {
        say(reg.shown + ": unreadable (result " + std::to_string(result) + ")" + refusalReason(pid_) + "\n");
    }
    if (r != FeResult::Ok) return r;
    say(reg.shown + " = " + fe_format_register_value(value, reg.size) + "\n");
    return FeResult::Ok;
}

// Gives a suffix for an error message. If the status can't be had the suffix is empty, and the
// message still appears without a reason.
std::string FeSession::refusalReason(uint32_t pid) {
    // The server refuses the registers of a core that runs.
    int32_t code = StatFailure;
    if (checkStatus(&code, pid) != FeResult::Ok) return "";
    return code == StatRunning || code == StatStepping ? ": the core is running (halt it first)" : "";
}

// Leaves *pc untouched when it returns false.
bool FeSession::readPc(uint32_t pid, uint64_t* pc) {
    if (ensureRegisters(pid) != FeResult::Ok) return false;
    const FeRegister* reg = registers_[pid].find("pc");
    FeRegisterValue value;
    uint64_t result = 1;
    if (!reg || readRegisterValue(pid, *reg, &value, &result) != FeResult::Ok) return false;
    *pc = 0;
    // The first word is the low half: words 0x84d8 and 0x1 give 0x1000084d8. Each word is widened
    // before the shift, since shifting a 32-bit value by 32 is undefined, and words past the
    // second are ignored.
    for (size_t i = 0; i < value.size() && i < 2; ++i) *pc |= static_cast<uint64_t>(value[i]) << (32 * i);
    return true;
}

// A refused register doesn't stop the listing. The rest are still shown and the command returns
// the failure at the end; only a lost server stops it early.
FeResult FeSession::cmdRegs() {
    FeResult r = ensureRegisters(pid_);
    if (r != FeResult::Ok) return r;
    FeResult worst = FeResult::Ok;
    for (const FeRegister& reg : registers_[pid_].list()) {
        r = readRegister(reg);
        if (r == FeResult::Lost) return r;
        if (r != FeResult::Ok) worst = r;
    }
    return worst;
}

FeResult FeSession::cmdReg(const std::vector<std::string>& w) {
    if (w.size() != 2) {
        say("usage: reg NAME[=VALUE]\n");
        return FeResult::Failed;
    }
    // Only the first "=" splits the word. Without one, substr(0, npos) takes the whole word as the
    // name, and eq, not an empty text, tells a read from a write.
    const size_t eq = w[1].find('=');
    const std::string name = w[1].substr(0, eq);
    const std::string text = eq == std::string::npos ? "" : w[1].substr(eq + 1);
    FeRegisterValue value;
    if (eq != std::string::npos && !fe_parse_register_value(text, &value)) {
        say("error: bad value \"" + text + "\"\n");
        return FeResult::Failed;
    }
    FeResult r = ensureRegisters(pid_);
    if (r != FeResult::Ok) return r;
    const FeRegister* reg = registers_[pid_].find(name);
    if (!reg) {
        say("error: no register \"" + name + "\"\n");
        return FeResult::Failed;
    }
    if (eq != std::string::npos) {
        // Without this check writeRegisterValue would drop the excess words unnoticed. A 4-byte
        // register takes up to 32 bits, so a 33-bit value is refused before anything is sent.
        if (fe_register_value_bits(value) > 8 * reg->size) {
            say("error: " + text + " does not fit in " + reg->shown + " (" + std::to_string(8 * reg->size) +
                " bits); nothing written\n");
            return FeResult::Failed;
        }
        if ((r = writeRegisterValue(pid_, *reg, value)) != FeResult::Ok) return r;
    }
    // After a write the register is read again, so the line shows what the server now reports
    // rather than what was typed.
    return readRegister(*reg);
}
