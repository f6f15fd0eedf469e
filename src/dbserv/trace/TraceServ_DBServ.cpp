// The trace service's life, its registration with the trace server, the
// synchronizer, the messages it sends on its own, and the traceables
// document.
#include "dbserv/trace/TraceServ_DBServ.h"

#include <algorithm>

#include "dbserv/trace/TraceChecker.h"
#include "dbserv/trace/TraceConfigItems_struct.h"
#include "dbserv/trace/TraceSession.h"
#include "shared/gen_progenv.h"
#include "shared/gen_string.h"
#include "shared/gen_memory.h"
#include "shared/genout.h"
#include "shared/json/json_parse.h"
#include "shared/libcxxutil/TextBuffer.h"

TraceServConnector trace_serv_connector;
uint32_t (*trace_verification_mode_hook)(uint32_t id, uint32_t mode) = nullptr;
void (*trace_vm_registers_hook)(uint32_t id, uint32_t packet, TraceU32Array* reg_nums,
                                TraceU32Array* reg_vals) = nullptr;
int32_t (*trace_opcode_shadow_hook)(uint32_t pid, uint64_t address, uint8_t** bytes, uint32_t* length) = nullptr;

namespace {

constexpr int32_t kMasterArch = 25;
constexpr uint32_t kBufferSizeMaxCap = 0xfffff000u;

TraceServ_DBServ* g_service = nullptr;
int32_t g_synchronizer_id = -1;
bool g_no_halt = false;
bool g_fan_out = false;
JsonValue* g_traceables = nullptr;

// What the sessions report, turned into the service's messages and timers.
// Like the service's own senders, each does nothing while no service
// exists; the checker and the commander of a going session go with it
// whether or not the service is still there.
class ServiceEvents final : public TraceSessionEvents {
public:
    void started(TraceSession* session) override { TraceServ_SendStartNotification(session, false); }
    void stopped(TraceSession* session) override { TraceServ_QueueStopNotification(session); }
    void watchBuffer(TraceSession* session) override { new TraceChecker(session, false, false, false, false); }
    void readyAgain(TraceSession* member, const TraceDeferredReady& d) override {
        if (!g_service) return;
        g_service->msg_TraceReadyForData(static_cast<uint32_t>(member->id), true, d.now_due_to_halt,
                                         d.now_due_to_exit, false, d.retrieve_more, d.retrieve_more_bytes,
                                         d.retrieve_all);
    }
    int32_t joinedGroup(TraceSession* session) override {
        return TraceServ_SetupSynchronizer(static_cast<uint32_t>(session->id));
    }
    void groupEmptied() override { TraceServ_ResetSynchronizerId(); }
    void ending(TraceSession* session, bool others_remain) override {
        if (others_remain) TraceServ_SessionEnded(session->id);
        TraceServ_DropCommander(session);
        delete session->checker;  // clears the session's record
    }
    void lastSessionEnded() override { TraceServ_Shutdown(); }
};

ServiceEvents g_events;

}  // namespace

bool trace_serv_no_halt() { return g_no_halt; }

// The sessions report to the service from its first creation on; the
// events outlive every service, since sessions outlive a service whose
// connection failed.
TraceServ_DBServ::TraceServ_DBServ() {
    g_service = this;
    TraceSession_SetEvents(&g_events);
}

TraceServ_DBServ::~TraceServ_DBServ() {
    if (g_service == this) g_service = nullptr;
    if (connected) TraceSession_EndAll();
}

TraceServ_DBServ* TraceServ_Service() { return g_service; }

int32_t TraceServ_SynchronizerId() { return g_synchronizer_id; }
void TraceServ_ResetSynchronizerId() { g_synchronizer_id = -1; }

int32_t TraceServ_RegisterTraceable(uint32_t id, int32_t trace_arch, bool use_cwd, const char* working_dir,
                                    bool no_halt, const char* config_name) {
    bool ok = true;
    if (!g_service) {
        auto* service = new TraceServ_DBServ();
        if (!working_dir && use_cwd) working_dir = gen_getcwd();
        const char* name = trace_arch == kMasterArch ? "TraceServ.DBServerMaster" : "TraceServ.DBServer";
        ok = trace_serv_connector.connect && trace_serv_connector.connect(service, name, working_dir);
        service->connected = ok;
        // The connection holds its own reference; without one this ends the
        // service again.
        service->release();
    }
    if (ok && g_service) {
        uint32_t result = 0;
        bool generic = false;
        STPStatus status;
        g_service->send_TraceRegisterTraceable(id, config_name ? config_name : "", &result, &generic, nullptr,
                                               &status);
        ok = status.ok();
        if (g_service) g_service->traceserv_supports_generic_config = generic ? 1 : 0;
        if (ok) ok = TraceServ_SetupSynchronizer(id) == 1;
    } else {
        ok = false;
    }
    g_no_halt = no_halt;
    if (TraceSession* session = TraceSession_FindById(static_cast<int32_t>(id))) session->registered = 1;
    return ok ? 1 : 0;
}

