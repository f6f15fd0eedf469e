// The core status poller: watches the cores that the front end has been
// told are running and tells it when they stop, so that the front end
// never polls a running core itself.
//
// CheckStatus answers through reportStatus, which starts the watch of a
// running core (or of its run group); the host link's main loop asks
// nextDelay how long it may wait and runs pollAll when a poll is due. The
// interval is minDelay right after any activity and grows quadratically
// to maxDelay over rampLength. A status read runs the event loop, which
// may delete the poller: every operation checks lastDestroyedPoller after
// each read and stops at once when its own poller is gone.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "protocols/DBServ1_handlers.h"
#include "tcserv/tcs_entity.h"
#include "tcserv/tcs_xtra.h"

class STPTransport;

// What the poller needs of the link it reports to, implemented by the
// host link, so that the poller sits below it.
class CSPollerLink {
public:
    // The statuses of a poll or of CheckStatus, queued with the link's
    // next message rather than sent at once.
    virtual void sendPolledStatus(uint32_t pid, uint8_t cacheValue, const TCS_XTRA& xtra,
                                  const TCS_STATUS_REPORT_LIST& statuses) = 0;
    // A synchronous TargetEvent for a core whose status changed.
    virtual void sendPolledTargetEvent(uint32_t pid, const TCS_XTRA& xtra) = 0;

protected:
    ~CSPollerLink() = default;
};

// The request layer's status check (CheckStatus): the pid's status code,
// filling the 32 bytes of status-specific data.
int32_t tcs_check_status_from_requests(uint32_t pid, TCS_XTRA_DATA* data);
// How the poller reads a core's status: tcs_check_status_from_requests
// unless a test puts its own in; null makes every core read StatFailure.
extern int32_t (*tcs_check_status_request)(uint32_t pid, TCS_XTRA_DATA* data);

// Asks the request layer for one core's status into a cleared record.
void readCoreStatus(uint32_t pid, TCS_XTRA* xtra);

class CSPoller;
// The poller most recently destroyed.
extern CSPoller* lastDestroyedPoller;

class CSPoller {
public:
    CSPoller(STPTransport* transport, CSPollerLink* hostLink, int64_t minDelay, int64_t maxDelay,
             int64_t rampLength, bool runMode);
    ~CSPoller();
    CSPoller(const CSPoller&) = delete;
    CSPoller& operator=(const CSPoller&) = delete;

    // Time left until the next poll is due (wall-clock ms); 0 or less: due.
    int64_t nextDelay(int64_t now);
    void restartRamp();
    void pollAll();
    // The status of one core for CheckStatus (cached while it is watched);
    // a running core starts being watched and the front end is told.
    void reportStatus(uint32_t pid, TCS_XTRA* xtra);

    void setPollMe(const TCS_ID& id, bool report);
    void setPollMe(uint32_t pid, bool report);
    bool removePollMe(const TCS_ID& id);
    bool removePollMe(uint32_t pid);
    bool forgetPid(uint32_t pid);
    // The server has seen the core stop (or end, reset or load) by other
    // means than a poll: the running status kept for it no longer answers
    // CheckStatus. The core stays watched, so that a stop the front end
    // was not answered is still reported by the next pass.
    void forgetCachedStatus(uint32_t pid);
    TCS_ID getRunGroup(uint32_t pid) const;
    void setRunGroup(uint32_t pid, const TCS_ID& group);
    void addPollmePid(uint32_t pid);
    bool pollsPidZero() const { return pidZeroPolled; }
    bool hasPollmePids() const { return !pollmePids.empty(); }
    bool isAwaitingHostSysCall(uint32_t pid) const { return hostSysCallPids.count(pid) != 0; }
    void clearAwaitingHostSysCall(uint32_t pid) { hostSysCallPids.erase(pid); }
    void setAsyncStatus() { asyncStatus = true; }
    bool isAsyncStatus() const { return asyncStatus; }
    void setEnabled(bool on) { enabled = on; }
    bool isEnabled() const { return enabled; }

    // For tests and the handlers: what is watched, and with which flag.
    const std::map<TCS_ID, bool>& pollSet() const { return pollme; }
    bool isCached(uint32_t pid) const;

private:
    // The status cache: the last answered status per Thread id, deep copies.
    class StatusCache {
    public:
        ~StatusCache();
        bool lookup(const TCS_ID& id, TCS_XTRA* out) const;
        void store(const TCS_ID& id, const TCS_XTRA& xtra);
        void erase(const TCS_ID& id);
        bool contains(const TCS_ID& id) const { return entries.count(id) != 0; }

    private:
        std::map<TCS_ID, TCS_XTRA> entries;
    };

    static bool isRunningStatus(int32_t which);
    // One report per pid, all with the same status and cacheValue.
    void sendReports(uint32_t pid, uint8_t cacheValue, const TCS_XTRA& x, const TCS_STATUS_REPORT* reports,
                     uint32_t count);
    bool destroyedDuringRead() const { return lastDestroyedPoller == this; }
    bool pollGroup(const TCS_ID& id, bool report, std::set<TCS_ID>& stoppedIds);
    bool pollThread(const TCS_ID& id, bool report, const std::set<TCS_ID>& previousHalted,
                    std::set<TCS_ID>& stoppedIds);
    bool pollProcesses();

    CSPollerLink* hostLink;
    // Kept for the service-mode checks of the link; nothing reads it yet.
    [[maybe_unused]] STPTransport* transport;
    int64_t minDelay;
    int64_t maxDelay;
    int64_t rampLength;
    int64_t rampEnd = 0;
    int64_t lastPoll;
    bool pidZeroPolled = false;
    std::set<uint32_t> hostSysCallPids;
    std::map<TCS_ID, bool> pollme;
    std::set<uint32_t> pollmePids;
    std::set<TCS_ID> systemHaltedIds;
    StatusCache statusCache;
    // The status last sent for each pid of the process poll set.
    std::map<uint32_t, TCS_XTRA> lastSentByPid;
    std::map<uint32_t, TCS_ID> runGroups;
    std::map<TCS_ID, std::set<uint32_t>> pools;
    bool runMode;
    bool asyncStatus = false;
    bool enabled = true;
};
