// The trace service's handlers of the 21 messages from the trace server.
// Each finds the session whose traceable id the message names; without
// one it answers failure (or nothing) and changes nothing.
#include <algorithm>
#include <cstring>

#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/requests/dbreq_memory.h"
#include "dbserv/requests/dbreq_run.h"
#include "dbserv/trace/TraceChecker.h"
#include "dbserv/trace/TraceServ_DBServ.h"
#include "dbserv/trace/TraceSession.h"
#include "shared/gen_memory.h"
#include "shared/genout.h"
#include "tcserv/hooks/tcs_hostlink_vars.h"
#include "tcserv/tcs_entity.h"

bool trace_serv_no_halt();
void trace_refresh_caps(TraceSession* session);

namespace {

constexpr uint64_t kOpcodeBlock = 512;
constexpr uint32_t kOpcodeLength = 544;
constexpr int32_t kAnySpace = '?';

TraceSession* session_of(uint32_t id) { return TraceSession_FindById(static_cast<int32_t>(id)); }

void copy_items(TraceConfigItems* dst, const TraceConfigItems* src) { TraceConfigItems_assign(dst, src); }

// The request layer's 8-bit-element block read for the trace service:
// counts as a front-end request while it runs. 1 success.
int32_t read_target(uint32_t pid, int32_t space, uint64_t address, uint32_t count, uint32_t size, uint8_t* buffer,
                    uint32_t final_flag) {
    TCS_MemoryRequestScope depth;
    return ReadBlock(TCS_ID::fromPid(pid), space, address, count, size, buffer, final_flag) == dbreq_result::success
               ? 1
               : 0;
}

}  // namespace

void TraceServ_DBServ::msg_TraceGetHardwareCaps(uint32_t id, bool supports_generic_config, uint32_t* result,
                                                TraceHardwareCaps* data) {
    TraceSession* s = session_of(id);
    if (!s) return;
    trace_refresh_caps(s);
    *data = s->caps;
    *result = s->caps.data_is_valid ? 1 : 0;
    if (!supports_generic_config && s->caps.supports_generic_config) {
        TraceConfigItems_ToStruct(&s->syncer->items, TRACE_CONFIG_STRUCT_CAPS, &data->u, s->descriptors);
    }
}

void TraceServ_DBServ::msg_TraceStart(uint32_t id, bool no_clear, uint32_t* result, TraceConfigItems*) {
    TraceSession* s = session_of(id);
    if (!s) return;
    TraceSessionSyncer& g = *s->syncer;
    if (TraceConfigItems_getNum(&g.items, "traceserv version") < 7) {
        if (!s->enabled || !g.paused_for_reading) TraceSession_PreEnable(s);
        if (!s->in_group) {
            *result = static_cast<uint32_t>(TraceSession_EnableIfNeeded(s, true));
            if (s->hooks.after_enable) s->hooks.after_enable(s);
        } else {
            *result = static_cast<uint32_t>(TraceSession_GroupStart(s));
        }
        return;
    }
    if (TraceSession_NobodyWaits(s)) {
        g.no_clear = no_clear ? 1 : 0;
        *result = static_cast<uint32_t>(TraceSession_Restart(s, no_clear, false));
        return;
    }
    TraceSession_PreEnable(s);
    g.start_pending = 1;
    *result = 1;
}

void TraceServ_DBServ::msg_TraceStop(uint32_t id, bool suppress_notification, uint32_t* result,
                                     uint8_t* read_unknown_from_target) {
    TraceSession* s = session_of(id);
    if (!s) return;
    *read_unknown_from_target = s->hooks.read_unknown_from_target ? s->hooks.read_unknown_from_target(s) : 0;
    s->syncer->start_pending = 0;
    if (s->in_group) {
        *result = static_cast<uint32_t>(TraceSession_GroupStop(s, suppress_notification));
        return;
    }
    const bool may_stop = TraceSession_GroupMayStop(s);
    if (may_stop && s->hooks.before_disable) s->hooks.before_disable(s);
    *result = static_cast<uint32_t>(TraceSession_Disable(s, false, suppress_notification, true));
    if (!may_stop && s->hooks.before_disable) s->hooks.before_disable(s);
}

void TraceServ_DBServ::msg_TraceSetUtdl(uint32_t id, const char* utdl_str, uint32_t* result) {
    TraceSession* s = session_of(id);
    if (!s) return;
    const int32_t answer = trace_session_apply_utdl(s, utdl_str);
    *result = static_cast<uint32_t>(answer);
    // Applying runs requests to the front end; the session may be gone.
    if (answer == 1 && (s = session_of(id)) != nullptr) {
        s->setLastUtdl(utdl_str);
        s->utdl_applied = 1;
    }
}

