// Objects that interpreter set-up puts in place of standard streams,
// signal.signal and threading._shutdown.
#ifndef VORNEL_WSGI_INTERP_WRAPPERS_H
#define VORNEL_WSGI_INTERP_WRAPPERS_H

#include "python_holders.h"

#include <apr_time.h>

namespace vornel {

extern PyTypeObject RestrictedType;
extern PyTypeObject SignalInterceptType;
extern PyTypeObject ShutdownInterpreterType;
void init_wrapper_types();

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

PyRef make_signal_intercept(PyObject *wrapped);
PyRef make_shutdown_interpreter(PyObject *wrapped);

}  // namespace vornel

#endif
