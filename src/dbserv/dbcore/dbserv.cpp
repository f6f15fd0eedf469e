/*
 * Base behaviour of the debug target: it creates and links cores, brings them up on connection,
 * keeps the named items and sweeps software breakpoints, with plain defaults for what a back end
 * may override. AddCore appends a core made by create_cpu and gives it the server's default
 * settings and a process record; init_cores later initialises the whole list and reports each
 * core's first run state. Set-up failures are collected with AppendServerMessage, whose text goes
 * out with the connection answer. Run-control work is handed to the observer from
 * dbserv_run_control when there is one. drop_cores empties the list so that another connection
 * attempt can start from nothing.
 */
#include "dbserv/dbcore/dbserv.h"

#include "dbserv/dbcore/dbarch.h"
#include "dbserv/dbcore/dbfamily.h"
#include "dbserv/dbcore/dbprocess.h"
#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_cmdline.h"
#include "dbserv/dbcore/dbserv_options.h"
#include "dbserv/dbcore/dbserv_ports.h"
#include "dbserv/dbcore/dbserv_startup.h"
#include "dbserv/dbcore/dbswbp.h"
#include "dbserv/dbcore/run_control_observer.h"
#include "dbserv/script/script_glue.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/libcxxutil/gen_asprintf.h"

namespace {

// Looks at the first byte in memory of the 16-bit value 1: it is 1 when the low byte is stored
// first, and 0 otherwise.
int32_t host_order() {
    const uint16_t probe = 1;
    return *reinterpret_cast<const uint8_t*>(&probe) == 1 ? DB_LITTLE_ENDIAN : DB_BIG_ENDIAN;
}

}  // namespace

dbserv::dbserv() : host_byte_order(host_order()) {}

dbserv::~dbserv() {
    // Only the head is deleted here, so a core's own destructor has to take the rest of the chain
    // with it.
    delete core_list;
    core_list = nullptr;
    current_core = nullptr;
    // Although the method is virtual, a call from this destructor runs the version of this class:
    // the derived part is already gone. A back end that overrides it must release its own items in
    // its own destructor.
    static_cast<void>(free_named_items());
    DbLogClose(this);
    gen_free_hook(connection_string);
    gen_free_hook(host_name);
    if (rc_groups) {
        if (run_control_observer* run_control = dbserv_run_control()) run_control->free_groups(rc_groups);
        rc_groups = nullptr;
    }
}

dberr dbserv::read_config() {
    attach_mode = static_cast<uint32_t>(get_config_int("attach"));
    // AddCore copies this value into new cores, so a later change of the setting does not reach
    // cores that exist already.
    default_syscall_servicing = static_cast<uint32_t>(get_config_int("syscalls"));
    return apply_config();
}

dberr dbserv::apply_config() {
    SetSetupScript(get_config_string("Setup script"));
    // Any value other than 1 closes the log. A failed open becomes the answer of apply_config, and
    // through it that of read_config.
    if (get_config_int("log") == 1) return DbLogOpen(this, "db.log");
    DbLogClose(this);
    return dberr_none;
}

dberr dbserv::run_standalone(int, char**, int*, char***) { return dberr_not_supported; }

dberr dbserv::declare_options(int, char**, void*) {
    // These names are the keys that read_config and apply_config look up, so a rename has to be
    // made in both places.
    add_config_item(new dbconfig_item("Setup script", DBCONFIG_TEXT, nullptr, 1, 1));
    add_config_item(new dbconfig_item("log", DBCONFIG_ON_OFF, "off", 3, 1));
    add_config_item(new dbconfig_item("attach", DBCONFIG_ON_OFF, "no", 2, 0));
    return dberr_none;
}

