// What the front end connected now has been told of the cores: the
// statuses it was told last, the calls it was told of, and the serial of
// the next status. One record per front end, owned by the host link that
// serves it: a new front end starts told nothing. The request
// layer reaches it through the server core's host port; without a link
// there is none, and nothing is told. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "tcserv/tcs_entity.h"

class front_end_told {
public:
    // --- Under coherent status, so that a status the front end knows
    // already is not told again.
    // A core told it runs runs until a stop is told: told again, the front
    // end would take it for a new run.
    bool running_again(const TCS_ID& id, int32_t status) const;
    // A call waits for the front end until it is completed: told again (by
    // a resume while it waits, say), a front end that serves the calls it
    // is told of would make it twice. The first telling marks it told.
    bool call_told_before(const TCS_ID& id, int32_t status);
    // A program ends once: its core stays at its end until a new program
    // is loaded (which is told), so an exit told again (the coordinator's
    // report of the exit and the batch that took its stop, a group halt
    // that takes the ended core in) would tell a front end that counts
    // what it is told of a second end.
    bool end_told_before(const TCS_ID& id, int32_t status) const;
    // A new program waits at its entry until it is run or stepped, which
    // is told: its load told again (a group run that looks at every core
    // before it lets them go, a batch that takes in the waiting cores)
    // would reach the front end as a new stop while the run that follows
    // moves the core, and a front end that follows the pushes would run
    // the target again from wherever the core has got to.
    bool load_told_before(const TCS_ID& id, int32_t status) const;
    void record(const TCS_ID& id, int32_t status) { last_[id] = status; }
    // The status last recorded for the core; false when none was.
    bool last(const TCS_ID& id, int32_t* status) const;

    // --- Whether the call a core waits in has been told, in any status
    // mode: a status that names it went to the front end (pushed, or the
    // answer to its status check).
    void status_sent(const TCS_ID& id, int32_t status);
    bool call_told(const TCS_ID& id) const { return told_calls_.count(id) != 0; }

    // A new call of the core waits for the front end: it is told of none
    // of it yet.
    void new_call(const TCS_ID& id);
    // A new program on the core: its end is told when it comes, as the
    // former program's was.
    void new_program(const TCS_ID& id);

    // Every published status is numbered, so that a front end tells a new
    // status from one told again.
    uint64_t next_serial() { return serial_++; }

private:
    bool last_is(const TCS_ID& id, int32_t status) const;
    std::map<TCS_ID, int32_t> last_;
    std::set<TCS_ID> published_calls_;
    std::set<TCS_ID> told_calls_;
    uint64_t serial_ = 1;
};
