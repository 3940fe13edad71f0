// start_response with its checks: the status line, each header and the
// exception info, and the response_started event.
#include "start_response.h"

#include "dict_entries.h"
#include "response_checks.h"

#include <apr_strings.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace vornel {

namespace {

// A status line without a header list means the headers have gone out: start_response sets both
// together, so the list can only be missing if it was taken afterwards. Before the first call
// there is no status line, and the answer is false. An application that passes an empty list still
// leaves a non-null list object here, so that does not count as sent.
bool headers_sent(const AdapterObject *adapter)
{
    return adapter->status_line && !adapter->headers;
}

// A str that fits ISO-8859-1, as those bytes.
PyRef latin1_bytes(PyObject *value)
{
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "expected unicode object, value of type %.200s found",
                     Py_TYPE(value)->tp_name);
        return PyRef();
    }
    PyRef bytes = PyRef::steal(PyUnicode_AsLatin1String(value));
    // Replaces the codec's own exception with a plain ValueError. A euro sign, U+20AC, ends here
    // because ISO-8859-1 stops at U+00FF.
    if (!bytes)
        PyErr_SetString(PyExc_ValueError, "unicode object contains non latin-1 characters");
    return bytes;
}

// Gives the status as bytes, or an empty PyRef with a Python exception set; the other PyRef checks
// here report failure the same way.
PyRef check_status_line(PyObject *status)
{
    PyRef bytes = latin1_bytes(status);
    if (!bytes)
        return PyRef();
    const auto *text = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(bytes.get()));
    // The length comes from the object, since a str may contain a NUL at which strlen would stop
    // early.
    Py_ssize_t length = PyBytes_GET_SIZE(bytes.get());
    if (const char *fault = status_line_fault(text, static_cast<size_t>(length))) {
        PyErr_SetString(PyExc_ValueError, fault);
        return PyRef();
    }
    return bytes;
}

// Turns one (name, value) tuple of str into a new tuple of bytes, stopping at the first fault, so
// only one exception is ever set.
PyRef check_header(PyObject *item)
{
    if (!PyTuple_Check(item)) {
        PyErr_Format(PyExc_TypeError,
                     "list of tuple values expected for headers, value of type %.200s found",
                     Py_TYPE(item)->tp_name);
        return PyRef();
    }
    if (PyTuple_GET_SIZE(item) != 2) {
        PyErr_Format(PyExc_ValueError, "tuple of length 2 expected for header, length is %d",
                     static_cast<int>(PyTuple_GET_SIZE(item)));
        return PyRef();
    }
    PyRef name = latin1_bytes(PyTuple_GET_ITEM(item, 0));
    if (!name)
        return PyRef();
    const char *text = PyBytes_AS_STRING(name.get());
    Py_ssize_t name_length = PyBytes_GET_SIZE(name.get());
    if (const char *fault = header_name_fault(reinterpret_cast<const unsigned char *>(text),
                                              static_cast<size_t>(name_length))) {
        PyErr_SetString(PyExc_ValueError, fault);
        return PyRef();
    }
    PyRef value = latin1_bytes(PyTuple_GET_ITEM(item, 1));
    if (!value)
        return PyRef();
    const char *value_text = PyBytes_AS_STRING(value.get());
    Py_ssize_t value_length = PyBytes_GET_SIZE(value.get());
    if (const char *fault =
            header_value_fault(reinterpret_cast<const unsigned char *>(value_text),
                               static_cast<size_t>(value_length))) {
        PyErr_SetString(PyExc_ValueError, fault);
        return PyRef();
    }
    if (is_hop_by_hop(text)) {
        PyErr_Format(PyExc_ValueError, "hop-by-hop header not allowed: %s", text);
        return PyRef();
    }
    // PyTuple_Pack takes references of its own, so name and value can drop theirs on return.
    return PyRef::steal(PyTuple_Pack(2, name.get(), value.get()));
}

// Builds a separate list and leaves the application's own untouched, so changes it makes to that
// list after the call do not reach the checked headers.
PyRef check_response_headers(PyObject *headers)
{
    if (!PyList_Check(headers)) {
        PyErr_Format(PyExc_TypeError,
                     "expected list object for headers, value of type %.200s found",
                     Py_TYPE(headers)->tp_name);
        return PyRef();
    }
    Py_ssize_t count = PyList_GET_SIZE(headers);
    PyRef checked = PyRef::steal(PyList_New(count));
    if (!checked)
        return PyRef();
    // The new list starts with null slots, filled in order. Leaving early on a bad header is fine,
    // as freeing a list skips the slots still null.
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyRef pair = check_header(PyList_GET_ITEM(headers, i));
        if (!pair)
            return PyRef();
        // PyList_SET_ITEM steals the reference, hence the release.
        PyList_SET_ITEM(checked.get(), i, pair.release());
    }
    return checked;
}

