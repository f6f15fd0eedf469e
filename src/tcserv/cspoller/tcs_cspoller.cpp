/*
 * Reads core statuses through a replaceable function and passes what changed to the host link.
 * reportStatus answers one query and, on finding a core running, enters it or its run group in
 * pollme; pollAll later goes through that map, ends the watch of what stopped, then goes through
 * the separate set pollmePids. nextDelay spaces these passes by lastPoll and a ramp that activity
 * restarts. Reads and sends may end with the poller deleted, so methods test destroyedDuringRead()
 * before touching members again. Cached and last-sent records are deep copies released by hand;
 * reports borrow the reader's words.
 */
#include "tcserv/cspoller/tcs_cspoller.h"

#include <cstring>
#include <vector>

#include "dbserv/requests/dbreq_run.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ut_system.h"

// The copy is as long as the record's byte view, so dbreq_status_data must be at least that large.
int32_t tcs_check_status_from_requests(uint32_t pid, TCS_XTRA_DATA* data) {
    dbreq_status_data words = {};
    const int32_t status = CheckStatus(pid, words);
    std::memcpy(data->bytes, words, sizeof(data->bytes));
    return status;
}

int32_t (*tcs_check_status_request)(uint32_t pid, TCS_XTRA_DATA* data) = tcs_check_status_from_requests;
CSPoller* lastDestroyedPoller = nullptr;

void readCoreStatus(uint32_t pid, TCS_XTRA* xtra) {
    xtra->haveMinor = 0;
    const int32_t which = tcs_check_status_request ? tcs_check_status_request(pid, &xtra->data) : StatFailure;
    xtra->which = static_cast<TCS_STATUS_CODE>(which);
}

namespace {

void clearedRecord(TCS_XTRA* x) {
    *x = TCS_XTRA{};
    tcs_xtra_init(x);
}

// The report shares x's pointers and owns nothing, so it must be sent while the words that x
// refers to still exist.
TCS_STATUS_REPORT makeReport(uint32_t pid, uint8_t cacheValue, const TCS_XTRA& x) {
    TCS_STATUS_REPORT report{};
    report.tcs_id = TCS_ID::fromPid(pid);
    report.cacheValue = cacheValue;
    report.xtra = x;  // a plain copy: the words stay the reader's
    report.reg_value_pairs = U32_ARRAY{0, nullptr};
    return report;
}

}  // namespace

// ---- Status cache ----

CSPoller::StatusCache::~StatusCache() {
    for (auto& entry : entries) tcs_xtra_destroy(&entry.second);
}

// On a hit, out is overwritten with a deep copy of its own; on a miss it is left untouched.
bool CSPoller::StatusCache::lookup(const TCS_ID& id, TCS_XTRA* out) const {
    auto it = entries.find(id);
    if (it == entries.end()) return false;
    tcs_xtra_copy(out, &it->second);
    return true;
}

// The old entry goes first because emplace keeps an existing key's value, which would leave the
// new copy without an owner. As the erase destroys that entry, xtra must not refer to the cached
// record itself.
void CSPoller::StatusCache::store(const TCS_ID& id, const TCS_XTRA& xtra) {
    erase(id);
    TCS_XTRA copy;
    tcs_xtra_copy(&copy, &xtra);
    entries.emplace(id, copy);
}

void CSPoller::StatusCache::erase(const TCS_ID& id) {
    auto it = entries.find(id);
    if (it == entries.end()) return;
    tcs_xtra_destroy(&it->second);
    entries.erase(it);
}

// ---- The poller ----

CSPoller::CSPoller(STPTransport* transport_, CSPollerLink* hostLink_, int64_t minDelay_, int64_t maxDelay_,
                   int64_t rampLength_, bool runMode_)
    : hostLink(hostLink_),
      transport(transport_),
      minDelay(minDelay_),
      maxDelay(maxDelay_),
      rampLength(rampLength_),
      lastPoll(ut_time_ms()),
      runMode(runMode_) {
    // A new poller may get the address of the one destroyed last; with the mark left in place,
    // each of its operations would take it for deleted and stop after the first read.
    if (lastDestroyedPoller == this) lastDestroyedPoller = nullptr;
}

