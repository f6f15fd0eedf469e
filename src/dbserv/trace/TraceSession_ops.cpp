// Session operations: enable, disable, pause for reading and resume,
// restart, and the operations of a synchronised group. Hook failures make
// an operation answer 0 where they occur, leaving the flags set so far.
#include "dbserv/dbcore/dbserv_hooks.h"
#include "dbserv/trace/TraceSession.h"

namespace {

#define FOR_MEMBERS(m, session) \
    for (TraceSession* m = TraceSession_FirstMember(session); m; m = TraceSession_NextMember(session, m))

bool no_member_has_checker(TraceSession* session) { return TraceSession_GroupChecker(session) == nullptr; }

// The after-enable hooks of every member; with start-cores-with-triggers-
// last, the members without triggers first. 1, or 0 at the first failure.
int32_t after_enable_members(TraceSession* session) {
    // Without the split only pass 1 runs and the filter below is off. With it, pass 0 takes the
    // members whose has_triggers is 0 and pass 1 the others: for A with triggers and B without,
    // B's hook runs before A's.
    const bool split = session->syncer->start_cores_with_triggers_last != 0;
    for (int pass = split ? 0 : 1; pass < 2; ++pass) {
        FOR_MEMBERS(m, session) {
            if (split && (m->has_triggers != 0) != (pass == 1)) continue;
            if (m->hooks.after_enable && m->hooks.after_enable(m) != 1) return 0;
        }
    }
    return 1;
}

// Hooks go on all members or on none. One running member is enough to record ran_since_pause as 1
// at once; with all halted it is 0 and the hooks watch for a later run or step. stop_arming counts
// like a running member and is used up by one call.
void arm_run_hooks(TraceSession* session) {
    TraceSessionSyncer& g = *session->syncer;
    bool all_halted = true;
    FOR_MEMBERS(m, session) {
        if (g.stop_arming || !m->isTargetHalted(m->pid)) {
            all_halted = false;
            break;
        }
    }
    if (!all_halted) {
        g.ran_since_pause = 1;
    } else {
        g.ran_since_pause = 0;
        FOR_MEMBERS(m, session) {
            dbserv_add_hook(static_cast<int32_t>(m->pid), DBHOOK_RUN_OR_STEP, TraceSession_OnRunOrStep);
        }
    }
    g.stop_arming = 0;
}

void disarm_run_hooks(TraceSession* session) {
    FOR_MEMBERS(m, session) {
        dbserv_remove_hook(static_cast<int32_t>(m->pid), DBHOOK_RUN_OR_STEP, TraceSession_OnRunOrStep);
    }
}

}  // namespace

int32_t TraceSession_PreEnable(TraceSession* session) {
    if (session->hooks.pre_enable) {
        if (session->hooks.pre_enable(session) != 1) return 0;
        session->syncer->group_value = 0;
        session->syncer->value_set = 1;
    }
    return 1;
}

// The after_enable hooks are left to the callers. A failing enable hook returns before enabled is
// set, so no started event is sent.
int32_t TraceSession_Enable(TraceSession* session, bool call_enable_hook) {
    FOR_MEMBERS(m, session) {
        if (m->hooks.before_enable) m->hooks.before_enable(m);
    }
    // Must come before the test of collect_when_buffer_fills below, which reads the flag this call
    // copies from target_data.
    TraceServ_ApplyTargetData(session);
    if (session->lastUtdl()) trace_session_apply_utdl(session, session->lastUtdl());
    if (session->hooks.start) session->hooks.start(session->start_area);

    TraceSessionSyncer& g = *session->syncer;
    g.ran_since_pause = 0;
    session->buffer_not_cleared = 0;
    // While paused, the enable hook is not called: the session is only flagged as enabled, and
    // TraceSession_ResumeAfterReading calls the hook later.
    if (g.paused_for_reading) {
        arm_run_hooks(session);
    } else {
        if (call_enable_hook && session->hooks.enable && session->hooks.enable(session) != 1) return 0;
        g.last_retrieved_pid = 0;
        if (session->collect_when_buffer_fills && !session->custom_ready_for_data && no_member_has_checker(session)) {
            trace_session_events().watchBuffer(session);
        }
    }
    g.value_set = 0;
    if (!session->enabled) {
        session->enabled = 1;
        trace_session_events().started(session);
    }
    return 1;
}

int32_t TraceSession_EnableIfNeeded(TraceSession* session, bool call_enable_hook) {
    return session->enabled ? 1 : TraceSession_Enable(session, call_enable_hook);
}

