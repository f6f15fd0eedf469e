/*
 * Supplies the fallbacks for an architecture that overrides nothing: operations it cannot perform
 * answer dberr_unimplemented, while the two program-start hooks succeed without touching the core,
 * so a start needs no special handling.
 */
#include "dbserv/dbcore/dbarch.h"

dbarch::~dbarch() = default;

dberr dbarch::next_pc(uint64_t, uint64_t*) { return dberr_unimplemented; }
dberr dbarch::mask_interrupts() { return dberr_unimplemented; }
dberr dbarch::restore_interrupts() { return dberr_unimplemented; }
dberr dbarch::write_sp(uint64_t) { return dberr_unimplemented; }
dberr dbarch::write_pic_register(uint64_t) { return dberr_unimplemented; }
dberr dbarch::write_pid_register(uint64_t) { return dberr_unimplemented; }
dberr dbarch::set_main_arguments(int32_t, uint64_t, uint64_t, uint64_t*) { return dberr_unimplemented; }
dberr dbarch::reset_exec_mode() { return dberr_none; }
dberr dbarch::enter_at_entry(uint64_t*) { return dberr_none; }
bool dbarch::read_before_partial_write(uint32_t) { return true; }
