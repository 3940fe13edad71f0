// The request watchdog (see request_timeout.h). Server threads only store a
// deadline in their slot; one thread per child, started when a timeout is
// configured, looks at the slots a few times a second and enters the
// interpreter of a run past its deadline as a server thread does, so that a
// run computing in Python gives the GIL up to it there too.
#include "request_timeout.h"

#include "request_times.h"
#include "wsgi_interp.h"
#include "wsgi_interp_registry.h"

#include <apr_thread_cond.h>

#include <algorithm>
#include <csignal>
#include <pthread.h>
#include <string>
#include <utility>

namespace vornel {

namespace {

// How often the watchdog looks at the slots at most, and how long after
// raising it looks whether the exception was taken: long enough for a run
// that computes to get the GIL back past the other threads in Python, each
// of which may keep it for a switch interval.
constexpr apr_time_t watch_interval = apr_time_from_msec(200);
constexpr apr_time_t taken_check_delay = apr_time_from_msec(500);

// Guards watchdog_stopping; watchdog_wake is signalled under it to stop the
// watchdog at once. Made at child start, before the watchdog runs.
apr_thread_mutex_t *watchdog_lock = nullptr;
apr_thread_cond_t *watchdog_wake = nullptr;
bool watchdog_stopping = false;
// Set at child start, cleared by the stopping cleanup that joins it.
apr_thread_t *watchdog_thread = nullptr;

bool timeouts_configured()
{
    for (server_rec *s = main_server; s; s = s->next)
        if (server_settings_of(s)->request_timeouts_configured)
            return true;
    return false;
}

// Writes the traceback of the thread of `state` (of the current
// interpreter) to the server's error log at error level, line by line as
// exception reports are.
void log_thread_traceback(PyThreadState *state, const server_rec *server)
{
    PyRef frame = PyRef::steal(reinterpret_cast<PyObject *>(PyThreadState_GetFrame(state)));
    if (!frame) {
        // The run is in the server, sending what the application returned.
        PyErr_Clear();
        host_log(APLOG_ERR, server, true, "The thread runs no Python code: no traceback.");
        return;
    }
    PyRef traceback = PyRef::steal(PyImport_ImportModule("traceback"));
    PyRef format_stack = module_attribute(traceback.get(), "format_stack");
    PyRef entries = PyRef::steal(
        format_stack ? PyObject_CallOneArg(format_stack.get(), frame.get()) : nullptr);
    PyRef nothing = PyRef::steal(PyUnicode_FromString(""));
    PyRef text = PyRef::steal(entries && nothing ? PyUnicode_Join(nothing.get(), entries.get())
                                                 : nullptr);
    const char *lines = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (!lines) {
        PyErr_Clear();
        return;
    }
    // Copied: the writes give the GIL up.
    std::string copy = lines;
    host_log(APLOG_ERR, server, false, "Traceback (most recent call last):");
    for (size_t start = 0; start < copy.size();) {
        size_t end = copy.find('\n', start);
        if (end == std::string::npos)
            end = copy.size();
        if (end > start)
            host_log(APLOG_ERR, server, false, "%.*s", static_cast<int>(end - start),
                     copy.c_str() + start);
        start = end + 1;
    }
}

// A run past its deadline: its report, then the exception. The report's
// writes give the GIL up, so the run may close meanwhile; the exception goes
// only into the same run, still open.
void report_and_raise(Interpreter *interp, RequestWatch &watch, apr_time_t now)
{
    uint64_t run = watch.run;
    const char *group = watch.group.load(std::memory_order_relaxed);
    watch.stage.store(watch_raised, std::memory_order_relaxed);
    watch.raised_at = now;
    // The request's pool outlives the open run: copied before the GIL goes.
    std::string request_line = watch.request_line ? watch.request_line : "";
    host_log(APLOG_ERR, watch.server, true,
             "Request '%s' in application group '%s' has run for %.1f seconds, past its "
             "timeout of %d seconds; vornel.RequestTimeout is raised in its thread, whose "
             "traceback follows.",
             request_line.c_str(), group, seconds_from_micros(now - watch.start), watch.seconds);
    if (watch.run != run || !watch.deadline.load(std::memory_order_relaxed))
        return;
    log_thread_traceback(watch.state, watch.server);
    if (watch.run != run || !watch.deadline.load(std::memory_order_relaxed) ||
        !interp->cache.request_timeout)
        return;
    PyThreadState_SetAsyncExc(watch.state->thread_id, interp->cache.request_timeout.get());
    // The report can take long (a traceback's source read, the GIL given up
    // at each write): the run's time to take the exception starts now.
    watch.raised_at = apr_time_now();
}

// A run that has not taken the exception by now waits in a call outside
// Python (a socket read, a sleep): said once, and counted when the run ends.
void check_taken(RequestWatch &watch)
{
    if (!watch.state->async_exc) {
        watch.stage.store(watch_done, std::memory_order_relaxed);
        return;
    }
    watch.stage.store(watch_blocked, std::memory_order_relaxed);
    std::string request_line = watch.request_line ? watch.request_line : "";
    host_log(APLOG_ERR, watch.server, true,
             "Request '%s' in application group '%s' is blocked outside Python; "
             "vornel.RequestTimeout waits for the call it is in to return.",
             request_line.c_str(), watch.group.load(std::memory_order_relaxed));
}

// Enters the group's interpreter and does what the slot's run is due for,
// after checking with the GIL held that a run of that group is still open
// in the slot.
void look_at(ThreadSlot *slot, const char *group)
{
    InterpreterEntry interp(group);
    if (!interp)
        return;
    RequestWatch &watch = slot->watch;
    apr_time_t deadline = watch.deadline.load(std::memory_order_relaxed);
    if (!deadline || watch.group.load(std::memory_order_relaxed) != group)
        return;
    apr_time_t now = apr_time_now();
    int32_t stage = watch.stage.load(std::memory_order_relaxed);
    if (stage == watch_running && now >= deadline)
        report_and_raise(interp.operator->(), watch, now);
    else if (stage == watch_raised && now >= watch.raised_at + taken_check_delay)
        check_taken(watch);
}

// When the slot's run is due for the watchdog, or 0 when it is not watched
// or the watchdog is done with it. Read without a lock: look_at checks again.
apr_time_t due_time(const RequestWatch &watch)
{
    apr_time_t deadline = watch.deadline.load(std::memory_order_acquire);
    if (!deadline)
        return 0;
    switch (watch.stage.load(std::memory_order_relaxed)) {
    case watch_running:
        return deadline;
    case watch_raised:
        return watch.raised_at + taken_check_delay;
    default:
        return 0;
    }
}

// One look at every slot; the time of the next look.
apr_time_t look_at_slots()
{
    apr_array_header_t slots;
    {
        MutexLock held(metrics_lock);
        slots = *thread_slots;   // the slots never move once made; only the array grows
    }
    apr_time_t now = apr_time_now();
    apr_time_t next = now + watch_interval;
    for (int i = 0; i < slots.nelts; ++i) {
        ThreadSlot *slot = APR_ARRAY_IDX(&slots, i, ThreadSlot *);
        apr_time_t due = due_time(slot->watch);
        if (!due)
            continue;
        if (due > now) {
            next = std::min(next, due);
            continue;
        }
        if (const char *group = slot->watch.group.load(std::memory_order_relaxed))
            look_at(slot, group);
    }
    return next;
}

void *APR_THREAD_FUNC watchdog_main(apr_thread_t *thread, void *)
{
    // Signals are the server threads' business: prefork's child, for one,
    // waits for them in its own thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    make_helper_thread_slot();
    for (;;) {
        apr_time_t next = look_at_slots();
        MutexLock held(watchdog_lock);
        if (watchdog_stopping)
            break;
        apr_time_t wait = std::max<apr_time_t>(next - apr_time_now(), apr_time_from_msec(1));
        apr_thread_cond_timedwait(watchdog_wake, watchdog_lock, wait);
        if (watchdog_stopping)
            break;
    }
    apr_thread_exit(thread, APR_SUCCESS);
    return nullptr;
}

apr_status_t stop_request_watchdog(void *)
{
    if (!watchdog_thread)
        return APR_SUCCESS;
    {
        MutexLock held(watchdog_lock);
        watchdog_stopping = true;
        apr_thread_cond_signal(watchdog_wake);
    }
    apr_status_t ended = APR_SUCCESS;
    apr_thread_join(&ended, watchdog_thread);
    watchdog_thread = nullptr;
    return APR_SUCCESS;
}

}  // namespace

void close_open_run(RequestWatch &watch)
{
    watch.deadline.store(0, std::memory_order_relaxed);
    int32_t stage = watch.stage.load(std::memory_order_relaxed);
    watch.timed_out = stage != watch_running;
    watch.found_blocked = stage == watch_blocked;
    // Raised while the run was outside Python to the end: it must not reach
    // what the thread runs next. Taken back without the runtime's call,
    // which on some versions would ask every thread to look again.
    if (watch.timed_out)
        PyRef::steal(std::exchange(watch.state->async_exc, nullptr));
}

bool request_timeout_pending()
{
    Interpreter *interp = current_interpreter();
    return interp && interp->cache.request_timeout &&
           PyErr_ExceptionMatches(interp->cache.request_timeout.get());
}

void start_request_watchdog(apr_pool_t *pool)
{
    if (!python_started || !interpreter_lock || !timeouts_configured())
        return;
    apr_threadattr_t *attributes = nullptr;
    if (apr_thread_mutex_create(&watchdog_lock, APR_THREAD_MUTEX_DEFAULT, pool) != APR_SUCCESS ||
        apr_thread_cond_create(&watchdog_wake, pool) != APR_SUCCESS ||
        apr_threadattr_create(&attributes, pool) != APR_SUCCESS ||
        apr_thread_create(&watchdog_thread, attributes, watchdog_main, nullptr, pool) !=
            APR_SUCCESS) {
        watchdog_thread = nullptr;
        // A timeout that is configured but not enforced would fail open.
        server_log(APLOG_CRIT, 0, nullptr,
                   "Cannot start the request watchdog: WSGIRequestTimeout is not enforced in "
                   "this process.");
        return;
    }
    // Before the pool's sub-pools go, the thread's own among them.
    apr_pool_pre_cleanup_register(pool, nullptr, stop_request_watchdog);
}

}  // namespace vornel
