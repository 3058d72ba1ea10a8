// The programs' stop on SIGTERM, SIGINT or SIGHUP: the signal only asks for a stop and wakes the
// program's waits, so that its loop ends at once and the program leaves through exit(), which lets its
// named objects go (a process killed outright leaves them behind for the next opener to clear). A
// second signal, while the first stop is held up (a panel open), ends the process at once.
#pragma once

struct hs_manager;

namespace webapi {

// From now on the three signals ask for a stop (SIGINT and SIGHUP only when the program was not started
// with them ignored, as a background job or under nohup is). Call once, on the main thread, before other
// threads start (they inherit the handlers, not a blocked mask).
void stopOnSignals();
// The manager's wait ends as soon as a stop is asked (a few managers per process).
void wakeOnStop(hs_manager* mgr);
// True once a stop was asked for.
bool stopAsked();
// Waits until a stop is asked for.
void waitForStop();

}  // namespace webapi