// exc_info as sys.exc_info() gives it inside an except block: an exception
// class, an instance of it and a traceback (None for one never raised).
bool check_exception_info(PyObject *exc_info)
{
    if (!PyTuple_Check(exc_info)) {
        PyErr_SetString(PyExc_RuntimeError, "exception info must be a tuple");
        return false;
    }
    if (PyTuple_GET_SIZE(exc_info) != 3) {
        PyErr_Format(PyExc_TypeError, "exception info must be a tuple of 3 items, length is %d",
                     static_cast<int>(PyTuple_GET_SIZE(exc_info)));
        return false;
    }
    PyObject *type = PyTuple_GET_ITEM(exc_info, 0);
    PyObject *value = PyTuple_GET_ITEM(exc_info, 1);
    PyObject *traceback = PyTuple_GET_ITEM(exc_info, 2);
    // The class check must come first, since the cast to PyTypeObject relies on it. Subclasses
    // pass: LookupError with a KeyError instance is accepted, ValueError with a KeyError is not.
    // Three Nones, which sys.exc_info() gives outside an except block, are refused.
    if (!PyExceptionClass_Check(type) || !PyExceptionInstance_Check(value) ||
        !PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject *>(type)) ||
        (traceback != Py_None && !PyTraceBack_Check(traceback))) {
        PyErr_SetString(PyExc_TypeError, "exception info must hold an exception class, an "
                                         "exception of that class and a traceback");
        return false;
    }
    return true;
}

void publish_response_started(AdapterObject *adapter, PyObject *status, PyObject *headers,
                              PyObject *exc_info)
{
    PyRef event = request_event(adapter->request);
    if (!event)
        return;
    put(event.get(), "response_status", PyRef::borrow(status));
    put(event.get(), "response_headers", PyRef::borrow(headers));
    put(event.get(), "exception_info", PyRef::borrow(exc_info));
    // Subscribers must not be run with a Python exception pending, and trouble in filling the
    // event should not fail the application's call.
    PyErr_Clear();
    publish_request_event("response_started", event.get());
}

}  // namespace

// Checks the application's arguments, stores status and headers on the adapter, and returns its
// write method. Nothing is sent from here.
PyObject *adapter_start_response(PyObject *self, PyObject *args)
{
    AdapterObject *adapter = as_adapter(self);
    // A script can keep this callable after its request has ended; the adapter then has no
    // request, nor a pool to copy into.
    if (!adapter->request)
        return request_expired();
    PyObject *status = nullptr, *headers = nullptr, *exc_info = Py_None;
    // The O! format admits only a list or a subclass of it, so a tuple of headers raises TypeError
    // here. An omitted exc_info stays None.
    if (!PyArg_ParseTuple(args, "OO!|O:start_response", &status, &PyList_Type, &headers,
                          &exc_info))
        return nullptr;
    // Has to precede the branch below, which reads the tuple's items without checking its type or
    // size.
    if (exc_info != Py_None && !check_exception_info(exc_info))
        return nullptr;
    if (adapter->status_line && headers_sent(adapter)) {
        if (exc_info == Py_None) {
            PyErr_SetString(PyExc_RuntimeError, "headers have already been sent");
            return nullptr;
        }
        PyObject *traceback = PyTuple_GET_ITEM(exc_info, 2);
        // Too late to change the response, so the application's own exception is raised again for
        // its caller. PyErr_Restore steals its three references while the tuple only lends them,
        // hence Py_NewRef; a missing traceback must be null, not None.
        PyErr_Restore(Py_NewRef(PyTuple_GET_ITEM(exc_info, 0)),
                      Py_NewRef(PyTuple_GET_ITEM(exc_info, 1)),
                      traceback == Py_None ? nullptr : Py_NewRef(traceback));
        return nullptr;
    }

    // Published ahead of the checks, so subscribers see the objects as the application passed
    // them, even ones then rejected.
    if (count_event_subscribers() > 0)
        publish_response_started(adapter, status, headers, exc_info);

    PyRef status_bytes = check_status_line(status);
    if (!status_bytes)
        return nullptr;
    // Both checks finish before anything is stored, so a rejected call leaves an earlier status
    // and header list in place.
    PyRef checked = check_response_headers(headers);
    if (!checked)
        return nullptr;

    // Copied into the request's pool because status_bytes is freed on return, while the adapter
    // keeps the pointer.
    adapter->status_line = apr_pstrdup(adapter->request->pool,
                                       PyBytes_AS_STRING(status_bytes.get()));
    // strtol stops at the first character that is not a digit: "404 Not Found" gives 404.
    adapter->status = static_cast<int>(strtol(adapter->status_line, nullptr, 10));
    adapter->headers = std::move(checked);
    return bind_adapter_method(self, "write").release();
}

}  // namespace vornel
