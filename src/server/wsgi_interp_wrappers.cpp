// Objects that interpreter set-up puts in place of standard streams,
// signal.signal and threading._shutdown.
#include "wsgi_interp.h"

#include "wsgi_logger.h"

#include <initializer_list>
#include <unistd.h>

namespace vornel {

PyTypeObject RestrictedType{};
PyTypeObject SignalInterceptType{};
PyTypeObject ShutdownInterpreterType{};

namespace {

struct RestrictedObject {
    PyObject_HEAD
    const char *name;
};

struct WrapperObject {
    PyObject_HEAD
    PyObject *wrapped;
};

PyObject *restricted_getattr(PyObject *self, PyObject *)
{
    PyErr_Format(PyExc_OSError, "%s access restricted by vornel",
                 reinterpret_cast<RestrictedObject *>(self)->name);
    return nullptr;
}

void plain_dealloc(PyObject *self)
{
    PyObject_Free(self);
}

void wrapper_dealloc(PyObject *self)
{
    Py_XDECREF(reinterpret_cast<WrapperObject *>(self)->wrapped);
    PyObject_Free(self);
}

PyObject *make_wrapper(PyTypeObject *type, PyObject *wrapped)
{
    WrapperObject *wrapper = PyObject_New(WrapperObject, type);
    if (!wrapper)
        return nullptr;
    wrapper->wrapped = Py_NewRef(wrapped);
    return reinterpret_cast<PyObject *>(wrapper);
}

// Outside the server child (say, in a process the application forked and
// exec'd into Python) signals work as usual; inside it they belong to the server.
PyObject *signal_intercept_call(PyObject *self, PyObject *args, PyObject *kwargs)
{
    PyObject *wrapped = reinterpret_cast<WrapperObject *>(self)->wrapped;
    if (child_pid && child_pid != getpid())
        return PyObject_Call(wrapped, args, kwargs);

    int signal_number = 0;
    PyObject *handler = nullptr;
    if (!PyArg_ParseTuple(args, "iO:signal", &signal_number, &handler))
        return nullptr;

    log_message(APLOG_WARNING, 0, nullptr,
                "vornel (pid=%d): Callback registration for signal %d ignored.", getpid(),
                signal_number);

    // The caller's stack, at warning level.
    PyRef traceback = PyRef::steal(PyImport_ImportModule("traceback"));
    PyObject *print_stack =
        traceback ? PyDict_GetItemString(PyModule_GetDict(traceback.get()), "print_stack")
                  : nullptr;
    if (print_stack) {
        PyRef stream = make_log_stream(nullptr, APLOG_WARNING | APLOG_NOERRNO);
        if (stream) {
            PyRef printed = PyRef::steal(
                PyObject_CallFunction(print_stack, "(OOO)", Py_None, Py_None, stream.get()));
        }
    }
    PyErr_Clear();
    return Py_NewRef(handler);
}

void run_exit_functions()
{
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    if (!atexit) {
        PyErr_Clear();
        return;
    }
    PyObject *run = PyDict_GetItemString(PyModule_GetDict(atexit.get()), "_run_exitfuncs");
    if (!run)
        return;
    if (PySys_GetObject("exitfunc"))
        PySys_SetObject("exitfunc", nullptr);

    PyRef result = PyRef::steal(PyObject_CallNoArgs(run));
    if (result)
        return;
    if (PyErr_ExceptionMatches(PyExc_SystemExit))
        log_message(APLOG_ERR, 0, nullptr,
                    "vornel (pid=%d): SystemExit exception raised by exit functions ignored.",
                    getpid());
    else
        log_message(APLOG_ERR, 0, nullptr,
                    "vornel (pid=%d): Exception occurred within exit functions.", getpid());
    print_pending_error();
}

// Ending an interpreter needs the ending thread's state to be its only one,
// so the states that request threads left behind go first.
void delete_other_thread_states(PyThreadState *keep)
{
    PyThreadState_Swap(nullptr);
    PyThreadState *state = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(keep));
    while (state) {
        PyThreadState *next = PyThreadState_Next(state);
        if (state != keep) {
            PyThreadState_Swap(state);
            PyThreadState_Clear(state);
            PyThreadState_Swap(nullptr);
            PyThreadState_Delete(state);
        }
        state = next;
    }
    PyThreadState_Swap(keep);
}

PyObject *shutdown_interpreter_call(PyObject *self, PyObject *args, PyObject *kwargs)
{
    PyObject *wrapped = reinterpret_cast<WrapperObject *>(self)->wrapped;
    PyObject *result = PyObject_Call(wrapped, args, kwargs);
    if (!result)
        return nullptr;
    PyThreadState *current = PyThreadState_Get();
    run_exit_functions();
    delete_other_thread_states(current);
    return result;
}

}  // namespace

void init_wrapper_types()
{
    init_static_type(RestrictedType, "vornel.Restricted", sizeof(RestrictedObject),
                     plain_dealloc);
    RestrictedType.tp_getattro = restricted_getattr;
    init_static_type(SignalInterceptType, "vornel.SignalIntercept", sizeof(WrapperObject),
                     wrapper_dealloc);
    SignalInterceptType.tp_call = signal_intercept_call;
    init_static_type(ShutdownInterpreterType, "vornel.ShutdownInterpreter",
                     sizeof(WrapperObject), wrapper_dealloc);
    ShutdownInterpreterType.tp_call = shutdown_interpreter_call;
}

PyObject *make_restricted(const char *name)
{
    RestrictedObject *restricted = PyObject_New(RestrictedObject, &RestrictedType);
    if (restricted)
        restricted->name = name;
    return reinterpret_cast<PyObject *>(restricted);
}

void release_restricted_streams()
{
    for (const char *name : {"stdout", "stdin"}) {
        PyObject *stream = PySys_GetObject(name);
        if (stream && Py_TYPE(stream) == &RestrictedType)
            PySys_SetObject(name, Py_None);
    }
    PyErr_Clear();
}

PyObject *make_signal_intercept(PyObject *wrapped)
{
    return make_wrapper(&SignalInterceptType, wrapped);
}

PyObject *make_shutdown_interpreter(PyObject *wrapped)
{
    return make_wrapper(&ShutdownInterpreterType, wrapped);
}

}  // namespace vornel
