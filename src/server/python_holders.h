// Scoped holders that give back what they hold on every path: Python
// references, the GIL, and APR mutexes.
#ifndef VORNEL_PYTHON_HOLDERS_H
#define VORNEL_PYTHON_HOLDERS_H

#include <Python.h>

#include <apr_thread_mutex.h>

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
            Py_XDECREF(object_);
            object_ = other.object_;
            other.object_ = nullptr;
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

private:
    explicit PyRef(PyObject *object) : object_(object) {}
    PyObject *object_ = nullptr;
};

// The attribute, or an empty holder with no error set when the object has
// none; cheaper than catching AttributeError on every request.
inline PyRef optional_attribute(PyObject *object, const char *name)
{
    PyObject *value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    PyObject_GetOptionalAttrString(object, name, &value);
#else
    PyRef key = PyRef::steal(PyUnicode_InternFromString(name));
    if (key)
        _PyObject_LookupAttr(object, key.get(), &value);
#endif
    return PyRef::steal(value);
}

// Releases the GIL of the current thread state for the scope.
class GilRelease {
public:
    GilRelease() : saved_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(saved_); }
    GilRelease(const GilRelease &) = delete;
    GilRelease &operator=(const GilRelease &) = delete;

private:
    PyThreadState *saved_;
};

// Holds an APR mutex for the scope; a null mutex is not locked.
class MutexLock {
public:
    explicit MutexLock(apr_thread_mutex_t *mutex) : mutex_(mutex)
    {
        if (mutex_)
            apr_thread_mutex_lock(mutex_);
    }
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

// The error pending at construction, held aside; restore() puts it back.
class PendingError {
public:
#if PY_VERSION_HEX >= 0x030C0000
    PendingError() : exception_(PyErr_GetRaisedException()) {}
    ~PendingError() { Py_XDECREF(exception_); }
    void restore()
    {
        PyErr_SetRaisedException(exception_);
        exception_ = nullptr;
    }
#else
    PendingError() { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~PendingError()
    {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(traceback_);
    }
    void restore()
    {
        PyErr_Restore(type_, value_, traceback_);
        type_ = value_ = traceback_ = nullptr;
    }
#endif
    PendingError(const PendingError &) = delete;
    PendingError &operator=(const PendingError &) = delete;

private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *exception_;
#else
    PyObject *type_ = nullptr;
    PyObject *value_ = nullptr;
    PyObject *traceback_ = nullptr;
#endif
};

// The pending error taken out and normalised into type, value and
// traceback, with None for a missing value or traceback.
class TakenError {
public:
    TakenError()
    {
#if PY_VERSION_HEX >= 0x030C0000
        value = PyErr_GetRaisedException();
        if (value) {
            type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(value)));
            traceback = PyException_GetTraceback(value);
        }
#else
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
#endif
        if (!value)
            value = Py_NewRef(Py_None);
        if (!traceback)
            traceback = Py_NewRef(Py_None);
    }
    ~TakenError()
    {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
    }
    TakenError(const TakenError &) = delete;
    TakenError &operator=(const TakenError &) = delete;

    bool is(PyObject *exception_type) const
    {
        return type && PyErr_GivenExceptionMatches(type, exception_type);
    }

    // Puts the error back as the pending one.
    void restore()
    {
        PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
        if (value != Py_None)
            PyErr_SetRaisedException(value);
        else
            Py_XDECREF(value);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
#else
        PyErr_Restore(type, value, traceback == Py_None ? (Py_DECREF(traceback), nullptr)
                                                        : traceback);
#endif
        type = value = traceback = nullptr;
    }

    PyObject *type = nullptr;
    PyObject *value = nullptr;
    PyObject *traceback = nullptr;
};

}  // namespace vornel

#endif
