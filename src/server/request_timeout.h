// WSGIRequestTimeout: the deadline a server thread stores for its
// application run, and the per-child watchdog that reports a run past it
// and raises vornel.RequestTimeout in its thread.
#ifndef VORNEL_REQUEST_TIMEOUT_H
#define VORNEL_REQUEST_TIMEOUT_H

#include "python_runtime.h"

namespace vornel {

// Where a watched run is: running, reported with the exception raised in
// it, or looked at once more since (the watchdog is done with it), having
// taken the exception or found still waiting in a call outside Python.
enum WatchStage : int32_t {
    watch_running = 0,
    watch_raised = 1,
    watch_done = 2,
    watch_blocked = 3
};

// Opens the watched part of a request, from the call of the application to
// the end of its close(): stores in the thread's slot what the watchdog
// needs, the deadline last. Called holding the GIL of the group's
// interpreter (the one enter_interpreter kept in the slot); nothing is done
// for a request without a timeout.
inline void open_watched_run(ThreadSlot *slot, const request_rec *request, int seconds,
                             apr_time_t start)
{
    if (seconds <= 0 || !slot)
        return;
    RequestWatch &watch = slot->watch;
    ++watch.run;
    watch.state = PyThreadState_Get();
    watch.request_line = request->the_request;
    watch.server = request->server;
    watch.start = start;
    watch.seconds = seconds;
    watch.stage.store(watch_running, std::memory_order_relaxed);
    watch.group.store(slot->last_group, std::memory_order_relaxed);
    watch.deadline.store(start + apr_time_from_sec(seconds), std::memory_order_release);
}

void close_open_run(RequestWatch &watch);

// Closes it, with the same GIL held: the watchdog leaves the thread alone
// from here, and an exception it raised that has not reached Python code
// yet is taken back. Sets watch.timed_out and watch.found_blocked for the
// request's totals.
inline void close_watched_run(ThreadSlot *slot)
{
    if (slot && slot->watch.deadline.load(std::memory_order_relaxed))
        close_open_run(slot->watch);
}

// Whether the pending error is the current interpreter's vornel.RequestTimeout.
bool request_timeout_pending();

// Starts the child's watchdog when the configuration sets a timeout
// anywhere; a pre-cleanup of `pool`, run before Python stops, stops and
// joins it.
void start_request_watchdog(apr_pool_t *pool);

}  // namespace vornel

#endif