// Works in two passes, so that no run state is reported before every core has been through
// init_core. The first failure ends the work and leaves the cores already handled as they are;
// drop_cores is what removes them.
dberr dbserv::init_cores() {
    if (!core_list) return AppendServerMessage("Core list is NULL.  Aborting\n");
    for (dbcpu* core = core_list; core; core = core->next) {
        const dberr answer = core->init_core();
        if (answer != dberr_none) {
            // The result of the append is discarded so that the caller gets the core's own error
            // code. Where the append is returned instead, its dberr_failure serves as the answer.
            static_cast<void>(AppendServerMessage("Core %d (%s) initialization failed with %s.\n",
                                                  core->core_number, core->display_name ? core->display_name : "",
                                                  dberr_name(answer)));
            return answer;
        }
        // Placed after init_core, so the server-wide setting has the last word over a value set
        // there.
        if (no_sign_extension == 1) core->pc_32bit = 0;
        dbprocess* process = core->process;
        if (process) process->byte_order = static_cast<uint8_t>(core->byte_order);
        // A disabled core takes part in init_core and gets its byte order, but needs no target ID
        // and no remote set-up. The second pass does not skip it.
        if (core->disabled) continue;
        if (!process || process->cpu_type == 0) {
            // The core keeps no pointer to the freed record, so that the
            // shutdown's clean-up passes over it.
            FreeProcess(process);
            core->process = nullptr;
            return AppendServerMessage("No target ID specified for core!\n");
        }
        InitRemoteCpu(process);
        if (DebugSwitchOn(SW_NO_PIC_IS_PC) && process->pic_reg == process->pc_reg) process->pic_reg = -1;
    }
    for (dbcpu* core = core_list; core; core = core->next) {
        const dberr answer = core->init_swbp_table();
        if (answer != dberr_none) {
            static_cast<void>(AppendServerMessage("Could not initialize software breakpoints!  Aborting.\n"));
            return answer;
        }
        const bool halted = (core->is_halted() & 0xff) != 0;
        // A core whose run state is unknown would be taken for running, and
        // every later request refused: the connection has failed, and the
        // front end's next attempt starts afresh.
        if (core->run_state_error != 0) {
            return AppendServerMessage("Core %d (%s): the target could not tell whether it runs (error %u).\n",
                                       core->core_number, core->display_name ? core->display_name : "",
                                       core->run_state_error);
        }
        // The status is recorded before the observer is called, so an observer that reads the
        // process sees the new state.
        SetProcessStatus(core->process, halted ? StatHalted : StatRunning);
        if (run_control_observer* run_control = dbserv_run_control()) run_control->core_status_changed(core, true);
    }
    // Those reports are one batch of status changes: its end settles the
    // halt causes they named, which would otherwise become halt sources at
    // the first later batch (in sync-cores mode, inside the front end's
    // first resume, which then leaves the target held).
    if (run_control_observer* run_control = dbserv_run_control()) run_control->core_statuses_settled();
    return dberr_none;
}

dberr dbserv::fill_legacy_server_info(void*) { return dberr_none; }
dberr dbserv::add_server_properties(TCS_ENTITY*) { return dberr_not_supported; }
dberr dbserv::add_run_control_properties(TCS_ENTITY* entity) {
    run_control_observer* run_control = dbserv_run_control();
    // Without run control there is nothing to add, which counts as success. The trigger actions
    // below answer dberr_failure in the same situation, because the requested action was not
    // carried out.
    return run_control ? run_control->add_server_items(*this, entity) : dberr_none;
}

dberr dbserv::add_cpu_run_control_properties(dbcpu* core, TCS_ENTITY* entity) {
    run_control_observer* run_control = dbserv_run_control();
    return run_control ? run_control->add_cpu_items(*this, core, entity) : dberr_none;
}

dberr dbserv::add_group_properties(TCS_ENTITY*) { return dberr_none; }

dberr dbserv::apply_trigger_action_to_group(rc_group_list* groups, const rc_group_action* action,
                                            uint32_t index) {
    run_control_observer* run_control = dbserv_run_control();
    return run_control ? run_control->apply_trigger_action_to_group(*this, groups, action, index) : dberr_failure;
}

dberr dbserv::apply_trigger_action(rc_group_list* groups, const rc_group_action* action) {
    run_control_observer* run_control = dbserv_run_control();
    return run_control ? run_control->apply_trigger_action(*this, groups, action) : dberr_failure;
}

dberr dbserv::disconnect() {
    for (dbcpu* core = core_list; core; core = core->next) {
        const dberr answer = core->cleanup_after_stop();
        // The first core that fails its clean-up ends the walk, and the cores after it are not
        // visited. The list itself stays in place.
        if (answer != dberr_none) return answer;
    }
    return dberr_none;
}

void dbserv::drop_cores() {
    delete core_list;
    core_list = nullptr;
    current_core = nullptr;
    // Numbering starts afresh with the list: the next core added gets core number 0 and pid 1
    // again. Clearing current_core matters as well, since FindCoreByPid returns it unchecked for
    // pid 0.
    core_count = 0;
}