CSPoller::~CSPoller() {
    for (auto& entry : lastSentByPid) tcs_xtra_destroy(&entry.second);
    lastDestroyedPoller = this;
}

// System halts and resumes count as running here, so they keep a watch alive in reportStatus and
// pollGroup; pollThread tells them apart itself.
bool CSPoller::isRunningStatus(int32_t which) {
    return which == StatRunning || which == StatSystemHalted || which == StatSystemResumed;
}

bool CSPoller::isCached(uint32_t pid) const { return statusCache.contains(TCS_ID::fromPid(pid)); }

// With minDelay 10, maxDelay 110 and rampLength 1000, halfway up the ramp (t = 500) the interval
// is 10 + 100 * 250000 / 1000000 = 35 ms; if the last poll was 20 ms ago, the answer is 15. Past
// rampEnd, which is 0 until the first restart, the interval is maxDelay.
int64_t CSPoller::nextDelay(int64_t now) {
    // The wall clock was set back: without this the wait would grow by the size of the step.
    if (now < lastPoll) {
        restartRamp();
        return 0;
    }
    if (now >= rampEnd) return lastPoll + maxDelay - now;
    const int64_t t = now - (rampEnd - rampLength);
    return lastPoll + minDelay + ((maxDelay - minDelay) * t * t) / (rampLength * rampLength) - now;
}

void CSPoller::restartRamp() { rampEnd = ut_time_ms() + rampLength; }

void CSPoller::setPollMe(const TCS_ID& id, bool report) { pollme[id] = report; }
void CSPoller::setPollMe(uint32_t pid, bool report) { setPollMe(TCS_ID::fromPid(pid), report); }
bool CSPoller::removePollMe(const TCS_ID& id) { return pollme.erase(id) != 0; }
bool CSPoller::removePollMe(uint32_t pid) { return removePollMe(TCS_ID::fromPid(pid)); }

// The result tells whether the pid was watched under its own Thread id; a watch on its run group
// stays.
bool CSPoller::forgetPid(uint32_t pid) {
    statusCache.erase(TCS_ID::fromPid(pid));
    return removePollMe(pid);
}

void CSPoller::forgetCachedStatus(uint32_t pid) { statusCache.erase(TCS_ID::fromPid(pid)); }

TCS_ID CSPoller::getRunGroup(uint32_t pid) const {
    auto it = runGroups.find(pid);
    return it == runGroups.end() ? TCS_ID_INVALID : it->second;
}

// Leaves the old pool before joining the new one, so that a pid is in one pool at most. A group of
// type 0 means no group. The old pool may stay behind empty, which pollGroup takes as nothing left
// to watch.
void CSPoller::setRunGroup(uint32_t pid, const TCS_ID& group) {
    auto it = runGroups.find(pid);
    if (it != runGroups.end()) pools[it->second].erase(pid);
    if (group.getType() == 0) {
        if (it != runGroups.end()) runGroups.erase(it);
        return;
    }
    runGroups[pid] = group;
    pools[group].insert(pid);
}

void CSPoller::addPollmePid(uint32_t pid) {
    pollmePids.insert(pid);
    // This stays set even after pollProcesses takes pid 0 out of the set again.
    if (pid == 0) pidZeroPolled = true;
}

void CSPoller::sendReports(uint32_t pid, uint8_t cacheValue, const TCS_XTRA& x, const TCS_STATUS_REPORT* reports,
                           uint32_t count) {
    if (!hostLink) return;
    TCS_STATUS_REPORT_LIST list{count, const_cast<TCS_STATUS_REPORT*>(reports)};
    hostLink->sendPolledStatus(pid, cacheValue, x, list);
}

