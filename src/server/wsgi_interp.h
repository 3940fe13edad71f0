// The interpreter objects and the wrappers installed in every interpreter.
#ifndef VORNEL_WSGI_INTERP_H
#define VORNEL_WSGI_INTERP_H

#include "python_runtime.h"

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

// The interpreter the calling server thread entered, when the current
// thread state is one of it; null on other threads and outside an entry.
Interpreter *current_interpreter();

// The key's string: the current interpreter's, or one made now.
PyRef request_key(RequestKey key);

// Enters the group's interpreter for the scope (enter_interpreter) and
// leaves it at scope end; empty when it cannot be entered.
class InterpreterEntry {
public:
    explicit InterpreterEntry(const char *group,
                              GroupOrigin origin = GroupOrigin::configuration)
        : interp_(enter_interpreter(group, origin))
    {
    }
    ~InterpreterEntry() { leave_interpreter(interp_); }
    InterpreterEntry(const InterpreterEntry &) = delete;
    InterpreterEntry &operator=(const InterpreterEntry &) = delete;

    explicit operator bool() const { return interp_ != nullptr; }
    Interpreter *operator->() const { return interp_; }

private:
    Interpreter *interp_;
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

extern PyTypeObject InterpreterType;
extern PyTypeObject RestrictedType;
extern PyTypeObject SignalInterceptType;
extern PyTypeObject ShutdownInterpreterType;
void init_interpreter_type();
void init_wrapper_types();

// Makes and sets up the interpreter of a group; null name: the main one.
// Called with the GIL held in the main interpreter; the caller's thread
// state is current again on return. Null with an error pending on failure.
ObjectRef<Interpreter> build_interpreter(const char *name);

// The calling thread's thread state for a sub-interpreter, made on first
// use. Called with interpreter_lock held.
PyThreadState *thread_state_for(Interpreter *interp, ThreadSlot *slot);

// Adds the record of a group to interpreter_table and interpreter_names.
// Called with interpreter_lock (or before any request thread runs) and the
// GIL held; false with an error pending when it cannot.
bool register_interpreter(const char *group, Interpreter *interp);

// Marks every record as destroyed, before the stopping cleanup empties
// interpreter_table; with interpreter_lock and the GIL held.
void retire_interpreters();

PyRef make_restricted(const char *name);

// Replaces restricted standard streams by None, so that finalisation, which
// flushes them, does not log a refusal for each one. Called after the exit
// functions, which may still print.
void release_restricted_streams();

// Runs the current interpreter's atexit functions, reporting a runner that
// raises. Leaves no error pending.
void run_exit_functions();

// Flushes sys.stdout and sys.stderr of an interpreter that is not
// finalised, so no partial line is lost. Leaves no error pending.
void flush_standard_streams();

// Joins the non-daemon threads the application started in the current
// interpreter, waiting no longer than `deadline`, after the functions given
// to threading._register_atexit. The ascii() of the name of each thread
// still running, joined by ", ", or an empty holder when none is.
PyRef join_application_threads(apr_time_t deadline);

// When a stopping process gives up waiting for application threads: set
// once by the stopping cleanup, read by the teardown that follows on the
// same thread, so no lock guards it.
extern apr_time_t application_threads_deadline;
apr_time_t stopping_deadline();

// Sub-interpreters whose application threads still ran when the process
// stopped: left alive, they keep Python from being finalised. Written and
// read only by the stopping thread.
extern int interpreters_left;
PyRef make_signal_intercept(PyObject *wrapped);
PyRef make_shutdown_interpreter(PyObject *wrapped);

// Called right after the application returns: a process the application
// forked that returned from it ends here (logged, then _exit).
void end_forked_copy(const request_rec *request);

// The import scripts, run once at child start.
void run_import_scripts(apr_pool_t *pool);

}  // namespace vornel

#endif