// A failing disable hook changes only the answer: enabled is still cleared and the notification is
// sent as asked. During a pause the hook is skipped, as the pause has already stopped collection.
int32_t TraceSession_Disable(TraceSession* session, bool use_stop_notify, bool suppress_notification,
                             bool call_disable_hook) {
    if (!session->enabled) return 1;
    int32_t result = 1;
    if (!session->syncer->paused_for_reading && call_disable_hook && session->hooks.disable) {
        result = session->hooks.disable(session, use_stop_notify, suppress_notification, call_disable_hook) == 1;
    }
    session->enabled = 0;
    if (!session->keep_utdl_on_disable) trace_session_apply_utdl(session, ":trigger = off");
    if (!suppress_notification) {
        if (use_stop_notify && session->hooks.stop_notify) {
            session->hooks.stop_notify(session);
        } else {
            trace_session_events().stopped(session);
        }
    }
    return result;
}

// False does not forbid stopping. It makes TraceSession_PauseForReading and TraceSession_GroupStop
// call the stopping hook first and the before_disable hooks after it, instead of the other way
// round.
bool TraceSession_GroupMayStop(TraceSession* session) {
    if (!session->precise_trace_only_when_halted) return true;
    FOR_MEMBERS(m, session) {
        if (m->halt_marked && !m->isTargetHalted(m->pid)) return false;
    }
    return true;
}

int32_t TraceSession_PauseForReading(TraceSession* session) {
    TraceSessionSyncer& g = *session->syncer;
    // Calls the hooks directly, not TraceSession_Disable, so enabled stays set through the pause
    // and the resume knows there is something to start again.
    auto stop_action = [session] {
        if (session->hooks.pause) return session->hooks.pause(session);
        if (session->hooks.disable) return session->hooks.disable(session, false, false, true);
        return 1;
    };
    if (g.paused_for_reading) return 1;
    if (session->enabled) {
        const bool may_stop = TraceSession_GroupMayStop(session);
        if (!may_stop && stop_action() != 1) return 0;
        arm_run_hooks(session);
        FOR_MEMBERS(m, session) {
            if (m->hooks.before_disable) m->hooks.before_disable(m);
            m->re_enable_pending = 0;
        }
        if (may_stop && stop_action() != 1) return 0;
    }
    g.paused_for_reading = 1;
    return 1;
}

int32_t TraceSession_ResumeAfterReading(TraceSession* session) {
    TraceSessionSyncer& g = *session->syncer;
    if (!g.paused_for_reading) return 1;
    g.paused_for_reading = 0;
    disarm_run_hooks(session);
    if (!session->enabled) return 1;
    if (session->pre_enable_on_resume && g.ran_since_pause && TraceSession_PreEnable(session) != 1) return 0;
    bool re_enable = false;
    FOR_MEMBERS(m, session) {
        if (m->re_enable_pending) re_enable = true;
        m->re_enable_pending = 0;
    }
    // One pending member is enough for a full restart, which goes through pre-enable and applies
    // the target data again. Otherwise the session's enable hook is called directly, without
    // TraceSession_Enable, so no started event is sent from here.
    if (re_enable) {
        if (TraceSession_Restart(session, false, true) != 1) return 0;
    } else {
        if (session->hooks.enable && session->hooks.enable(session) != 1) return 0;
        g.last_retrieved_pid = 0;
        if (after_enable_members(session) != 1) return 0;
    }
    if (g.ran_since_pause) {
        FOR_MEMBERS(m, session) m->buffer_not_cleared = 1;
    }
    return 1;
}

int32_t TraceSession_Restart(TraceSession* session, bool no_clear, bool mark_others) {
    // A hook that asks for a restart while one is under way gets 1 and no second restart.
    if (session->restarting) return 1;
    session->restarting = 1;
    TraceSessionSyncer& g = *session->syncer;
    g.no_clear = g.no_clear_copy = no_clear ? 1 : 0;
    // The pause must end here, or TraceSession_Enable would arm the run hooks and leave the enable
    // hook uncalled.
    if (g.paused_for_reading) {
        disarm_run_hooks(session);
        g.paused_for_reading = 0;
    }
    FOR_MEMBERS(m, session) {
        if (m->hooks.before_enable) m->hooks.before_enable(m);
    }
    int32_t result;
    if (session->in_group) {
        result = TraceSession_GroupRestart(session, no_clear, mark_others);
    } else {
        if (session->hooks.before_disable) session->hooks.before_disable(session);
        // Stops at the first step that fails, in the order before_restart, pre-enable (left out
        // with no_clear), enable, after_enable. The failure lands in result instead of returning,
        // so restarting is cleared either way.
        result = (!session->hooks.before_restart || session->hooks.before_restart(session) == 1) &&
                 (no_clear || TraceSession_PreEnable(session) == 1) && TraceSession_Enable(session, true) == 1 &&
                 (!session->hooks.after_enable || session->hooks.after_enable(session) == 1);
    }
    session->restarting = 0;
    return result;
}