void CSPoller::reportStatus(uint32_t pid, TCS_XTRA* out) {
    if (!out) return;
    // Only the poller's passes drop a cached status. A disabled poller makes
    // none (coherent status reads the cores itself), so it answers from a
    // fresh read: a cached "running" would outlive the core's next stop.
    if (enabled && statusCache.lookup(TCS_ID::fromPid(pid), out)) return;
    TCS_XTRA x;
    clearedRecord(&x);
    readCoreStatus(pid, &x);
    // The poller is gone, so out is left as the caller passed it.
    if (destroyedDuringRead()) return;
    const TCS_ID group = getRunGroup(pid);
    const TCS_ID watched = group != TCS_ID_INVALID ? group : TCS_ID::fromPid(pid);
    if (!isRunningStatus(x.which)) {
        removePollMe(watched);
    } else if (pollmePids.count(pid) == 0 && (enabled || pollme.count(watched) == 0)) {
        // Without the cache, a core seen running is reported once, until it
        // is seen stopped.
        if (group != TCS_ID_INVALID) {
            // setRunGroup enters a pid in runGroups and in the pool together, so the pool holds at
            // least this pid.
            const std::set<uint32_t>& pool = pools[group];
            GEN_CHECK(pool.size() > 0);
            std::vector<TCS_STATUS_REPORT> reports;
            // One read stands for the whole group: each core of the pool is cached and reported
            // with the status read from pid.
            for (uint32_t core : pool) {
                if (enabled) statusCache.store(TCS_ID::fromPid(core), x);
                reports.push_back(makeReport(core, 1, x));
            }
            setPollMe(group, true);
            sendReports(0, 1, x, reports.data(), static_cast<uint32_t>(reports.size()));
        } else {
            if (enabled) statusCache.store(TCS_ID::fromPid(pid), x);
            setPollMe(pid, true);
            const TCS_STATUS_REPORT report = makeReport(pid, 1, x);
            sendReports(pid, 1, x, &report, 1);
        }
        if (destroyedDuringRead()) return;
        restartRamp();
    }
    tcs_xtra_copy(out, &x);
}

// A watched group is stopped when every core of its pool reads stopped;
// false when the poller went away during a read.
bool CSPoller::pollGroup(const TCS_ID& id, bool report, std::set<TCS_ID>& stoppedIds) {
    auto found = pools.find(id);
    // A copy, because the reads below run the event loop, which may change the pools while this
    // loop goes over them.
    const std::set<uint32_t> pool = found == pools.end() ? std::set<uint32_t>{} : found->second;
    if (pool.empty()) {
        // Its cores all moved elsewhere: nothing is left to watch.
        stoppedIds.insert(id);
        return true;
    }
    TCS_XTRA x;
    clearedRecord(&x);
    std::vector<TCS_STATUS_REPORT> reports;
    for (uint32_t core : pool) {
        readCoreStatus(core, &x);
        if (destroyedDuringRead()) return false;
        // One running core keeps the whole group watched, and the reports gathered so far are
        // discarded. With a pool of 1 (stopped) and 2 (running), core 1 loses its cached status,
        // but nothing is sent.
        if (isRunningStatus(x.which)) return true;
        statusCache.erase(TCS_ID::fromPid(core));
        if (report) reports.push_back(makeReport(core, asyncStatus, x));
    }
    stoppedIds.insert(id);
    if (report) sendReports(0, asyncStatus, x, reports.data(), static_cast<uint32_t>(reports.size()));
    return !destroyedDuringRead();
}

// A plain running core is news only if the previous pass saw it system halted: it is then reported
// but stays watched. A system halt is just remembered for the next pass, and a system resume does
// nothing. Other statuses are stops, which are reported if asked for and end the watch.
bool CSPoller::pollThread(const TCS_ID& id, bool report, const std::set<TCS_ID>& previousHalted,
                          std::set<TCS_ID>& stoppedIds) {
    GEN_CHECK(id.getType() == TCS_ENTITY_TYPE_THREAD);
    const uint32_t pid = static_cast<uint32_t>(id.getNumber());
    TCS_XTRA x;
    clearedRecord(&x);
    readCoreStatus(pid, &x);
    if (destroyedDuringRead()) return false;
    bool change = false;
    if (x.which == StatRunning) {
        change = previousHalted.count(id) != 0;
    } else if (x.which == StatSystemHalted) {
        systemHaltedIds.insert(id);
    } else if (x.which != StatSystemResumed) {
        change = true;
    }
    if (!change) return true;
    if (x.which != StatRunning) stoppedIds.insert(id);
    statusCache.erase(id);
    if (report) {
        const TCS_STATUS_REPORT one = makeReport(pid, asyncStatus, x);
        sendReports(pid, asyncStatus, x, &one, 1);
    }
    return !destroyedDuringRead();
}

