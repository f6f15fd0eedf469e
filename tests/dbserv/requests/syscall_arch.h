// An architecture for in-memory cores whose argument registers come from
// a table, and whose system-call returns are recorded and move the pc
// past the call as a real one does.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "dbserv/dbcore/dbarch.h"
#include "dbserv/dbcore/dbcpu.h"
#include "dbserv/infint/infint.h"

class SyscallArch : public dbarch {
public:
    explicit SyscallArch(dbcpu* owner) { core = owner; }
    dberr build_registers(dbcpu*, dbreg**, dbreg_alias**) override { return dberr_none; }
    dberr argument_register(int32_t n, infint* value) override {
        if (n < 0 || n >= static_cast<int32_t>(readable)) return dberr_failure;
        *value = infint(args[n]);
        return dberr_none;
    }
    dberr syscall_return(const infint& value, bool carry) override {
        if (return_answer != dberr_none) return return_answer;
        returns.emplace_back(value.getLow(), carry);
        infint pc;
        if (core->register_read_infint("pc", &pc) != dberr_none) return dberr_failure;
        pc += 4;
        return core->register_write_infint("pc", pc);
    }

    uint64_t args[8] = {};
    uint32_t readable = 8;  // argument registers from readable on fail
    dberr return_answer = dberr_none;
    std::vector<std::pair<uint64_t, bool>> returns;  // value, error flag
};
