// The Log stream behind sys.stdout, sys.stderr and "wsgi.errors", and the
// reporting of Python errors with their tracebacks.
#include "wsgi_logger.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace vornel {

// Turns text written by Python code into entries of the server's error log. A Log object keeps an
// unfinished line until a newline, a flush, its closing or its release sends it on, and a text
// wrapper from the io module can sit on top to do the encoding. The C++ message helpers format
// into a fixed buffer and meet in one function that calls the server without the GIL. Error
// reporting takes the pending exception out, prints it through the traceback module into a stream,
// and falls back to the runtime's printer when that fails. init_log_type has to run before the
// first Log is made.
PyTypeObject LogType{};

namespace {

struct LogObject {
    PyObject_HEAD
    const char *name;
    // Non-zero makes write, writelines, flush and close act on the Log that target_of finds for
    // the running thread. The name attribute is still read from this object itself.
    int proxy;
    // Borrowed, and null for entries that belong to no request. Closing or expiring the Log sets
    // it to null, so a Log that the application keeps after its request does not point at a
    // request_rec whose pool is gone.
    request_rec *request;
    int level;
    // Heap text of the line that has no newline yet, with a NUL at its end, or null when nothing
    // waits. The Log owns it until take_pending hands it over.
    char *pending;
    int pending_length;
    int expired;
};

LogObject *as_log(PyObject *object)
{
    return reinterpret_cast<LogObject *>(object);
}

// A proxy log hands its work to the log of the request running on this thread.
LogObject *target_of(LogObject *log)
{
    if (!log->proxy || !thread_slot_key)
        return log;
    void *slot = nullptr;
    apr_threadkey_private_get(&slot, thread_slot_key);
    if (slot && static_cast<ThreadSlot *>(slot)->request_log)
        return as_log(static_cast<ThreadSlot *>(slot)->request_log);
    // A thread that serves no request has no Log in its slot, so the proxy itself takes the text
    // and logs it with its own level and request.
    return log;
}

void emit(const LogObject *log, const char *text)
{
    // The text is an argument of "%s" and not the format, so a percent sign written by the
    // application is printed as it stands. log_message formats into 8192 bytes, so an entry holds
    // at most 8191 bytes of a longer line.
    log_message(log->level, 0, log->request, "%s", text);
}

// Takes the pending text out of the log, so that it is no longer reachable
// from the log while the GIL is released for the server call.
char *take_pending(LogObject *log)
{
    // Ownership passes to the caller, which frees the text after logging it. Null means that
    // nothing was pending.
    char *text = log->pending;
    log->pending = nullptr;
    log->pending_length = 0;
    return text;
}

bool append_pending(LogObject *log, const char *data, size_t length)
{
    size_t total = static_cast<size_t>(log->pending_length) + length;
    // pending_length is an int, so the total has to stay below 0x7fffffff. With 10 bytes pending
    // and 5 new ones the total is 15, and 16 bytes are allocated to hold the NUL as well.
    if (total >= 0x7fffffff) {
        PyErr_SetString(PyExc_OverflowError, "log line too long");
        return false;
    }
    // realloc leaves the old block alone when it fails, so log->pending stays valid and owned by
    // the Log until the new pointer is stored below.
    auto *grown = static_cast<char *>(realloc(log->pending, total + 1));
    if (!grown) {
        PyErr_NoMemory();
        return false;
    }
    memcpy(grown + log->pending_length, data, length);
    grown[total] = '\0';
    log->pending = grown;
    log->pending_length = static_cast<int>(total);
    return true;
}

// Splits the data at newlines. The piece before a newline joins the pending text and is logged
// without the newline; a piece with no newline stays pending. With "ab" pending, writing "c\nd"
// logs "abc" and leaves "d".
bool write_bytes(LogObject *log, const char *data, size_t length)
{
    const char *end = data + length;
    while (data < end) {
        auto *newline = static_cast<const char *>(memchr(data, '\n', end - data));
        if (!newline)
            return append_pending(log, data, end - data);
        if (!append_pending(log, data, newline - data))
            return false;
        char *line = take_pending(log);
        emit(log, line ? line : "");
        free(line);
        data = newline + 1;
    }
    return true;
}

PyObject *expired_error()
{
    PyErr_SetString(PyExc_RuntimeError, "log object has expired");
    return nullptr;
}

PyObject *log_write(PyObject *self, PyObject *args)
{
    LogObject *log = target_of(as_log(self));
    // Asked of the target and not of self, so a write through a proxy is refused only when the Log
    // it leads to has expired.
    if (log->expired)
        return expired_error();
    const char *data = nullptr;
    Py_ssize_t length = 0;
    // "s#" takes a str, read as UTF-8, or a read-only bytes-like object such as the encoded bytes
    // a TextIOWrapper passes down. The data still belongs to the argument, so append_pending has
    // to copy it.
    if (!PyArg_ParseTuple(args, "s#:write", &data, &length))
        return nullptr;
    if (length > 0 && !write_bytes(log, data, static_cast<size_t>(length)))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *log_writelines(PyObject *self, PyObject *args)
{
    LogObject *log = target_of(as_log(self));
    if (log->expired)
        return expired_error();
    PyObject *sequence = nullptr;
    if (!PyArg_ParseTuple(args, "O:writelines", &sequence))
        return nullptr;
    PyRef iterator = PyRef::steal(PyObject_GetIter(sequence));
    if (!iterator) {
        PyErr_SetString(PyExc_TypeError, "argument must be sequence of strings");
        return nullptr;
    }
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        PyRef item_args = PyRef::steal(PyTuple_Pack(1, item.get()));
        PyRef result = PyRef::steal(item_args ? log_write(reinterpret_cast<PyObject *>(log),
                                                          item_args.get())
                                              : nullptr);
        if (!result) {
            PyErr_SetString(PyExc_TypeError, "argument must be sequence of strings");
            return nullptr;
        }
    }
    // PyIter_Next returns null both at the end and on an error; the pending exception tells the
    // two apart. Items before the failing one have been written by then.
    if (PyErr_Occurred()) {
        PyErr_SetString(PyExc_TypeError, "argument must be sequence of strings");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Writes the pending text out; false with an error set when the log has
// expired with text pending.
bool flush_log(LogObject *log)
{
    // An expired Log with nothing pending flushes without an error, so a late flush after the end
    // of a request does not raise.
    if (log->expired && log->pending) {
        expired_error();
        return false;
    }
    // A flush ends an unfinished line: the text so far becomes an entry of its own, and what is
    // written later starts another one.
    if (char *text = take_pending(log)) {
        emit(log, text);
        free(text);
    }
    return true;
}

PyObject *log_flush(PyObject *self, PyObject *)
{
    if (!flush_log(target_of(as_log(self))))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *log_close(PyObject *self, PyObject *)
{
    LogObject *log = target_of(as_log(self));
    // A second close skips the flush and changes nothing more. Through a proxy it is the request's
    // Log that gets closed, and the flush has to come before the request pointer is dropped below.
    if (!log->expired && !flush_log(log))
        return nullptr;
    log->request = nullptr;
    log->expired = 1;
    Py_RETURN_NONE;
}

PyObject *log_false(PyObject *, PyObject *)
{
    Py_RETURN_FALSE;
}

PyObject *log_true(PyObject *, PyObject *)
{
    Py_RETURN_TRUE;
}

// io.UnsupportedOperation is an OSError, and it is what the standard
// library's own checks catch (traceback colouring asks whether the stream
// is a terminal); a plain OSError escapes them.
PyObject *log_fileno(PyObject *, PyObject *)
{
    PyRef io = PyRef::steal(PyImport_ImportModule("io"));
    PyRef unsupported = io ? PyRef::steal(PyObject_GetAttrString(io.get(), "UnsupportedOperation"))
                           : PyRef();
    // Drops whatever a failed import or lookup left pending before the real error is set. Without
    // the io class the caller still gets its base, OSError.
    PyErr_Clear();
    PyErr_SetString(unsupported ? unsupported.get() : PyExc_OSError,
                    "Apache/vornel log object is not associated with a file descriptor.");
    return nullptr;
}

PyObject *log_name(PyObject *self, void *)
{
    return PyUnicode_FromString(as_log(self)->name);
}

PyObject *log_closed(PyObject *, void *)
{
    Py_RETURN_FALSE;
}

// This and the errors attribute name the same encoding and error handler that wrap_text_stream_as
// gives to the wrapper, so the two have to change together.
PyObject *log_encoding(PyObject *, void *)
{
    return PyUnicode_FromString("utf-8");
}

PyObject *log_errors(PyObject *, void *)
{
    return PyUnicode_FromString("replace");
}

void log_dealloc(PyObject *self)
{
    LogObject *log = as_log(self);
    // A last line without its newline is logged here, as nothing can reach it later. Text left in
    // an expired Log is freed without being logged.
    if (log->pending && !log->expired) {
        char *text = take_pending(log);
        emit(log, text);
        free(text);
    }
    free(log->pending);
    PyObject_Free(self);
}

PyMethodDef log_methods[] = {
    {"flush", log_flush, METH_NOARGS, nullptr},
    {"close", log_close, METH_NOARGS, nullptr},
    {"isatty", log_false, METH_NOARGS, nullptr},
    {"write", log_write, METH_VARARGS, nullptr},
    {"writelines", log_writelines, METH_VARARGS, nullptr},
    {"readable", log_false, METH_NOARGS, nullptr},
    {"seekable", log_false, METH_NOARGS, nullptr},
    {"writable", log_true, METH_NOARGS, nullptr},
    {"fileno", log_fileno, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef log_attributes[] = {
    {"name", log_name, nullptr, nullptr, nullptr},
    {"closed", log_closed, nullptr, nullptr, nullptr},
    {"encoding", log_encoding, nullptr, nullptr, nullptr},
    {"errors", log_errors, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// traceback.print_exception(type, value, traceback, None, stream)
bool print_traceback(PyObject *type, PyObject *value, PyObject *traceback, PyObject *stream)
{
    PyRef module = PyRef::steal(PyImport_ImportModule("traceback"));
    PyRef print = module_attribute(module.get(), "print_exception");
    if (!print)
        return false;
    PyRef result = PyRef::steal(
        PyObject_CallFunction(print.get(), "(OOOOO)", type, value, traceback, Py_None, stream));
    return bool(result);
}

// Back as the pending error, printed by the runtime unless it is SystemExit.
void print_with_runtime(TakenError &error)
{
    // Asked before restore() gives the error back to the runtime. PyErr_Print would end the
    // process on a SystemExit, so that one is just cleared.
    bool system_exit = error.is(PyExc_SystemExit);
    error.restore();
    if (!system_exit)
        PyErr_Print();
    PyErr_Clear();
}

}  // namespace

void init_log_type()
{
    init_static_type(LogType, "vornel.Log", sizeof(LogObject), log_dealloc);
    LogType.tp_methods = log_methods;
    LogType.tp_getset = log_attributes;
}

namespace {

bool level_logged(int level, const request_rec *request)
{
    // The mask strips flags such as APLOG_NOERRNO and leaves the severity that the macros compare.
    // With neither a request nor a main server there is no configured level, and the message
    // counts as logged.
    return request ? APLOG_R_IS_LEVEL(request, level & APLOG_LEVELMASK)
                   : !main_server || APLOG_IS_LEVEL(main_server, level & APLOG_LEVELMASK);
}

// Adds the message to the prefix already in `text`, then writes it: the one
// place that calls the server's log for the module's messages.
void write_log(int level, apr_status_t status, const request_rec *request, char (&text)[8192],
               int prefix_length, const char *format, va_list args,
               const server_rec *server = nullptr)
{
    // snprintf returns a negative number on failure and the length it wanted when the buffer was
    // too small. The first counts as no prefix; with the second, at 8192 or more, the message is
    // left out and the cut prefix is logged alone.
    if (prefix_length < 0)
        prefix_length = 0;
    if (static_cast<size_t>(prefix_length) < sizeof(text))
        vsnprintf(text + prefix_length, sizeof(text) - prefix_length, format, args);

    // python_started is tested first, so the thread state is not asked for before the runtime is
    // up. The GIL is let go only when this thread holds it, which lets the helpers work from
    // threads with and without it.
    GilRelease released(python_started && held_thread_state());
    if (request)
        ap_log_rerror(APLOG_MARK, level, status, request, "%s", text);
    else
        ap_log_error(APLOG_MARK, level, status, server ? server : main_server, "%s", text);
}

}  // namespace

void host_log(int level, const server_rec *server, bool prefixed, const char *format, ...)
{
    if (!server)
        server = main_server;
    if (server && !APLOG_IS_LEVEL(server, level & APLOG_LEVELMASK))
        return;
    char text[8192];
    int prefix_length = prefixed ? snprintf(text, sizeof(text), "vornel (pid=%d): ", getpid()) : 0;
    va_list args;
    va_start(args, format);
    write_log(level, 0, nullptr, text, prefix_length, format, args, server);
    va_end(args);
}

void log_message(int level, apr_status_t status, const request_rec *request, const char *format,
                 ...)
{
    // Tested before any formatting, so a message below the configured level costs no more than
    // this check. The other logging helpers keep the same order.
    if (!level_logged(level, request))
        return;
    char text[8192];
    va_list args;
    va_start(args, format);
    write_log(level, status, request, text, 0, format, args);
    va_end(args);
}

void server_log(int level, apr_status_t status, const request_rec *request, const char *format, ...)
{
    if (!level_logged(level, request))
        return;
    char text[8192];
    int prefix_length = snprintf(text, sizeof(text), "vornel (pid=%d): ", getpid());
    va_list args;
    va_start(args, format);
    write_log(level, status, request, text, prefix_length, format, args);
    va_end(args);
}

void script_log(int level, apr_status_t status, const request_rec *request,
                const char *process_group, const char *application_group, const char *format, ...)
{
    if (!level_logged(level, request))
        return;
    char text[8192];
    int prefix_length =
        snprintf(text, sizeof(text), "vornel (pid=%d, process='%s', application='%s'): ", getpid(),
                 process_group, application_group);
    va_list args;
    va_start(args, format);
    write_log(level, status, request, text, prefix_length, format, args);
    va_end(args);
}

PyRef make_log(request_rec *request, const char *name, int level, int proxy)
{
    LogObject *log = PyObject_New(LogObject, &LogType);
    if (!log)
        return {};
    // PyObject_New sets up only the object header, so the fields all need a value here. The name
    // pointer is stored and not copied: the string has to outlive the Log, as a literal does.
    log->name = name;
    log->proxy = proxy;
    log->request = request;
    log->level = level;
    log->pending = nullptr;
    log->pending_length = 0;
    log->expired = 0;
    return PyRef::steal(reinterpret_cast<PyObject *>(log));
}

void expire_log(PyObject *log)
{
    LogObject *own = as_log(log);
    if (!own->expired) {
        // Flushed first, while the request is still there to log against. This works on the Log it
        // is given and does not follow a proxy.
        flush_log(own);
        own->request = nullptr;
        own->expired = 1;
    }
}

bool reopen_log(PyObject *log, request_rec *request)
{
    LogObject *own = as_log(log);
    if (!own->expired)
        return false;
    own->request = request;
    own->expired = 0;
    return true;
}

PyRef text_stream_type()
{
    PyRef io = PyRef::steal(PyImport_ImportModule("io"));
    if (!io)
        return {};
    PyRef wrapper = module_attribute(io.get(), "TextIOWrapper");
    if (!wrapper) {
        PyErr_SetString(PyExc_NameError, "name 'TextIOWrapper' is not defined");
        return {};
    }
    return wrapper;
}

PyRef wrap_text_stream_as(PyObject *wrapper, PyObject *log)
{
    // The arguments after the Log are encoding, error handler, newline, line_buffering and
    // write_through. The last keeps text from waiting in the wrapper, and line buffering flushes
    // the Log after a write that contains a newline, so writing "a\nb" logs "b" at once too.
    return PyRef::steal(PyObject_CallFunction(wrapper, "(OssOOO)", log, "utf-8", "replace",
                                              Py_None, Py_True, Py_True));
}

PyRef wrap_text_stream(PyObject *log)
{
    PyRef wrapper = text_stream_type();
    return wrapper ? wrap_text_stream_as(wrapper.get(), log) : PyRef();
}

PyRef make_log_stream(request_rec *request, int level)
{
    PyRef log = make_log(request, "<log>", level, 0);
    if (!log)
        return PyRef();
    return wrap_text_stream(log.get());
}

void print_pending_error()
{
    if (!PyErr_Occurred())
        return;
    // Taken out first, because making the stream and calling the traceback module run Python code,
    // which must not start with an exception pending.
    TakenError error;
    PyRef stream = make_log_stream(nullptr, error_stream_level);
    if (!stream ||
        !print_traceback(error.type.get(), error.value.get(), error.traceback.get(), stream.get()))
        print_with_runtime(error);
    PyErr_Clear();
}

void report_exception(request_rec *request, PyObject *stream, const char *script, int publish)
{
    if (!PyErr_Occurred())
        return;

    // Declared outside the block below because `stream` only borrows from it and is used until the
    // traceback is printed.
    PyRef own_stream;
    if (!stream) {
        // Making a stream calls into Python, so the error is put aside meanwhile. It has to be
        // back before the SystemExit test, which looks at the pending error.
        PendingError aside;
        own_stream = make_log_stream(request, error_stream_level);
        PyErr_Clear();
        aside.restore();
        stream = own_stream.get();
    }

    if (PyErr_ExceptionMatches(PyExc_SystemExit))
        server_log(APLOG_ERR, 0, request,
                   "SystemExit exception raised by WSGI script '%s' ignored.", script);
    else
        server_log(APLOG_ERR, 0, request, "Exception occurred processing WSGI script '%s'.",
                   script);

    TakenError error;
    if (!stream ||
        !print_traceback(error.type.get(), error.value.get(), error.traceback.get(), stream)) {
        // When the traceback could not be printed to the stream, the runtime's printer is the end
        // of it: no request_exception event is published on this path.
        print_with_runtime(error);
        return;
    }

    // The event and its tuple are built only when somebody listens.
    if (publish && count_event_subscribers() > 0) {
        if (PyRef event = request_event(request)) {
            PyRef info = PyRef::steal(
                Py_BuildValue("(OOO)", error.type.get(), error.value.get(), error.traceback.get()));
            if (info)
                PyDict_SetItemString(event.get(), "exception_info", info.get());
            PyErr_Clear();
            publish_request_event("request_exception", event.get());
        }
    }
    PyErr_Clear();
}

}  // namespace vornel
