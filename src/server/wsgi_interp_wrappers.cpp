// Objects that interpreter set-up puts in place of standard streams,
// signal.signal and threading._shutdown.
#include "wsgi_interp_wrappers.h"

#include "python_runtime.h"
#include "request_times.h"
#include "wsgi_logger.h"

#include <initializer_list>
#include <new>
#include <unistd.h>

namespace vornel {

PyTypeObject RestrictedType{};
PyTypeObject SignalInterceptType{};
PyTypeObject ShutdownInterpreterType{};

namespace {

// The name is a borrowed C string that is neither copied nor freed, so it must outlive the object;
// the set-up code passes literals.
struct RestrictedObject {
    PyObject_HEAD
    const char *name;
};

// Made by make_wrapper, which constructs `wrapped` in place.
struct WrapperObject {
    PyObject_HEAD
    PyRef wrapped;
};

WrapperObject *as_wrapper(PyObject *object)
{
    return reinterpret_cast<WrapperObject *>(object);
}

// Raises for every attribute, so print() fails when it looks up write. Because the error is an
// OSError and not an AttributeError, hasattr() raises too. C++ code here recognises such an object
// by its type instead.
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

// A wrapper sits in the dictionary of the module whose function it wraps,
// and that function holds the module (or its globals): the collector must
// see the wrapper to free the module when its interpreter ends.
int wrapper_traverse(PyObject *self, visitproc visit, void *arg)
{
    Py_VISIT(as_wrapper(self)->wrapped.get());
    return 0;
}

// Called by the collector to break a cycle, and by the deallocator. A second call finds the holder
// already empty.
int wrapper_clear(PyObject *self)
{
    as_wrapper(self)->wrapped.reset();
    return 0;
}

void wrapper_dealloc(PyObject *self)
{
    // Untracked first, so that a collection set off by the release below cannot visit a
    // half-destroyed object.
    PyObject_GC_UnTrack(self);
    wrapper_clear(self);
    as_wrapper(self)->wrapped.~PyRef();
    PyObject_GC_Del(self);
}

PyRef make_wrapper(PyTypeObject *type, PyObject *wrapped)
{
    WrapperObject *wrapper = PyObject_GC_New(WrapperObject, type);
    if (!wrapper)
        return PyRef();
    // The memory is raw, so the holder is constructed in place, with its own reference to the
    // function. This must precede tracking, because the collector may traverse a tracked object at
    // once.
    new (&wrapper->wrapped) PyRef(PyRef::borrow(wrapped));
    PyObject_GC_Track(wrapper);
    return PyRef::steal(reinterpret_cast<PyObject *>(wrapper));
}

void init_wrapper_type(PyTypeObject &type, const char *name, ternaryfunc call)
{
    init_static_type(type, name, sizeof(WrapperObject), wrapper_dealloc);
    // The flag goes together with PyObject_GC_New and PyObject_GC_Del above; plain object
    // allocation would not match it.
    type.tp_flags |= Py_TPFLAGS_HAVE_GC;
    type.tp_traverse = wrapper_traverse;
    type.tp_clear = wrapper_clear;
    type.tp_call = call;
}

// Outside the server child (say, in a process the application forked and
// exec'd into Python) signals work as usual; inside it they belong to the server.
PyObject *signal_intercept_call(PyObject *self, PyObject *args, PyObject *kwargs)
{
    PyObject *wrapped = as_wrapper(self)->wrapped.get();
    // With child_pid 100, a process forked from it has another pid, say 101, and gets the real
    // signal.signal. While child_pid is still 0 the call is treated as coming from inside the
    // server.
    if (child_pid && child_pid != getpid())
        return PyObject_Call(wrapped, args, kwargs);

    int signal_number = 0;
    PyObject *handler = nullptr;
    if (!PyArg_ParseTuple(args, "iO:signal", &signal_number, &handler))
        return nullptr;

    server_log(APLOG_WARNING, 0, nullptr, "Callback registration for signal %d ignored.",
               signal_number);

    // The caller's stack, at warning level.
    PyRef traceback = PyRef::steal(PyImport_ImportModule("traceback"));
    PyRef print_stack = module_attribute(traceback.get(), "print_stack");
    if (print_stack) {
        PyRef stream = make_log_stream(nullptr, APLOG_WARNING | APLOG_NOERRNO);
        if (stream) {
            PyRef printed = PyRef::steal(
                PyObject_CallFunction(print_stack.get(), "(OOO)", Py_None, Py_None, stream.get()));
        }
    }
    // The stack is only a help in the log. An error left pending while a value is returned would
    // surface in the caller as a SystemError.
    PyErr_Clear();
    // Returns the handler just passed in, not the previous one as signal.signal does, because
    // nothing was registered.
    return Py_NewRef(handler);
}

PyObject *shutdown_interpreter_call(PyObject *self, PyObject *args, PyObject *kwargs)
{
    PyObject *wrapped = as_wrapper(self)->wrapped.get();
    PyObject *result = PyObject_Call(wrapped, args, kwargs);
    // If the original raises, its error goes to the caller and the exit functions are not run
    // here.
    if (!result)
        return nullptr;
    run_exit_functions();
    return result;
}

PyRef call_function(PyObject *module, const char *name)
{
    PyRef function = module_attribute(module, name);
    return PyRef::steal(function ? PyObject_CallNoArgs(function.get()) : nullptr);
}

// What threading._shutdown does before it joins the threads: the functions
// given to threading._register_atexit run once, newest first. The thread
// pools of concurrent.futures stop their workers there, so joining before
// them would wait for threads that only these functions end.
void run_threading_exit_functions(PyObject *threading)
{
    PyRef registered = optional_attribute(threading, "_threading_atexits");
    if (!registered || !PyList_Check(registered.get())) {
        PyErr_Clear();
        return;
    }
    // Makes threading refuse further registrations, which would otherwise arrive after the list
    // was copied.
    if (PyObject_SetAttrString(threading, "_SHUTTING_DOWN", Py_True) < 0)
        PyErr_Clear();
    PyRef calls = PyRef::steal(PySequence_List(registered.get()));
    // The module's own list is emptied in place before anything is called, so a later
    // threading._shutdown does not run the same functions again. The copy keeps them alive
    // meanwhile.
    if (!calls || PyList_SetSlice(registered.get(), 0, PY_SSIZE_T_MAX, nullptr) < 0) {
        PyErr_Clear();
        return;
    }
    for (Py_ssize_t i = PyList_GET_SIZE(calls.get()) - 1; i >= 0; --i) {
        PyRef result = PyRef::steal(PyObject_CallNoArgs(PyList_GET_ITEM(calls.get(), i)));
        // A function that raises is reported, and the older ones still run.
        if (!result)
            print_pending_error();
    }
}

}  // namespace

// Safe to reach more than once for the same functions, as atexit forgets them after running them.
// Errors are logged here and do not reach the caller.
void run_exit_functions()
{
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    if (!atexit) {
        PyErr_Clear();
        return;
    }
    PyRef run = module_attribute(atexit.get(), "_run_exitfuncs");
    if (!run)
        return;
    if (PySys_GetObject("exitfunc"))
        PySys_SetObject("exitfunc", nullptr);

    PyRef result = PyRef::steal(PyObject_CallNoArgs(run.get()));
    if (result)
        return;
    if (PyErr_ExceptionMatches(PyExc_SystemExit))
        server_log(APLOG_ERR, 0, nullptr, "SystemExit exception raised by exit functions ignored.");
    else
        server_log(APLOG_ERR, 0, nullptr, "Exception occurred within exit functions.");
    print_pending_error();
}

void flush_standard_streams()
{
    for (const char *name : {"stdout", "stderr"}) {
        PyObject *stream = PySys_GetObject(name);
        // A restricted stream would raise on the lookup of flush, and None has no such method.
        // Errors are cleared per stream, so a failing stdout does not keep stderr from being
        // flushed.
        if (stream && stream != Py_None && Py_TYPE(stream) != &RestrictedType)
            PyRef::steal(PyObject_CallMethod(stream, "flush", nullptr));
        PyErr_Clear();
    }
}

// Returns the quoted names of the threads still running at the deadline, joined by commas. An
// empty holder means that none were left, or that the threads could not be listed.
PyRef join_application_threads(apr_time_t deadline)
{
    PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
    if (!threading) {
        PyErr_Clear();
        return {};
    }
    run_threading_exit_functions(threading.get());
    PyRef current = call_function(threading.get(), "current_thread");
    PyRef main = call_function(threading.get(), "main_thread");
    PyRef threads = call_function(threading.get(), "enumerate");
    PyRef running = PyRef::steal(PyList_New(0));
    if (!current || !main || !threads || !PyList_Check(threads.get()) || !running) {
        PyErr_Clear();
        return {};
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(threads.get()); ++i) {
        PyObject *thread = PyList_GET_ITEM(threads.get(), i);
        // Joining the current thread raises an error, and the main thread is not one the
        // application started.
        if (thread == current.get() || thread == main.get())
            continue;
        PyRef daemon = PyRef::steal(PyObject_GetAttrString(thread, "daemon"));
        // Daemon threads are not waited for, as in Python's own shutdown. A thread whose flag
        // cannot be read is treated the same way.
        if (!daemon || PyObject_IsTrue(daemon.get())) {
            PyErr_Clear();
            continue;
        }
        // The deadline is shared by all threads. With 5 seconds left and a first thread that takes
        // 3, the second gets 2; once the time is used up, each further join gets 0.0 and returns
        // at once.
        double remaining = seconds_from_micros(deadline - apr_time_now());
        PyRef joined = PyRef::steal(
            PyObject_CallMethod(thread, "join", "(d)", remaining > 0 ? remaining : 0.0));
        // join() returns None whether the thread ended or the time ran out, so this has to be
        // asked separately.
        PyRef alive = PyRef::steal(PyObject_CallMethod(thread, "is_alive", nullptr));
        PyRef name = PyRef::steal(PyObject_GetAttrString(thread, "name"));
        if (alive && PyObject_IsTrue(alive.get()) && name) {
            // The ASCII form escapes line breaks and other special characters, so a thread's name
            // cannot break up a log line.
            PyRef quoted = PyRef::steal(PyObject_ASCII(name.get()));
            if (quoted)
                PyList_Append(running.get(), quoted.get());
        }
        PyErr_Clear();
    }
    if (PyList_GET_SIZE(running.get()) == 0)
        return {};
    PyRef separator = PyRef::steal(PyUnicode_FromString(", "));
    PyRef names = PyRef::steal(separator ? PyUnicode_Join(separator.get(), running.get())
                                         : nullptr);
    PyErr_Clear();
    return names;
}

void init_wrapper_types()
{
    init_static_type(RestrictedType, "vornel.Restricted", sizeof(RestrictedObject),
                     plain_dealloc);
    RestrictedType.tp_getattro = restricted_getattr;
    init_wrapper_type(SignalInterceptType, "vornel.SignalIntercept", signal_intercept_call);
    init_wrapper_type(ShutdownInterpreterType, "vornel.ShutdownInterpreter",
                      shutdown_interpreter_call);
}

// On failure the holder is empty and the allocation error stays pending for the caller to clear.
PyRef make_restricted(const char *name)
{
    RestrictedObject *restricted = PyObject_New(RestrictedObject, &RestrictedType);
    if (restricted)
        restricted->name = name;
    return PyRef::steal(reinterpret_cast<PyObject *>(restricted));
}

void release_restricted_streams()
{
    for (const char *name : {"stdout", "stdin"}) {
        PyObject *stream = PySys_GetObject(name);
        // Replaced only while it is still the restricted object; a stream a script put there
        // stays. None is used because Python's own flush at shutdown passes over it.
        if (stream && Py_TYPE(stream) == &RestrictedType)
            PySys_SetObject(name, Py_None);
    }
    PyErr_Clear();
}

PyRef make_signal_intercept(PyObject *wrapped)
{
    return make_wrapper(&SignalInterceptType, wrapped);
}

PyRef make_shutdown_interpreter(PyObject *wrapped)
{
    return make_wrapper(&ShutdownInterpreterType, wrapped);
}

}  // namespace vornel
