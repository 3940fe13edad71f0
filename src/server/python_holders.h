// Scoped holders that give back what they hold on every path: Python
// references, the GIL and thread states, and APR mutexes.
#ifndef VORNEL_PYTHON_HOLDERS_H
#define VORNEL_PYTHON_HOLDERS_H

#include <Python.h>

#include "gil_turns.h"

#include <apr_thread_mutex.h>

#include <cstring>
#include <utility>

namespace vornel {

// Fills a static type object: callers add their slots, then PyType_Ready.
// Types made this way cannot be instantiated or subclassed from Python.
inline void init_static_type(PyTypeObject &type, const char *name, Py_ssize_t basic_size,
                             destructor dealloc)
{
    Py_SET_REFCNT(reinterpret_cast<PyObject *>(&type), 1);
    type.tp_name = name;
    type.tp_basicsize = basic_size;
    type.tp_dealloc = dealloc;
    type.tp_flags = Py_TPFLAGS_DEFAULT;
}

// Owns one reference. Built with steal() (the holder takes over a new
// reference) or borrow() (the holder takes a reference of its own).
// Must be destroyed with the GIL held, in the interpreter of its object.
class PyRef {
public:
    PyRef() = default;
    static PyRef steal(PyObject *object) { return PyRef(object); }
    static PyRef borrow(PyObject *object)
    {
        Py_XINCREF(object);
        return PyRef(object);
    }

