// The Python side of a server process: the runtime, per-thread request
// accounting, error reporting, and the records the interpreter registry and
// the script loader share. The parts that only read the configuration or
// serve requests without Python include module_records.h alone.
#ifndef VORNEL_PYTHON_RUNTIME_H
#define VORNEL_PYTHON_RUNTIME_H

#include "python_holders.h"
#include "module_records.h"

#include <atomic>
#include <cstdint>

namespace vornel {

// Guards thread_slots and the thread numbering, requests_in_progress,
// busy_time and every change of total_requests. Innermost: no other lock
// and no Python call while it is held. Made at child start; a child that
// cannot make it runs no Python, so whoever serves a request finds it.
extern apr_thread_mutex_t *metrics_lock;

// Makes metrics_lock and the empty thread_slots table at child start;
// false when either cannot be made.
bool start_request_accounting(apr_pool_t *pool);

// Python runtime of this process. Both are set at child start and cleared
// by the stopping cleanup, when no request thread runs.
extern PyThreadState *main_thread_state;
extern int python_started;
void start_python(apr_pool_t *pool);
void start_child_python(apr_pool_t *pool);
void stop_python();

// The interpreter of one application group ("" is the main interpreter).
struct Interpreter;

// A server thread's application run under a WSGIRequestTimeout, as the
// request watchdog (request_timeout.cpp) sees it. The thread opens and
// closes the run holding the GIL; the watchdog reads the run and moves
// `stage` with the GIL held. `deadline` and the atomics are also read
// without any lock, as a hint of which runs to look at.
struct RequestWatch {
    std::atomic<apr_time_t> deadline;        // 0 while no run is watched
    std::atomic<const char *> group;         // the registry's copy of its group name
    std::atomic<int32_t> stage;              // a WatchStage; reset when a run opens
    uint64_t run;                            // numbers the thread's watched runs
    PyThreadState *state;                    // the thread's state in the group's interpreter
    const char *request_line;                // the request's, from its pool
    const server_rec *server;                // the request's, whose error log is its
    apr_time_t start;
    int32_t seconds;
    bool timed_out;                          // the last run closed was reported, and found
    bool found_blocked;                      // blocked outside Python; both read and
                                             // cleared as the request's accounting ends
    apr_time_t raised_at;                    // the watchdog's own: when it raised into the run
};

// Per-server-thread record, found through thread_slot_key; never freed.
// Only its own thread writes it; thread_id is given and request_thread set
// under metrics_lock.
struct ThreadSlot {
    int32_t thread_id;
    int32_t request_thread;
    int64_t request_count;
    PyObject *request_id;      // str of the running WSGI request, or null
    PyObject *request_data;    // its request-data dict, or null
    PyObject *request_log;     // its "wsgi.errors" Log, or null
    request_rec *request;      // the running WSGI request, or null; read by its own thread only
    PyThreadState *main_state; // the thread's state in the main interpreter, once it has one
    Interpreter *interpreter;  // the one enter_interpreter entered, until leave_interpreter
    // The interpreter entered last, entered again without the registry while
    // interpreter_generation is still last_generation: the group's name as
    // the registry keeps it, its record and this thread's state there (null
    // for the main interpreter).
    const char *last_group;
    Interpreter *last_interpreter;
    PyThreadState *last_state;
    int32_t last_generation;
    RequestWatch watch;
#if PY_VERSION_HEX < 0x030C0000
    // The last server thread's state seen holding the GIL in another
    // interpreter, and this thread's state there to wait for the GIL with.
    PyThreadState *holder_seen;
    PyThreadState *waiting_for_holder;
#endif
};

// Guards loading and reloading script modules; waited for with the GIL
// released (lock_script_loading). Made at child start.
extern apr_thread_mutex_t *script_load_lock;

extern apr_threadkey_t *thread_slot_key;         // made at child start
extern apr_array_header_t *thread_slots;         // of ThreadSlot *; metrics_lock, own pool
extern std::atomic<int64_t> total_requests;      // changed under metrics_lock, read anywhere
extern int32_t requests_in_progress;             // metrics_lock
extern double busy_time;                         // metrics_lock

// Error-log streams for Python code. Both need the GIL.
PyRef make_log(request_rec *request, const char *name, int level, int proxy);
PyRef wrap_text_stream(PyObject *log);
// The two halves of wrap_text_stream, for callers that keep the type:
// io.TextIOWrapper, and the stream made with a given type.
PyRef text_stream_type();
PyRef wrap_text_stream_as(PyObject *wrapper, PyObject *log);

// Logs the pending Python error with its traceback; leaves none pending.
void report_exception(request_rec *request, PyObject *stream, const char *script, int publish);

// The event feed of the current interpreter. All need the GIL.
void publish_event(const char *name, PyObject *payload);
long count_event_subscribers();

// A request's event payload begins with its "request_id" (when it has one)
// and ends with the thread's "request_data" (when set): request_event makes
// it, the event's own fields follow, then publish_request_event ends and
// publishes it. Empty, with no error pending, when it cannot be made.
PyRef request_event(const request_rec *request);
void end_request_event(PyObject *event);
void publish_request_event(const char *name, PyObject *event);

// Per-thread request accounting.
ThreadSlot *current_thread_slot(bool create, bool mark_request);
// Gives a thread of the module's own that serves no requests (the request
// watchdog) its slot, numbered below 0: request threads keep the numbers
// from 1 that the request metrics count them by. Called once, before the
// thread's first entry.
ThreadSlot *make_helper_thread_slot();

// A request's accounting for a scope, with the GIL held: the request counts
// as active from construction (before its script loads, which can take
// long) and as served at the scope's end. Meanwhile the thread slot's
// request_id, request_data and request_log are references this scope owns.
class RequestAccounting {
public:
    explicit RequestAccounting(request_rec *request);
    ~RequestAccounting();
    RequestAccounting(const RequestAccounting &) = delete;
    RequestAccounting &operator=(const RequestAccounting &) = delete;

    // The thread's messages for a request's Log go to this one until
    // release_log or the scope's end.
    void route_log(PyObject *log);
    void release_log();

private:
    ThreadSlot *slot_;
    PyRef id_;
    PyRef data_;
    PyRef log_;
};

}  // namespace vornel

#endif
