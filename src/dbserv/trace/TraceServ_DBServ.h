// The trace service: this server's end of the TraceServ1 interface. The
// trace server configures, starts and stops trace collection on the
// cores through it, learns how much data waits and has the data copied
// into shared memory. Each handler finds the session named by the
// message's id (TraceSession.h) and works on it.
//
// There is one service at a time, created by the first successful
// registration of a traceable and connected to the trace server through
// the connector below. It is reference counted like every STP endpoint:
// the connection holds it; when the last reference goes the service
// pointer is cleared and every remaining session ends. What the sessions
// report (TraceSessionEvents) the service turns into its messages and
// timers; the first service hands those events to the sessions, and they
// stay for later services.
//
// Main thread only. Senders that wait for a reply run the event loop
// re-entrantly, so handlers and timers may run inside them.
#pragma once

#include <cstdint>

#include "protocols/TraceServ1_dbserver_Impl.h"

class TraceSession;

// How the service reaches the trace server. connect ties the endpoint to
// the named service ("TraceServ.DBServer" or "TraceServ.DBServerMaster")
// with the working directory (may be null) and answers whether that
// worked; the connection then holds a reference to the endpoint until
// close drops it. Without connect no trace server can be reached and
// every registration fails. Installed by the program (the service-router
// client) or a test.
struct TraceServConnector {
    bool (*connect)(TraceServ1_dbserver_Impl* endpoint, const char* service_name, const char* working_dir) = nullptr;
    void (*close)(TraceServ1_dbserver_Impl* endpoint) = nullptr;
};
extern TraceServConnector trace_serv_connector;

class TraceServ_DBServ : public TraceServ1_dbserver_Impl {
public:
    // Records itself as the service.
    TraceServ_DBServ();
    // Clears the service pointer and, when the service was connected,
    // ends every remaining session (a service whose connection failed
    // leaves the sessions for a later registration).
    ~TraceServ_DBServ() override;

    // The trace server's connection going away changes nothing here.
    void connectionDown() override {}

#define TRACESERV_DECLARE_HANDLER(name, pure, types, named) void msg_##name named override;
    TraceServ1_HANDLERS(TRACESERV_DECLARE_HANDLER)
#undef TRACESERV_DECLARE_HANDLER

    uint8_t traceserv_supports_generic_config = 0;
    bool connected = false;
};

// The service, or null.
TraceServ_DBServ* TraceServ_Service();

// Registers the traceable id (after its session exists): creates and
// connects the service on first use, then TraceRegisterTraceable and the
// synchronizer. 1 or 0.
int32_t TraceServ_RegisterTraceable(uint32_t id, int32_t trace_arch, bool use_cwd, const char* working_dir,
                                    bool no_halt, const char* config_name);
int32_t TraceServ_SetupSynchronizer(uint32_t id);
// Closes the service connection when the service exists.
void TraceServ_Shutdown();
// Sends TraceSessionEnded when the service exists.
void TraceServ_SessionEnded(int32_t id);
void TraceServ_SendPutDataInfo(TraceServ_DBServ* service, TraceSession* session, uint32_t num_packets,
                               uint32_t trigger, bool buffer_wrapped, bool due_to_halt, bool due_to_exit,
                               bool due_to_trigger, bool have_first_timetag, uint64_t first_timetag,
                               bool multicore_duplicate, bool sync);
void TraceServ_SendCapabilitiesChanged(TraceSession* session);
// The trace server's result, 0 without a service.
uint32_t TraceServ_SendUtdlError(TraceSession* session, const char* text);

// The synchronizer id (-1: none yet).
int32_t TraceServ_SynchronizerId();
void TraceServ_ResetSynchronizerId();

// The traceables document ("traceables": [{"PID", "TraceArchitecture",
// "Name"}]): a new compact JSON text (release with gen_free_hook) or null
// when nothing was added.
void TraceServ_AddTraceable(uint32_t pid, uint32_t trace_arch, const char* name);
char* TraceServ_GetTraceablesJson();
void TraceServ_ClearTraceables();

// Optional hooks nothing installs: verification mode (id, mode) → result;
// virtual-machine registers (id, packet, numbers, values); the opcode
// shadow (pid, address, out bytes from gen_calloc_hook, out length) → 1
// when the bytes are valid.
extern uint32_t (*trace_verification_mode_hook)(uint32_t id, uint32_t mode);
extern void (*trace_vm_registers_hook)(uint32_t id, uint32_t packet, TraceU32Array* reg_nums,
                                       TraceU32Array* reg_vals);
extern int32_t (*trace_opcode_shadow_hook)(uint32_t pid, uint64_t address, uint8_t** bytes, uint32_t* length);
