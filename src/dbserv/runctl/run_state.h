// Each core's run state as every path asks it: the request layer, the
// back end and the coordinator ask here whether a program has ended,
// whether a new program waits at its entry, whether the target runs its
// cores together on its own, and which other cores a core's run and stop
// concern. A mend of one of these rules goes here, once. Main thread only.
#pragma once

#include <vector>

class dbcpu;
struct dbprocess;

// Whether the process's program has ended (exited or was terminated): it
// stays at its end, and no run moves it, until a program is loaded again.
// False for a null process or one without a status record.
bool ProgramEnded(const dbprocess* process);

// Whether the process's program was loaded and its core has not moved
// since: it stands at the program's entry. No run of the others is then a
// freeze still being completed, and no reset of another core is its reset.
bool LoadedAndNotRunSince(const dbprocess* process);

// Whether the process's new program waits at its entry for the user's
// first run, held out of the others' runs. Without freeze mode that is a
// program loaded and not run since. In freeze mode the user's run of the
// target is its run too, even while another core holds the target and
// nothing moves yet: from then on it is frozen and runs with the target
// like any other core (and is told so), though it still stands at its
// entry until the target runs.
bool NewProgramWaits(dbprocess* process);

// Whether the core waits in a call the front end was told of and has not
// completed yet.
bool WaitsInToldCall(const dbprocess* process);

// Whether a core stands apart from a reset of another core: its end stays
// its end, a program loaded on it and not run since stays at its entry,
// and a call it waits in for the front end stays that call.
bool StandsApartFromReset(const dbprocess* process);

// Whether the target runs every core it does not hold out with any run of
// one, while no freeze mode coordinates its cores: the request layer and
// the back end then decide which cores stand.
bool CoresRunWithoutFreeze();

// The other cores of the core's target that take part in run control and
// have a process record, in the server's order: the cores a run of the
// target moves with it and a stop of it stops, before any rule of the
// caller's (a program ended, a stop nobody has seen) holds one out.
std::vector<dbcpu*> CoupledCores(const dbcpu* core);