dberr dbserv::execute_command(const char* line) { return dberr_of(ExecuteScriptLine(line, nullptr) == DBS_OK); }
bool dbserv::poll() { return false; }
uint64_t dbserv::target_changes() {
    // The counter is shared by all callers and raised before it is returned, so the first answer
    // is 1 and two successive reads differ.
    static uint64_t told = 0;
    return ++told;
}
dberr dbserv::handle_cpu_option(char**, int&) { return dberr_unimplemented; }
bool dbserv::server_info_flags() { return false; }
bool dbserv::can_detach_running() { return true; }
bool dbserv::thread_unkillable() { return true; }
void dbserv::begin_halt_all() {}

void dbserv::enable_coherent_status() {
    coherent_probe_status = true;
    dbserv_host_port& host = dbserv_host();
    // A status poller must exist by now, because the next step switches it off.
    GEN_ASSERT(host.has_status_poller(), "No CSPoller when coherent probe status enabled!");
    host.set_poller_enabled(false);
}

dberr dbserv::on_host_link_init(TCS_ENTITY_ARRAY&) { return dberr_unimplemented; }
bool dbserv::supports_individual_run_control() { return false; }
bool dbserv::set_individual_run_control(bool) { return false; }
bool dbserv::supports_trigger_groups() { return true; }
bool dbserv::supports_physical_swbp() { return true; }
bool dbserv::add_to_trigger_group(const std::vector<TCS_ID>&) { return true; }
bool dbserv::set_trigger_source(const std::vector<TCS_ID>&) { return true; }
void dbserv::clear_trigger_groups() {}
bool dbserv::sync_run_control_supported() { return false; }
bool dbserv::runs_cores_together() { return false; }
void dbserv::begin_core_loop() {}
void dbserv::end_core_loop() {}
dbreq_result dbserv::process_status_changes(bool, bool, const dbserv_pending_statuses&) { return dbreq_result::success; }
// One flag serves both this pair and the set-up script pair below. It is not a count: with the two
// nested, the first clear or end makes the server idle again.
void dbserv::mark_busy() { busy = true; }
void dbserv::clear_busy() { busy = false; }
void dbserv::begin_setup_script(const TCS_ID&) { busy = true; }
void dbserv::end_setup_script(const TCS_ID&) { busy = false; }
const char* dbserv::homogeneous_core_groups() { return nullptr; }

dberr dbserv::add_named_item(const char* item_name, uint64_t size, int32_t space) {
    auto* item = static_cast<dbnamed_item*>(gen_calloc_hook(1, sizeof(dbnamed_item)));
    if (!item) return dberr_failure;
    item->name = gen_strdup(item_name);
    item->size = size;
    item->space = space;
    item->regions = new PtrList;
    // New items go to the front of the list. Duplicate names are not refused, and find_named_item
    // then returns the one added last.
    item->next = named_items;
    named_items = item;
    return dberr_none;
}

dbnamed_item* dbserv::find_named_item(const char* item_name) {
    for (dbnamed_item* item = named_items; item; item = item->next) {
        if (gen_strequal_cs(item->name, item_name)) return item;
    }
    return nullptr;
}

dberr dbserv::free_named_items() {
    while (dbnamed_item* item = named_items) {
        // The head moves on before the item is freed, so the list does not point at released
        // memory. The release mirrors add_named_item: the record came from gen_calloc_hook and
        // goes to gen_free_hook, the region list came from new and goes to delete.
        named_items = item->next;
        gen_free_hook(item->name);
        item->regions->clear();
        delete item->regions;
        gen_free_hook(item);
    }
    return dberr_none;
}

namespace {

using table_operation = uint32_t (*)(dbswbp_table* table, int32_t space, int32_t stop_on_failure, int32_t owned_only);

// Applies one table operation to the tables of this server's core regions, then to those of the
// global process list, and adds up the answers: tables that answer 2, 0 and 3 give 5. The
// stop_on_failure flag is merely passed on to each operation; the walk itself goes on to the next
// table whatever the answer.
uint32_t every_swbp_table(dbserv* server, table_operation operation, int32_t space, int32_t stop_on_failure,
                          int32_t owned_only) {
    uint32_t total = 0;
    for (dbcpu* core = server->core_list; core; core = core->next) {
        for (dbregion* region = core->regions; region; region = region->next) {
            total += operation(region->swbp_table, space, stop_on_failure, owned_only);
        }
    }
    for (dbprocess* process = GetProcessList(); process; process = process->next) {
        if (process->swbp_table) total += operation(process->swbp_table, space, stop_on_failure, owned_only);
    }
    return total;
}

}  // namespace