    PyRef(const PyRef &) = delete;
    PyRef &operator=(const PyRef &) = delete;
    PyRef(PyRef &&other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    PyRef &operator=(PyRef &&other) noexcept
    {
        if (this != &other) {
            // The old object goes last: its finaliser may look at this holder.
            PyObject *old = object_;
            object_ = other.object_;
            other.object_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~PyRef() { Py_XDECREF(object_); }

    PyObject *get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

    // Hands the reference to the caller.
    PyObject *release()
    {
        PyObject *object = object_;
        object_ = nullptr;
        return object;
    }
    void reset() { Py_CLEAR(object_); }

    // The address of the held pointer, for calls that store a new
    // reference there (PyErr_Fetch) or replace the one held (_PyBytes_Resize).
    PyObject **out() { return &object_; }

private:
    explicit PyRef(PyObject *object) : object_(object) {}
    PyObject *object_ = nullptr;
};

// Owns one reference to an object of one of the module's own types (a
// struct that begins with PyObject_HEAD); get() gives the record, object()
// the same pointer as a PyObject.
template <typename T>
class ObjectRef {
public:
    ObjectRef() = default;
    static ObjectRef steal(T *object) { return ObjectRef(PyRef::steal(as_object(object))); }
    static ObjectRef borrow(T *object) { return ObjectRef(PyRef::borrow(as_object(object))); }

    T *get() const { return reinterpret_cast<T *>(ref_.get()); }
    T *operator->() const { return get(); }
    PyObject *object() const { return ref_.get(); }
    explicit operator bool() const { return bool(ref_); }
    T *release() { return reinterpret_cast<T *>(ref_.release()); }
    void reset() { ref_.reset(); }

private:
    explicit ObjectRef(PyRef ref) : ref_(std::move(ref)) {}
    static PyObject *as_object(T *object) { return reinterpret_cast<PyObject *>(object); }
    PyRef ref_;
};

// A module's attribute as a new reference, or an empty holder with no error
// set when its dictionary has none (or there is no module). Looks in the
// dictionary only, as the module's own code sees it.
inline PyRef module_attribute(PyObject *module, const char *name)
{
    PyObject *dict = module ? PyModule_GetDict(module) : nullptr;
    return PyRef::borrow(dict ? PyDict_GetItemString(dict, name) : nullptr);
}

// The same with the name as a string object (a cached key).
inline PyRef module_attribute(PyObject *module, PyObject *name)
{
    PyObject *dict = module && name ? PyModule_GetDict(module) : nullptr;
    return PyRef::borrow(dict ? PyDict_GetItem(dict, name) : nullptr);
}

// A str of the text's bytes, each byte one character: the server's texts
// (header values, names from the configuration) have no other encoding.
inline PyRef decode_latin1(const char *text)
{
    return PyRef::steal(
        PyUnicode_DecodeLatin1(text, static_cast<Py_ssize_t>(strlen(text)), nullptr));
}

// What a request's objects answer once their request has ended; null.
inline PyObject *request_expired()
{
    PyErr_SetString(PyExc_RuntimeError, "request object has expired");
    return nullptr;
}

// A bytes value as it is, or a str as its ISO-8859-1 bytes, in *bytes; the
// callers word their own errors for the other outcomes, none left pending.
enum class Latin1 { bytes, not_latin1, neither };
inline Latin1 latin1_bytes_of(PyObject *value, PyRef *bytes)
{
    if (PyBytes_Check(value)) {
        *bytes = PyRef::borrow(value);
        return Latin1::bytes;
    }
    if (!PyUnicode_Check(value))
        return Latin1::neither;
    *bytes = PyRef::steal(PyUnicode_AsLatin1String(value));
    if (*bytes)
        return Latin1::bytes;
    PyErr_Clear();
    return Latin1::not_latin1;
}

// The attribute, or an empty holder with no error set when the object has
// none; cheaper than catching AttributeError on every request.
inline PyRef optional_attribute(PyObject *object, PyObject *name)
{
    PyRef value;
    if (!name)
        return value;
#if PY_VERSION_HEX >= 0x030D0000
    PyObject_GetOptionalAttr(object, name, value.out());
#else
    _PyObject_LookupAttr(object, name, value.out());
#endif
    return value;
}

inline PyRef optional_attribute(PyObject *object, const char *name)
{
    PyRef value;
#if PY_VERSION_HEX >= 0x030D0000
    PyObject_GetOptionalAttrString(object, name, value.out());
#else
    PyRef key = PyRef::steal(PyUnicode_InternFromString(name));
    if (key)
        _PyObject_LookupAttr(object, key.get(), value.out());
#endif
    return value;
}

#if PY_VERSION_HEX < 0x030C0000
// Before 3.12 a thread that waits for the GIL asks only the threads of its
// own thread state's interpreter to give it up: a thread computing in
// another interpreter never hears it and keeps the GIL until it blocks. A
// server thread therefore waits as the interpreter of the thread holding
// the GIL, with a state of its own there, and then turns to the state it
// came for (a swap that leaves the GIL alone on these versions). Set by the
// interpreter registry at child start: the state to wait with, for a
// thread coming back to `own`.
inline PyThreadState *(*gil_waiting_state)(PyThreadState *own) = nullptr;
#endif

// Something a scope holds and gives back once: at its end, or earlier.
class ScopedHold {
public:
    ScopedHold(const ScopedHold &) = delete;
    ScopedHold &operator=(const ScopedHold &) = delete;

protected:
    explicit ScopedHold(bool held) : held_(held) {}
    ~ScopedHold() = default;
    // True the first time only: the caller then gives it back.
    bool give_back()
    {
        bool was_held = held_;
        held_ = false;
        return was_held;
    }

private:
    bool held_;
};

// Holds a turn for the scope, or until pass_on().
class GilTurn : public ScopedHold {
public:
    GilTurn() : ScopedHold(take_gil_turn()) {}
    ~GilTurn() { pass_on(); }
    void pass_on()
    {
        if (give_back())
            pass_gil_turn();
    }
};

// How many times this thread has taken the GIL for a server thread state:
// the cost of a request in hand-overs, logged under WSGIVerboseDebugging.
inline thread_local int gil_takings = 0;

// Holds the GIL with one of the thread's states, released with the state
// current at the end (the one given last to turn_to). Move-only, so that a
// function can take the GIL for its caller.
class GilHold {
public:
    // Takes the GIL for `state`. Before 3.12 the thread may wait for it as
    // `waiting`, another of its states (see gil_waiting_state), and then
    // turns to `state`, the GIL held.
    explicit GilHold(PyThreadState *state, PyThreadState *waiting = nullptr) : state_(state)
    {
        PyEval_AcquireThread(waiting ? waiting : state);
        if (waiting && waiting != state)
            PyThreadState_Swap(state);
    }
    // Takes over the GIL the thread holds with its current state.
    struct Held {};
    explicit GilHold(Held) : state_(PyThreadState_Get()) {}

    GilHold(GilHold &&other) noexcept : state_(other.state_) { other.state_ = nullptr; }
    GilHold &operator=(GilHold &&) = delete;
    GilHold(const GilHold &) = delete;
    GilHold &operator=(const GilHold &) = delete;
    ~GilHold() { release(); }

    // Makes another of the thread's states, of another interpreter, the
    // current one: before 3.12 the GIL stays held, from 3.12 on it is given
    // up and taken back as `state`.
    void turn_to(PyThreadState *state)
    {
        PyThreadState_Swap(state);
        state_ = state;
    }
    void release()
    {
        if (state_)
            PyEval_ReleaseThread(state_);
        state_ = nullptr;
    }
    // The GIL stays held past the scope, for whoever takes it on: the
    // caller of an interpreter entry, or finalisation, which ends with it.
    void hand_over() { state_ = nullptr; }

private:
    PyThreadState *state_;
};

// Takes the GIL back for a state given up by PyEval_SaveThread, in the
// thread's turn, and keeps it held. From 3.12 on a waiter's request to give
// the GIL up reaches the holder whatever interpreter either runs in, as
// long as each waits with its own state.
inline void restore_thread(PyThreadState *state)
{
    GilTurn turn;
    ++gil_takings;
#if PY_VERSION_HEX < 0x030C0000
    GilHold(state, gil_waiting_state ? gil_waiting_state(state) : state).hand_over();
#else
    PyEval_RestoreThread(state);
#endif
}

// Releases the GIL of the current thread state for the scope; a GilRelease
// made with `release` false leaves it as it is.
class GilRelease {
public:
    explicit GilRelease(bool release = true) : saved_(release ? PyEval_SaveThread() : nullptr) {}
    ~GilRelease()
    {
        if (saved_)
            restore_thread(saved_);
    }
    GilRelease(const GilRelease &) = delete;
    GilRelease &operator=(const GilRelease &) = delete;

private:
    PyThreadState *saved_;
};

// Holds the GIL through the GIL-state interface, with the state it knows
// for the thread (made if it has none), for the scope.
class GilStateHold {
public:
    GilStateHold() : state_(PyGILState_Ensure()) {}
    ~GilStateHold() { PyGILState_Release(state_); }
    GilStateHold(const GilStateHold &) = delete;
    GilStateHold &operator=(const GilStateHold &) = delete;

private:
    PyGILState_STATE state_;
};

// Makes `state` (or none) the thread's current state, with the GIL held,
// and the one current before it current again at scope end. From 3.12 on
// each swap gives the GIL up and takes it back as the new state.
class ThreadStateSwap {
public:
    explicit ThreadStateSwap(PyThreadState *state) : previous_(PyThreadState_Swap(state)) {}
    // A scope that starts with `current` current and swaps only later.
    struct From {
        PyThreadState *current;
    };
    explicit ThreadStateSwap(From from) : previous_(from.current) {}
    ~ThreadStateSwap() { PyThreadState_Swap(previous_); }
    ThreadStateSwap(const ThreadStateSwap &) = delete;
    ThreadStateSwap &operator=(const ThreadStateSwap &) = delete;

    // Another state (or none) within the scope; the first one still comes
    // back at its end.
    void turn_to(PyThreadState *state) { PyThreadState_Swap(state); }

private:
    PyThreadState *previous_;
};

// Holds an APR mutex for the scope; a null mutex is not locked.
class MutexLock {
public:
    explicit MutexLock(apr_thread_mutex_t *mutex) : mutex_(mutex)
    {
        if (mutex_)
            apr_thread_mutex_lock(mutex_);
    }
    // Takes over a mutex the caller has just locked.
    struct Adopt {};
    MutexLock(apr_thread_mutex_t *mutex, Adopt) : mutex_(mutex) {}
    // Locks the mutex only when it is free at once; held() says whether.
    struct Try {};
    MutexLock(apr_thread_mutex_t *mutex, Try)
        : mutex_(apr_thread_mutex_trylock(mutex) == APR_SUCCESS ? mutex : nullptr)
    {
    }
    bool held() const { return mutex_ != nullptr; }
    ~MutexLock() { unlock(); }
    void unlock()
    {
        if (mutex_)
            apr_thread_mutex_unlock(mutex_);
        mutex_ = nullptr;
    }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    apr_thread_mutex_t *mutex_;
};

// Holds interpreter_lock for the scope. The thread whose turn it is at the
// GIL may be waiting for that lock, so while it is held this thread takes
// the GIL back without a turn, in Python's own wait.
class RegistryLock : public ScopedHold {
public:
    explicit RegistryLock(apr_thread_mutex_t *mutex) : ScopedHold(true), lock_(mutex)
    {
        hold_off_gil_turns();
    }
    ~RegistryLock() { unlock(); }
    void unlock()
    {
        if (!give_back())
            return;
        lock_.unlock();
        allow_gil_turns();
    }

private:
    MutexLock lock_;
};

// The error pending at construction, held aside; restore() puts it back.
class PendingError {
public:
#if PY_VERSION_HEX >= 0x030C0000
    PendingError() : exception_(PyRef::steal(PyErr_GetRaisedException())) {}
    void restore()
    {
        PyErr_SetRaisedException(exception_.release());
    }
#else
    PendingError()
    {
        PyErr_Fetch(type_.out(), value_.out(), traceback_.out());
    }
    void restore()
    {
        PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    }
#endif
    PendingError(const PendingError &) = delete;
    PendingError &operator=(const PendingError &) = delete;

private:
#if PY_VERSION_HEX >= 0x030C0000
    PyRef exception_;
#else
    PyRef type_;
    PyRef value_;
    PyRef traceback_;
#endif
};

// The pending error taken out and normalised into type, value and
// traceback, with None for a missing value or traceback.
class TakenError {
public:
    TakenError()
    {
#if PY_VERSION_HEX >= 0x030C0000
        value = PyRef::steal(PyErr_GetRaisedException());
        if (value) {
            type = PyRef::borrow(reinterpret_cast<PyObject *>(Py_TYPE(value.get())));
            traceback = PyRef::steal(PyException_GetTraceback(value.get()));
        }
#else
        PyErr_Fetch(type.out(), value.out(), traceback.out());
        PyErr_NormalizeException(type.out(), value.out(), traceback.out());
#endif
        if (!value)
            value = PyRef::borrow(Py_None);
        if (!traceback)
            traceback = PyRef::borrow(Py_None);
    }
    TakenError(const TakenError &) = delete;
    TakenError &operator=(const TakenError &) = delete;

    bool is(PyObject *exception_type) const
    {
        return type && PyErr_GivenExceptionMatches(type.get(), exception_type);
    }

    // Puts the error back as the pending one.
    void restore()
    {
        PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
        if (value.get() != Py_None)
            PyErr_SetRaisedException(value.release());
        value.reset();
        type.reset();
        traceback.reset();
#else
        if (traceback.get() == Py_None)
            traceback.reset();
        PyErr_Restore(type.release(), value.release(), traceback.release());
#endif
    }

    PyRef type;
    PyRef value;
    PyRef traceback;
};

}  // namespace vornel

#endif
