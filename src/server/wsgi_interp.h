// The interpreter objects, and starting and finalising the Python runtime
// of a server process around them.
#ifndef VORNEL_WSGI_INTERP_H
#define VORNEL_WSGI_INTERP_H

#include "python_runtime.h"
#include "script_loader.h"

namespace vornel {

// Strings used as keys on every request, made once in each interpreter;
// their texts are in request_key()'s table.
enum RequestKey {
    key_path,
    key_https,
    key_url_scheme,
    key_errors,
    key_input,
    key_request_rec,
    key_total_requests,
    key_thread_id,
    key_thread_requests,
    key_close,
    key_buffer,
    key_line_buffering,
    key_write_through,
    key_encoding,
    key_encoding_errors,
    key_active_requests,
    key_event_callbacks,
    key_shutdown_callbacks,
    request_key_count
};

// What an interpreter keeps for the requests it serves. Its objects are
// the interpreter's: used with its GIL, and dropped (drop()) with one of
// its thread states current before it ends, or left to it (leave()) when
// it cannot be entered any more.
struct InterpreterCache {
    PyRef request_cache;                     // the entries every environ here shares, made
                                             // on first use (a capsule of a RequestCache)
    PyRef vornel_module;                     // its vornel module, found on first use
    PyRef request_timeout;                   // its vornel.RequestTimeout, made at set-up
    PyRef request_keys[request_key_count];   // the RequestKey strings, made on first use

    void drop()
    {
        request_cache.reset();
        vornel_module.reset();
        for (PyRef &key : request_keys)
            key.reset();
        request_timeout.reset();
    }
    void leave()
    {
        request_cache.release();
        vornel_module.release();
        request_timeout.release();
        for (PyRef &key : request_keys)
            key.release();
    }
};

// The record's Python members are used with the GIL of its interpreter.
// Made by build_interpreter, which constructs `cache` in place; its
// deallocator ends it.
struct Interpreter {
    PyObject_HEAD
    char *name;                          // own copy; "" for the main interpreter
    PyInterpreterState *interp_state;
    int owned;                           // 1 when this object ends the sub-interpreter
    apr_hash_t *thread_states;           // thread_id -> PyThreadState *, when owned
    InterpreterCache cache;
};

// Holds script_load_lock for the scope, taken by lock_script_loading from a
// thread that holds the GIL.
class ScriptLoadLock : public MutexLock {
public:
    ScriptLoadLock() : MutexLock(locked(), Adopt{}) {}

private:
    static apr_thread_mutex_t *locked()
    {
        lock_script_loading();
        return script_load_lock;
    }
};

// When a stopping process gives up waiting for application threads: set
// once by the stopping cleanup, read by the teardown that follows on the
// same thread, so no lock guards it.
extern apr_time_t application_threads_deadline;
apr_time_t stopping_deadline();

// Sub-interpreters whose application threads still ran when the process
// stopped: left alive, they keep Python from being finalised. Written and
// read only by the stopping thread.
extern int interpreters_left;

// Called right after the application returns: a process the application
// forked that returned from it ends here (logged, then _exit).
void end_forked_copy(const request_rec *request);

// The import scripts, run once at child start.
void run_import_scripts(apr_pool_t *pool);

}  // namespace vornel

#endif