int32_t TraceServ_SetupSynchronizer(uint32_t id) {
    TraceSession* session = TraceSession_FindById(static_cast<int32_t>(id));
    if (!session || !session->registered || !session->in_group || session->synchronizer_set) return 1;
    if (!g_service) return 0;
    if (g_synchronizer_id < 1) {
        const uint32_t syncarch = session->shared_buffer ? 2 : session->unshared_synchronizer ? 0 : 1;
        uint32_t sync_id = 0;
        g_service->send_TraceCreateSynchronizer(syncarch, &sync_id, nullptr, nullptr);
        g_synchronizer_id = static_cast<int32_t>(sync_id);
        if (g_synchronizer_id < 1) return 0;
    }
    if (!g_service) return 0;
    uint32_t result = 0;
    g_service->send_TraceSetSynchronizer(id, static_cast<uint32_t>(g_synchronizer_id), &result, nullptr, nullptr);
    // The session may have ended while the reply was awaited.
    session = TraceSession_FindById(static_cast<int32_t>(id));
    if (!session) return 0;
    session->synchronizer_set = 1;
    TraceSession_GroupCatchUp(session);
    return result != 0 ? 1 : 0;
}

void TraceServ_Shutdown() {
    if (g_service && trace_serv_connector.close) trace_serv_connector.close(g_service);
}

void TraceServ_SessionEnded(int32_t id) {
    if (g_service) g_service->send_TraceSessionEnded(static_cast<uint32_t>(id), false, nullptr, nullptr);
}

void TraceServ_SendPutDataInfo(TraceServ_DBServ* service, TraceSession* session, uint32_t num_packets,
                               uint32_t trigger, bool buffer_wrapped, bool due_to_halt, bool due_to_exit,
                               bool due_to_trigger, bool have_first_timetag, uint64_t first_timetag,
                               bool multicore_duplicate, bool sync) {
    if (!service) return;
    if (!TraceSession_IsCollector(session, 0) && !g_fan_out) num_packets = 0;
    if (session->waiting_for_done_with_old_data) {
        gen_warning("Sending TracePutDataInfo while waiting_for_done_with_old_data.\n");
    }
    session->waiting_for_done_with_old_data = 1;
    session->deferred = TraceDeferredReady{};
    if (num_packets != 0 && session->buffer_not_cleared) {
        session->buffer_not_cleared = 0;
        buffer_wrapped = true;
    }
    session->trigger_for_data_ready = TRACE_TRIGGER_ANNOUNCED;
    session->pending_trigger = TRACE_NO_TRIGGER;
    const uint32_t id = static_cast<uint32_t>(session->id);
    const bool in_group = session->in_group != 0;
    service->send_TracePutDataInfo(id, num_packets, trigger, buffer_wrapped, due_to_halt, due_to_exit, due_to_trigger,
                                   have_first_timetag, first_timetag, multicore_duplicate, sync, nullptr, nullptr);
    if (!in_group || g_fan_out) return;
    // The session may have gone while the message was written, and so may
    // any member while another's is: each is found again by its id.
    session = TraceSession_FindById(static_cast<int32_t>(id));
    if (!session) return;
    const bool shared_buffer = session->shared_buffer != 0;
    g_fan_out = true;
    for (const int32_t member : TraceSession_MemberIds(session)) {
        TraceSession* m = TraceSession_FindMember(static_cast<int32_t>(id), member);
        if (!m || member == static_cast<int32_t>(id)) continue;
        if (shared_buffer) {
            TraceServ_SendPutDataInfo(service, m, num_packets, trigger, buffer_wrapped, false, false, due_to_trigger,
                                      have_first_timetag, first_timetag, true, sync);
        } else {
            TraceServ_SendPutDataInfo(service, m, 0xffffffffu, 0xffffffffu, m->buffer_not_cleared != 0, false,
                                      false, due_to_trigger, false, 0, true, true);
        }
    }
    g_fan_out = false;
}

void trace_refresh_caps(TraceSession* session) {
    session->caps.buffer_size_max =
        static_cast<uint32_t>(std::min<uint64_t>(session->caps.buffer_size_max_64, kBufferSizeMaxCap));
}

void TraceServ_SendCapabilitiesChanged(TraceSession* session) {
    if (!g_service) return;
    trace_refresh_caps(session);
    TraceHardwareCaps caps = session->caps;
    if (!g_service->traceserv_supports_generic_config && caps.supports_generic_config) {
        TraceConfigItems_ToStruct(&session->syncer->items, TRACE_CONFIG_STRUCT_CAPS, &caps.u, session->descriptors);
    }
    g_service->send_TraceCapabilitiesChanged(static_cast<uint32_t>(session->id), caps, true, nullptr, nullptr);
}

uint32_t TraceServ_SendUtdlError(TraceSession* session, const char* text) {
    if (!g_service || !session) return 0;
    uint32_t result = 0;
    g_service->send_TraceUtdlError(static_cast<uint32_t>(session->id), text ? text : "", &result, nullptr, nullptr);
    return result;
}

void TraceServ_AddTraceable(uint32_t pid, uint32_t trace_arch, const char* name) {
    if (!g_traceables) {
        g_traceables = json_new_object();
        json_object_set(g_traceables, "traceables", json_new_array());
    }
    JsonValue* entry = json_new_object();
    json_object_set(entry, "PID", json_new_int(pid));
    json_object_set(entry, "TraceArchitecture", json_new_int(trace_arch));
    json_object_set(entry, "Name", json_new_string(name ? name : ""));
    JsonValue* list = nullptr;
    if (json_object_get(g_traceables, "traceables", &list)) json_array_append(list, entry);
}

char* TraceServ_GetTraceablesJson() {
    if (!g_traceables) return nullptr;
    TextBuffer text;
    json_write_compact(&text, g_traceables);
    return gen_strdup(text.text());
}

void TraceServ_ClearTraceables() {
    json_free(g_traceables);
    g_traceables = nullptr;
}