uint32_t dbserv::remove_all_swbps(int32_t space, int32_t stop_on_failure, int32_t owned_only) {
    return every_swbp_table(this, RemoveAllSwbpsInTable, space, stop_on_failure, owned_only);
}

uint32_t dbserv::place_all_swbps(int32_t space, int32_t stop_on_failure, int32_t owned_only) {
    return every_swbp_table(this, PlaceAllSwbpsInTable, space, stop_on_failure, owned_only);
}

namespace {

// The stack-pointer setter every new core's process starts with: the
// core's architecture sets the stack pointer when it knows how, otherwise
// the address goes to the process's stack-pointer register.
int32_t default_set_sp(dbprocess* process, uint64_t address) {
    dbcpu* core = FindCoreByPid(process->pid);
    if (!core) return 0;
    const dberr answer = core->architecture ? core->architecture->write_sp(address) : dberr_unimplemented;
    if (answer == dberr_none) return 1;
    // Only dberr_unimplemented leads to the register fallback; any other error means that the
    // architecture tried and failed. A negative sp_reg leaves no register to write. The fallback
    // passes the low 32 bits of the address.
    if (answer != dberr_unimplemented || process->sp_reg < 0) return 0;
    return dbserv_requests().request_write_register(process->pid, static_cast<uint32_t>(process->sp_reg),
                                               static_cast<uint32_t>(address))
               ? 1
               : 0;
}

// The argument setter every new core's process starts with (until the
// family set-up replaces it): the core's architecture passes main()'s
// arguments when it knows how, otherwise the family's setter does. A
// family without one sets no registers, which counts as success.
int32_t default_set_arguments(dbprocess* process, int32_t argc, uint64_t argv_address, uint64_t env_address,
                              uint64_t* stack_pointer) {
    dbcpu* core = FindCoreByPid(process->pid);
    if (!core) return 0;
    const dberr answer = core->architecture
                             ? core->architecture->set_main_arguments(argc, argv_address, env_address, stack_pointer)
                             : dberr_unimplemented;
    if (answer == dberr_none) return 1;
    // An architecture that tried and failed ends the attempt here, so the family's setter does not
    // run on top of a partly done set-up.
    if (answer != dberr_unimplemented) return 0;
    dbprocess_arguments_fn family_setter = FamilyArgumentSetter(process);
    return family_setter ? family_setter(process, argc, argv_address, env_address, stack_pointer) : 1;
}

}  // namespace

dberr AddCore(dbserv* server, const char* cpu_name, uint32_t* pid) {
    dbcpu* core = server->create_cpu(cpu_name);
    if (!core) return dberr_failure;
    // The core joins the list before the steps that can still fail. After a failure further down
    // it therefore remains in the list and is released with it, so the caller must not delete it.
    if (!server->core_list) {
        server->core_list = core;
    } else {
        dbcpu* last = server->core_list;
        while (last->next) last = last->next;
        last->next = core;
    }
    // The newest core becomes the current one, so after several calls pid 0 stands for the last
    // core added.
    server->current_core = core;
    core->byte_order = server->default_byte_order;
    core->bpstep = server->default_bpstep;
    core->syscall_servicing = server->default_syscall_servicing;
    core->display_name = gen_strdup(cpu_name);
    if (!core->display_name) return dberr_failure;
    // The number is taken before the count is raised and the pid after it: the first core has
    // number 0 and pid 1, the second number 1 and pid 2.
    core->core_number = server->core_count;
    core->disabled = false;
    core->disable_request = false;
    ++server->core_count;
    core->process = NewProcess(server->core_count);
    if (!core->process) return dberr_failure;
    GetProcessEntityId(core->process);
    if (pid) {
        core->process->pid = server->core_count;
        *pid = server->core_count;
    }
    // Both setters are in place before declare_config_items runs, so that call finds a core with a
    // complete process record.
    core->process->set_sp = default_set_sp;
    core->process->set_arguments = default_set_arguments;
    return core->declare_config_items();
}

uint32_t CountUsableCores(const dbserv* server) {
    uint32_t count = 0;
    // Walks the list because core_count includes disabled cores too.
    for (const dbcpu* core = server->core_list; core; core = core->next) {
        if (!core->disabled) ++count;
    }
    return count;
}