int32_t TraceSession_GroupStart(TraceSession* session) {
    bool first = true;
    FOR_MEMBERS(m, session) {
        // Only the first member is passed true, so the enable hook is called at most once for the
        // group; the others do their own set-up without it.
        if (TraceSession_EnableIfNeeded(m, first) != 1) {
            TraceSession_MarkAllDisabled(session);
            return 0;
        }
        first = false;
    }
    // While paused, the after_enable hooks wait for TraceSession_ResumeAfterReading.
    if (session->syncer->paused_for_reading) return 1;
    if (after_enable_members(session) != 1) {
        // Has to precede the marking, because TraceSession_Disable returns at once for a member
        // whose enabled is 0, and the disable hook would not run.
        TraceSession_GroupStop(session, false);
        TraceSession_MarkAllDisabled(session);
        return 0;
    }
    return 1;
}

int32_t TraceSession_GroupDisable(TraceSession* session, bool suppress_notification) {
    bool first = true;
    FOR_MEMBERS(m, session) {
        if (TraceSession_Disable(m, false, suppress_notification, first) != 1) return 0;
        first = false;
    }
    return 1;
}

int32_t TraceSession_GroupStop(TraceSession* session, bool suppress_notification) {
    const bool may_stop = TraceSession_GroupMayStop(session);
    if (!may_stop && TraceSession_GroupDisable(session, suppress_notification) != 1) return 0;
    FOR_MEMBERS(m, session) {
        if (m->hooks.before_disable) m->hooks.before_disable(m);
    }
    return may_stop ? TraceSession_GroupDisable(session, suppress_notification) : 1;
}

int32_t TraceSession_GroupRestart(TraceSession* session, bool no_clear, bool mark_others) {
    if (!no_clear && TraceSession_PreEnable(session) != 1) return 0;
    if (TraceSession_GroupStop(session, false) != 1 || TraceSession_GroupStart(session) != 1) return 0;
    // Marked after the start, since TraceSession_Enable sets buffer_not_cleared to 0 for the
    // member it enables.
    if (mark_others) {
        FOR_MEMBERS(m, session) {
            if (m != session) m->buffer_not_cleared = 1;
        }
    }
    return 1;
}

// Acts on a mixed group only. The late members are enabled without the enable hook, as part of the
// group is already on, and each gets its own after_enable hook except during a pause.
void TraceSession_GroupCatchUp(TraceSession* session) {
    bool some_enabled = false, some_disabled = false;
    FOR_MEMBERS(m, session) (m->enabled ? some_enabled : some_disabled) = true;
    if (!some_enabled || !some_disabled) return;
    FOR_MEMBERS(m, session) {
        if (m->enabled) continue;
        bool ok = TraceSession_Enable(m, false) == 1;
        if (ok && !session->syncer->paused_for_reading && m->hooks.after_enable) ok = m->hooks.after_enable(m) == 1;
        if (!ok) {
            TraceSession_MarkAllDisabled(session);
            TraceSession_GroupStop(session, false);
            return;
        }
    }
}

// Changes flags only: no disable hook is called, and one stopped event goes out for the given
// session, not one per member.
void TraceSession_MarkAllDisabled(TraceSession* session) {
    FOR_MEMBERS(m, session) m->enabled = 0;
    trace_session_events().stopped(session);
}

bool TraceSession_ReplayDeferred(TraceSession* session) {
    FOR_MEMBERS(m, session) {
        if (!m->deferred.pending) continue;
        // Copied and cleared before the event, so that a handler may store a new deferred entry
        // without it being wiped here.
        const TraceDeferredReady d = m->deferred;
        m->deferred = TraceDeferredReady{};
        trace_session_events().readyAgain(m, d);
        return true;
    }
    return false;
}

// Without the hook none of the outputs is written, so a caller that reads them has to set them
// beforehand.
void TraceSession_GetDataInfo(TraceSession* session, uint32_t* num_packets, uint32_t* trigger, uint32_t* result,
                              bool* buffer_wrapped, float* frequency) {
    session->trigger_for_data_ready = TRACE_TRIGGER_ANNOUNCED;
    session->pending_trigger = TRACE_NO_TRIGGER;
    if (session->hooks.get_data_info) {
        *result = static_cast<uint32_t>(
            session->hooks.get_data_info(session, num_packets, trigger, buffer_wrapped, frequency));
    }
}

int32_t TraceServ_ApplyTargetData(TraceSession* session) {
    session->collect_when_target_halts = session->target_data.collect_when_target_halts ? 1 : 0;
    session->collect_when_buffer_fills = session->target_data.collect_when_buffer_fills ? 1 : 0;
    auto hook = session->hooks.set_target_data;
    // The first group answers 1 whatever the hook says, the second passes the hook's answer on,
    // and any other arch gives the hook a null pointer. If the hook returns 0, arch 22 answers 0
    // but arch 3 answers 1.
    switch (session->target_data.arch) {
    case 0: case 3: case 4: case 5: case 8: case 11: case 14: case 17: case 18:
    case 21: case 25: case 29: case 32: case 35: case 39: case 41:
        if (hook) hook(session, &session->target_data.u);
        return 1;
    case 22: case 36: case 38: case 42: case 46:
        return hook ? hook(session, &session->target_data.u) : 1;
    default:
        return hook ? hook(session, nullptr) : 1;
    }
}
