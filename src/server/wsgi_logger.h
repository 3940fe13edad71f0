// The Log stream type and traceback printing, for the other Python parts.
#ifndef VORNEL_WSGI_LOGGER_H
#define VORNEL_WSGI_LOGGER_H

#include "python_runtime.h"

namespace vornel {

extern PyTypeObject LogType;
void init_log_type();

// The level of standard output, standard error, "wsgi.errors" and tracebacks.
inline constexpr int error_stream_level = APLOG_ERR | APLOG_NOERRNO;

// This thread's state while it holds the GIL, else null. Older runtimes
// keep one current state for the whole process, which is another thread's
// whenever that thread holds the GIL: the owner is told by its id.
inline PyThreadState *held_thread_state()
{
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    PyThreadState *state = _PyThreadState_UncheckedGet();
    return state && state->thread_id == PyThread_get_thread_ident() ? state : nullptr;
#endif
}

// Ends a Log as close() does, whatever its text stream's methods became.
void expire_log(PyObject *log);
// Opens an expired Log again, for entries against `request`; false when it
// is still open (a request in progress has it).
bool reopen_log(PyObject *log, request_rec *request);

// A text stream over a new "<log>" Log of the given request (or none).
PyRef make_log_stream(request_rec *request, int level);

// Prints the pending error with traceback.print_exception into a "<log>"
// stream at error level; falls back to the runtime's printer (quiet for
// SystemExit). Leaves no error pending.
void print_pending_error();

}  // namespace vornel

#endif