void TraceServ_DBServ::msg_TraceGetDataInfo(uint32_t id, uint32_t* num_packets, uint32_t* trigger, uint32_t* result,
                                            bool* buffer_wrapped, float* frequency) {
    if (TraceSession* s = session_of(id)) {
        TraceSession_GetDataInfo(s, num_packets, trigger, result, buffer_wrapped, frequency);
    }
}

void TraceServ_DBServ::msg_TraceGetPhysicalBufferSize(uint32_t id, uint64_t* bytes, uint64_t* incremental_bytes,
                                                      bool* have_incremental_bytes, uint32_t* result) {
    TraceSession* s = session_of(id);
    if (!s || !s->hooks.physical_buffer_size) return;
    *have_incremental_bytes = true;
    *result = static_cast<uint32_t>(s->hooks.physical_buffer_size(s, bytes, incremental_bytes));
}

void TraceServ_DBServ::msg_TraceReadyForData(uint32_t id, bool now, bool now_due_to_halt, bool now_due_to_exit,
                                             bool done_with_old_data, bool retrieve_more,
                                             uint64_t retrieve_more_bytes, bool retrieve_all) {
    TraceSession* s = session_of(id);
    if (!s) return;
    if (s->waiting_for_done_with_old_data && done_with_old_data) {
        s->waiting_for_done_with_old_data = 0;
        if (s->deferred.pending) {
            const TraceDeferredReady d = s->deferred;
            s->deferred = TraceDeferredReady{};
            if (!d.now_due_to_halt) {
                now_due_to_halt = false;
            } else if (!now) {
                now_due_to_halt = true;
            }
            if (d.now_due_to_exit) now_due_to_exit = true;
            now = true;
        }
    }
    if (!TraceSession_NobodyWaits(s)) {
        if (now) {
            s->deferred = TraceDeferredReady{1, now_due_to_halt, now_due_to_exit, retrieve_more, retrieve_more_bytes,
                                             retrieve_all};
        }
        return;
    }
    if (!now && TraceSession_ReplayDeferred(s)) return;
    TraceSessionSyncer& g = *s->syncer;
    if (!now && g.start_pending) {
        g.start_pending = 0;
        TraceSession_Restart(s, false, false);
        return;
    }
    if (s->custom_ready_for_data) {
        if (s->hooks.ready_for_data) {
            s->hooks.ready_for_data(s, now, now_due_to_halt, now_due_to_exit, retrieve_more, retrieve_more_bytes,
                                    retrieve_all);
        }
        return;
    }
    const bool collects = s->enabled && s->collect_when_buffer_fills;
    if (!g.paused_for_reading) {
        if (now) {
            if (s->checker) {
                s->checker->rearm(now_due_to_halt, now_due_to_exit);
            } else {
                new TraceChecker(s, true, true, now_due_to_halt, now_due_to_exit);
            }
        } else if (collects && !TraceSession_GroupChecker(s)) {
            new TraceChecker(s, true, false, false, false);
        }
        return;
    }
    if (now) {
        TraceServ_SendPutDataInfo(this, s, 0, 0, false, false, false, false, false, 0, false, true);
        return;
    }
    TraceSession_ResumeAfterReading(s);
    if ((s = session_of(id)) != nullptr && s->enabled && s->collect_when_buffer_fills && !TraceSession_GroupChecker(s)) {
        new TraceChecker(s, false, false, false, false);
    }
}

void TraceServ_DBServ::msg_TraceDataRequest(uint32_t id, uint32_t start, uint32_t num_probe, uint32_t num,
                                            uint32_t shm_key, bool backwards) {
    TraceSession* s = session_of(id);
    if (!s) {
        send_TraceDataReady(id, 0, 0, 0, false, nullptr, nullptr);
        return;
    }
    if (s->queue_data_requests) {
        s->pending_requests.push_back({start, num_probe, num, shm_key, backwards ? 1u : 0u});
        return;
    }
    s->backwards = backwards ? 1 : 0;
    if (!s->view || s->shm_key != shm_key) TraceSession_MapSharedMemory(s, shm_key);
    if (s->view) {
        if (s->pending_trigger != TRACE_NO_TRIGGER) {
            s->trigger_for_data_ready = s->pending_trigger;
            s->pending_trigger = TRACE_NO_TRIGGER;
        }
        if (s->hooks.before_retrieve) s->hooks.before_retrieve(s, &start, num_probe, &num);
        if (!backwards && !TraceSession_IsCollector(s, start)) {
            num = 0;
        } else {
            const int32_t answer =
                s->hooks.retrieve ? s->hooks.retrieve(s, &start, num_probe, &num, s->view, TRACE_SHM_SIZE) : 0;
            if (answer != 1) {
                send_TraceDataReady(id, 0, 0, 0, false, nullptr, nullptr);
                gen_warning("Error retrieving trace");
                return;
            }
            s->syncer->last_retrieved_pid = s->pid;
        }
    } else {
        num = 0;
    }
    const int32_t trigger = s->trigger_for_data_ready;
    send_TraceDataReady(id, start, num, static_cast<uint32_t>(trigger), false, nullptr, nullptr);
    if ((s = session_of(id)) != nullptr && static_cast<uint32_t>(s->trigger_for_data_ready) < 0xfffffffeu) {
        s->trigger_for_data_ready = TRACE_NO_TRIGGER;
    }
}

