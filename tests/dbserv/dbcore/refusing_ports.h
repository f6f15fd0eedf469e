// Ports of the server core that refuse: no host link (no poller, no
// endpoint, a front end that supports nothing), no request layer (every
// request fails; a single step answers StatFailure) and no trace service.
// Tests derive from them to answer only what they look at; a test
// program that links refusing_ports.cpp starts with them installed. Test
// thread only.
#pragma once

#include "dbserv/dbcore/dberr.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/dbcore/dbserv_ports.h"

class RefusingHostPort : public dbserv_host_port {
public:
    void send_host_status(uint32_t, const TCS_XTRA&) override {}
    bool has_status_poller() override { return false; }
    void set_poller_enabled(bool) override {}
    void poll_core_status(uint32_t, bool, bool) override {}
    void forget_kept_core_status(uint32_t) override {}
    void restart_poller_ramp() override {}
    void poll_all_cores() override {}
    void report_core_status(uint32_t) override {}
    void enable_async_status() override {}
    void notify_entity_changed_slow(const TCS_ID&) override {}
    void notify_entity_changed_now(const TCS_ID&) override {}
    void flush_entity_changes() override {}
    DBServ1_target_Impl* host_endpoint() override { return nullptr; }
    bool host_abort_requested() override { return false; }
    void watch_connection_death(void (*)()) override {}
    bool front_end_supports_async_status() override { return false; }
    bool front_end_explicit_download() override { return false; }
    bool front_end_supports_rmp_info() override { return false; }
    bool front_end_supports_run_control_groups() override { return false; }
    front_end_told* front_end_told_record() override { return nullptr; }
    void install_memory_hooks(bool, bool) override {}
};

class RefusingRequestPort : public dbserv_request_port {
public:
    bool request_read_memory(uint32_t, int32_t, uint64_t, MVALUE*) override { return false; }
    bool request_write_memory(uint32_t, int32_t, uint64_t, const MVALUE&) override { return false; }
    bool request_write_register(uint32_t, uint32_t, uint32_t) override { return false; }
    bool request_write_block(uint32_t, int32_t, uint64_t, uint32_t, uint32_t, uint8_t*) override { return false; }
    bool request_block_fill(uint32_t, int32_t, uint64_t, uint32_t, const MVALUE&) override { return false; }
    dbreq_result request_remove_breakpoint(uint32_t, int32_t, uint64_t, int32_t) override {
        return dbreq_result::failure;
    }
    dbreq_result request_set_syscall_breakpoint(dbcpu*) override { return dbreq_result::failure; }
    int32_t request_single_step(uint32_t, uint64_t, uint64_t*, int32_t, uint32_t) override { return StatFailure; }
    dbreq_result request_act_on_group(const rc_group_action*) override { return dbreq_result::failure; }
    void send_status_change(uint32_t, int32_t) override {}
    dbreq_result analyze_halted_core(dbprocess*, int32_t) override { return dbreq_result::failure; }
    void take_in_unseen_stops(const dbcpu*) override {}
    // Without the request layer there are no groups: the user is told.
    dbreq_result run_temporary_group(const TCS_ID*, uint32_t, uint32_t, const rc_group_action*) override {
        dbserv_print_message("Group support is required for the run-control mode.");
        return dbreq_result::failure;
    }
    dbreq_result apply_group_action_to_pid(uint32_t, const rc_group_action*) override { return dbreq_result::failure; }
    dbreq_result request_halt(uint32_t) override { return dbreq_result::failure; }
    void handle_target_syscall(dbprocess*, uint64_t) override {}
    void flush_pending_syscalls() override {}
    dbreq_result copy_syscall_breakpoint(dbcpu*) override { return dbreq_result::failure; }
    void install_group_hooks() override {}
};

class RefusingTracePort : public dbserv_trace_port {
public:
    TraceSession* create_trace_session(uint32_t) override { return nullptr; }
    char* trace_traceables_json() override { return nullptr; }
    void start_target_listeners(TCS_ENTITY*) override {}
};

// Installs one refusing port of each kind: what a test program starts
// with, and what a test puts back when it is done with its own.
void InstallRefusingPorts();