// The process poll set. A status is sent when it differs from the one last
// sent for that pid, so a status that persists goes out once.
bool CSPoller::pollProcesses() {
    bool dropPidZero = false;
    for (auto it = pollmePids.begin(); it != pollmePids.end(); ++it) {
        const uint32_t p = *it;
        TCS_XTRA x;
        clearedRecord(&x);
        readCoreStatus(p, &x);
        if (destroyedDuringRead()) return false;
        auto sent = lastSentByPid.find(p);
        // An unchanged status also skips restartRamp, so a process that stays as it is lets the
        // poll interval grow.
        if (sent != lastSentByPid.end() && tcs_xtra_equal(&sent->second, &x)) continue;
        if (sent != lastSentByPid.end()) {
            tcs_xtra_destroy(&sent->second);
            tcs_xtra_copy(&sent->second, &x);
        } else {
            TCS_XTRA copy;
            tcs_xtra_copy(&copy, &x);
            lastSentByPid.emplace(p, copy);
        }
        if (x.which == StatNoProcess) {
            // Cached so that an enabled poller's reportStatus answers for the ended process
            // without another read.
            statusCache.store(TCS_ID::fromPid(p), x);
            const TCS_STATUS_REPORT one = makeReport(p, 1, x);
            sendReports(p, 1, x, &one, 1);
        } else if (p == 0 && x.which == StatSysCall) {
            const TCS_STATUS_REPORT one = makeReport(0, asyncStatus, x);
            sendReports(0, asyncStatus, x, &one, 1);
            // In run mode the last argument of pid 0's system call is taken as the pid now
            // awaiting the host: with a count of 3, args[2], cut to 32 bits. Pid 0 then leaves the
            // poll set.
            if (runMode && x.data.syscall.count > 0 && x.data.syscall.args) {
                hostSysCallPids.insert(static_cast<uint32_t>(x.data.syscall.args[x.data.syscall.count - 1]));
                dropPidZero = true;
            }
        } else if (hostLink) {
            hostLink->sendPolledTargetEvent(p, x);
        }
        if (destroyedDuringRead()) return false;
        restartRamp();
    }
    // Erased after the loop, since erasing the element that the loop's iterator stands on would
    // invalidate it.
    if (dropPidZero) {
        auto kt = pollmePids.find(0);
        GEN_CHECK(kt != pollmePids.end());
        pollmePids.erase(kt);
    }
    return true;
}

void CSPoller::pollAll() {
    if (!enabled) {
        // Moves the time on even though nothing is read; otherwise nextDelay would go on answering
        // that a poll is due.
        lastPoll = ut_time_ms();
        return;
    }
    std::set<TCS_ID> stoppedIds;
    // The last pass's system halts are set aside and the member emptied, so that pollThread can
    // compare with the old set while it fills the new one.
    const std::set<TCS_ID> previousHalted = systemHaltedIds;
    systemHaltedIds.clear();
    // Handlers run during a read may add or remove watches, so the pass goes over a copy. An id
    // removed meanwhile is skipped by the lookup below, and one added meanwhile waits for the next
    // pass.
    const std::map<TCS_ID, bool> snapshot = pollme;
    for (const auto& [id, report] : snapshot) {
        auto live = pollme.find(id);
        if (live == pollme.end()) continue;
        const bool ok = id.getType() == TCS_ENTITY_TYPE_GROUP ? pollGroup(id, report, stoppedIds)
                                                              : pollThread(id, report, previousHalted, stoppedIds);
        // False means that this object no longer exists: not even lastPoll may be written.
        if (!ok) return;
    }
    for (const TCS_ID& id : stoppedIds) removePollMe(id);
    if (!pollProcesses()) return;
    // Taken after the reads, so that the time the pass itself took does not shorten the wait for
    // the next one.
    lastPoll = ut_time_ms();
}