void TraceServ_DBServ::msg_TraceGetOpcodes(uint32_t id, uint32_t space, uint32_t address, uint64_t address64,
                                           uint32_t* start, uint64_t* start64, uint32_t* length, uint8_t** data) {
    TraceSession* s = session_of(id);
    auto fail = [&] {
        *start = 0xffffffffu;
        *start64 = ~0ull;
    };
    if (!s) {
        fail();
        *length = 0;
        return;
    }
    const uint32_t pid = s->pid;
    const int32_t memory_space = space == 0 ? kAnySpace : static_cast<int32_t>(space);
    const uint64_t block = (address64 != 0 ? address64 : address) & ~(kOpcodeBlock - 1);
    *start64 = block;
    *start = static_cast<uint32_t>(block);
    uint32_t count = block == 0xfffffe00ull || block == 0xfffffffffffffe00ull ? 512 : kOpcodeLength;
    *length = count;
    *data = static_cast<uint8_t*>(gen_calloc_hook(count, 1));
    if (!*data) {
        fail();
        *length = 0;
        return;
    }

    TCS_MemoryRequestScope depth;
    bool resume = false;
    if (!trace_serv_no_halt()) {
        dbreq_status_data status{};
        if (CheckStatus(pid, status) == StatRunning) {
            if (HaltProcess(pid, 0) != dbreq_result::success) {
                fail();
                return;
            }
            resume = CheckStatus(pid, status) == StatHalted;
        }
    }
    if (read_target(pid, memory_space, block, count, 0, *data, 1) != 1) {
        std::memset(*data, 0, count);
        if (read_target(pid, memory_space, block, 512, 0, *data, 1) == 1) {
            *length = count = 512;
        } else {
            std::memset(*data, 0, count);
            fail();
        }
    }
    if (trace_opcode_shadow_hook) {
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t* bytes = nullptr;
            uint32_t n = 0;
            if (trace_opcode_shadow_hook(pid, block + i, &bytes, &n) == 1 && bytes) {
                std::memcpy(*data + i, bytes, std::min(count - i, n));
            }
            gen_free_hook(bytes);
        }
    }
    // The data is read; a core that will not resume shows it in its status.
    if (resume) static_cast<void>(ResumeProcess(pid, 1, 0, 0));
    *start = static_cast<uint32_t>(*start64);
}

void TraceServ_DBServ::msg_TraceSetTriggerPosition(uint32_t id, uint32_t percentage, uint32_t* result) {
    TraceSession* s = session_of(id);
    if (!s) return;
    const double fraction = static_cast<int32_t>(percentage) / 1000000000.0;
    if (s->hooks.set_trigger_position) s->hooks.set_trigger_position(s, fraction);
    *result = 1;
}

void TraceServ_DBServ::msg_TraceSetTargetData(uint32_t id, TraceTargetData data,
                                              bool traceserv_supports_generic_config_, uint32_t* result) {
    TraceSession* s = session_of(id);
    if (!s) return;
    if (!traceserv_supports_generic_config_ && s->caps.supports_generic_config) {
        TraceConfigItems_FromStruct(&s->syncer->items, TRACE_CONFIG_STRUCT_TARGET_DATA, &data.u, s->descriptors);
    }
    if (s->in_group) {
        *result = 1;
        // A member's hook may wait on its target, and sessions may end
        // meanwhile: each member is found again by its id.
        for (const int32_t member : TraceSession_MemberIds(s)) {
            TraceSession* m = TraceSession_FindMember(static_cast<int32_t>(id), member);
            if (!m) continue;
            m->target_data = data;
            if (const int32_t answer = TraceServ_ApplyTargetData(m); answer != 1) {
                *result = static_cast<uint32_t>(answer);
                break;
            }
        }
        return;
    }
    s->target_data = data;
    *result = static_cast<uint32_t>(TraceServ_ApplyTargetData(s));
}

void TraceServ_DBServ::msg_TraceSetIncrementalRetrieve(uint32_t id, bool enabled) {
    if (TraceSession* s = session_of(id)) s->syncer->incremental_retrieve = enabled ? 1 : 0;
}

