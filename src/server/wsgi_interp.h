// The interpreter objects and the wrappers installed in every interpreter.
#ifndef VORNEL_WSGI_INTERP_H
#define VORNEL_WSGI_INTERP_H

#include "python_holders.h"
#include "vornel.h"

namespace vornel {

struct Interpreter {
    PyObject_HEAD
    char *name;                          // own copy; "" for the main interpreter
    PyInterpreterState *interp_state;
    int owned;                           // 1 when this object ends the sub-interpreter
    apr_hash_t *thread_states;           // thread_id -> PyThreadState *, when owned
    PyObject *environ_constants;         // entries every environ here shares, made on first use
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
Interpreter *build_interpreter(const char *name);

// The calling thread's thread state for a sub-interpreter, made on first
// use. Called with interpreter_lock held.
PyThreadState *thread_state_for(Interpreter *interp, ThreadSlot *slot);

PyObject *make_restricted(const char *name);

// Replaces restricted standard streams by None, so that finalisation, which
// flushes them, does not log a refusal for each one.
void release_restricted_streams();
PyObject *make_signal_intercept(PyObject *wrapped);
PyObject *make_shutdown_interpreter(PyObject *wrapped);

// Called right after the application returns: a process the application
// forked that returned from it ends here (logged, then _exit).
void end_forked_copy(const request_rec *request);

// The import scripts, run once at child start.
void run_import_scripts(apr_pool_t *pool);

}  // namespace vornel

#endif