void TraceServ_DBServ::msg_TraceSetTaskTrace(uint32_t id, bool enabled) {
    TraceSession* s = session_of(id);
    if (!s || (s->task_trace != 0) == enabled) return;
    s->task_trace = enabled ? 1 : 0;
    if (s->lastUtdl()) trace_session_apply_utdl(s, s->lastUtdl());
}

void TraceServ_DBServ::msg_TraceSetVerificationMode(uint32_t id, uint32_t mode, uint32_t* result) {
    if (trace_verification_mode_hook) *result = trace_verification_mode_hook(id, mode);
}

void TraceServ_DBServ::msg_TraceVMGetRegisters(uint32_t id, uint32_t packet, TraceU32Array* reg_nums,
                                               TraceU32Array* reg_vals) {
    if (trace_vm_registers_hook) trace_vm_registers_hook(id, packet, reg_nums, reg_vals);
}

void TraceServ_DBServ::msg_TraceSessionEnding(uint32_t id) {
    TraceSession* s = session_of(id);
    if (!s) return;
    if (s->waiting_for_done_with_old_data) {
        msg_TraceReadyForData(id, false, false, false, true, false, 0, false);
        s = session_of(id);
        if (!s) return;
    }
    // Ending the last session may close the connection and with it drop
    // the last reference to this service while its handler still runs.
    addRef();
    TraceSession_End(s);
    release();
}

void TraceServ_DBServ::msg_ReadRegister(uint32_t pid, uint32_t reg_num, uint8_t* retcode, uint32_t* value) {
    // Register numbers are 16-bit: a wider one names no register, not the
    // one its low bits name.
    if (reg_num > 0xffff) {
        *retcode = 0;
        return;
    }
    TCS_MemoryRequestScope depth;
    *retcode = ReadRegister(pid, static_cast<uint16_t>(reg_num), value) == dbreq_result::success ? 1 : 0;
}

void TraceServ_DBServ::msg_ReadMemory64(uint32_t pid, uint64_t addr, uint8_t* retcode, uint64_t* value) {
    uint8_t bytes[8] = {};
    *retcode = read_target(pid, 0, addr, 8, 1, bytes, 0) == 1 ? 1 : 0;
    std::memcpy(value, bytes, sizeof bytes);
}

void TraceServ_DBServ::msg_TraceGetConfigItems(uint32_t id, uint32_t* result, TraceConfigItems* items) {
    TraceSession* s = session_of(id);
    if (!s) return;
    TraceConfigItems& group_items = s->syncer->items;
    if (s->hooks.get_config_items) {
        *result = static_cast<uint32_t>(s->hooks.get_config_items(s, items));
    } else {
        copy_items(items, &group_items);
        *result = 1;
    }
    const TraceConfigItem* stop = TraceConfigItems_findItem(&group_items, "No New Items After Get Config Items");
    if (stop && stop->type == TRACE_CONFIG_BOOL && TraceConfigItems_getBool(&group_items, stop->name)) {
        group_items.state.allow_new_items = 0;
    }
}

void TraceServ_DBServ::msg_TraceSetConfigItems(uint32_t id, TraceConfigItems items, bool supports_items_changed,
                                               uint32_t* result, bool* items_changed, TraceConfigItems* items_out) {
    TraceSession* s = session_of(id);
    if (!s) return;
    TraceSessionSyncer& g = *s->syncer;
    if (!g.set_items) {
        copy_items(&g.items, &items);
        *result = 1;
        return;
    }
    TraceConfigItems scratch;
    TraceConfigItems_initCopy(&scratch, &items);
    *result = static_cast<uint32_t>(g.set_items(s, &scratch));
    if (*result == 1) copy_items(&g.items, &scratch);
    traceconfigitems_destroy(&scratch);
    if (!g.items_changed) return;
    g.items_changed = 0;
    if (g.capabilities_changed) {
        g.capabilities_changed = 0;
        for (const int32_t member : TraceSession_MemberIds(s)) {
            if (TraceSession* m = TraceSession_FindMember(static_cast<int32_t>(id), member)) {
                TraceServ_SendCapabilitiesChanged(m);
            }
        }
    } else if (supports_items_changed) {
        *items_changed = true;
        copy_items(items_out, &g.items);
    } else {
        TraceServ_SendCapabilitiesChanged(s);
    }
}

void TraceServ_DBServ::msg_TraceAbortDownload(uint32_t id) {
    TraceSession* s = session_of(id);
    if (!s) return;
    if (s->queue_data_requests) {
        const size_t queued = s->pending_requests.size();
        s->pending_requests.clear();
        for (size_t i = 0; i < queued; ++i) send_TraceDataReady(id, 0, 0, 0, false, nullptr, nullptr);
    }
    if ((s = session_of(id)) != nullptr && s->hooks.abort_download) s->hooks.abort_download(s);
}
