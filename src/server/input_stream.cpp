// "wsgi.input": the request body as the server's input filters deliver it,
// read only when and as much as the application asks.
#include "input_stream.h"

#include <http_connection.h>
#include <http_protocol.h>
#include <util_filter.h>

#include <apr_strings.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace vornel {

PyTypeObject InputType{};

namespace {

constexpr apr_int64_t initial_capacity = 8192;

InputObject *as_input(PyObject *object)
{
    return reinterpret_cast<InputObject *>(object);
}

PyObject *already_failed()
{
    PyErr_SetString(PyExc_OSError,
                    "Apache/vornel request data read error: Input is already in error state.");
    return nullptr;
}

// Why the input filters gave up on the body, for the application. When they
// refuse it (too large, broken chunked coding) they have already answered the
// request with an error page of their own, or, if the response was under way,
// ended it; `answered` says which.
const char *refusal_text(request_rec *r, bool answered)
{
    if (!answered)
        return "Request body refused by the server, which ended the response";
    switch (r->status) {
    case HTTP_REQUEST_ENTITY_TOO_LARGE:
        return "Request body exceeds the server's limit, the server answered 413";
    case HTTP_BAD_REQUEST:
        return "Malformed chunked request body, the server answered 400";
    default:
        return apr_psprintf(r->pool, "Request body refused, the server answered %d", r->status);
    }
}

// Any other failed read; a client gone mid-body is said so, not left to the
// filters' status text.
const char *read_failure_text(request_rec *r, apr_status_t status, char *reason,
                              apr_size_t size)
{
    if (APR_STATUS_IS_EAGAIN(status))
        return "Connection was terminated";
    if (APR_STATUS_IS_INCOMPLETE(status) || APR_STATUS_IS_EOF(status) ||
        APR_STATUS_IS_ECONNRESET(status) || r->connection->aborted)
        return "Client closed the connection before the end of the request body";
    return apr_strerror(status, reason, size);
}

// One blocking read of at most `length` bytes: the count, 0 at the end of
// the body, or -1 with an error set. The GIL is released meanwhile.
apr_int64_t read_request_data(InputObject *input, char *destination, apr_int64_t length)
{
    if (input->seen_eos)
        return 0;
    if (input->seen_error) {
        already_failed();
        return -1;
    }
    request_rec *r = input->request;
    const char *failure = nullptr;
    char reason[512];
    apr_size_t copied = 0;
    apr_time_t started;
    {
        GilRelease unlocked;
        started = apr_time_now();
        ++input->reads;
        if (!input->brigade)
            input->brigade = apr_brigade_create(r->pool, r->connection->bucket_alloc);
        if (!input->brigade) {
            r->connection->keepalive = AP_CONN_CLOSE;
            failure = "Unable to create bucket brigade";
        } else {
            bool head_sent = r->sent_bodyct != 0;
            bool ended = r->eos_sent != 0;
            apr_status_t status = ap_get_brigade(r->input_filters, input->brigade,
                                                 AP_MODE_READBYTES, APR_BLOCK_READ,
                                                 static_cast<apr_off_t>(length));
            // A refusing filter ends the response; once the response has begun
            // it reports success and leaves the unchecked bytes in the brigade.
            if (status == AP_FILTER_ERROR || (r->eos_sent && !ended)) {
                r->connection->keepalive = AP_CONN_CLOSE;
                failure = refusal_text(r, !head_sent);
            } else if (status != APR_SUCCESS) {
                r->connection->keepalive = AP_CONN_CLOSE;
                failure = read_failure_text(r, status, reason, sizeof(reason));
            } else {
                if (!APR_BRIGADE_EMPTY(input->brigade) &&
                    APR_BUCKET_IS_EOS(APR_BRIGADE_LAST(input->brigade)))
                    input->seen_eos = 1;
                copied = static_cast<apr_size_t>(length);
                status = apr_brigade_flatten(input->brigade, destination, &copied);
                if (status != APR_SUCCESS) {
                    apr_strerror(status, reason, sizeof(reason));
                    failure = reason;
                }
            }
            apr_brigade_cleanup(input->brigade);
        }
        apr_time_t finished = apr_time_now();
        if (finished > started)
            input->read_time += finished - started;
    }
    if (failure) {
        input->seen_error = 1;
        PyErr_Format(PyExc_OSError, "Apache/vornel request data read error: %s.", failure);
        return -1;
    }
    return static_cast<apr_int64_t>(copied);
}

// Moves up to `wanted` buffered bytes to `destination`; with stop_at_newline,
// stops after a line feed.
apr_int64_t take_buffered(InputObject *input, char *destination, apr_int64_t wanted,
                          bool stop_at_newline)
{
    apr_int64_t taken = 0;
    const char *from = input->buffer + input->offset;
    if (stop_at_newline) {
        while (taken < wanted && taken < input->length) {
            destination[taken] = from[taken];
            if (from[taken++] == '\n')
                break;
        }
    } else {
        taken = wanted < input->length ? wanted : input->length;
        memcpy(destination, from, static_cast<size_t>(taken));
    }
    input->offset += taken;
    input->length -= taken;
    if (input->length == 0) {
        free(input->buffer);
        input->buffer = nullptr;
        input->offset = 0;
    }
    return taken;
}

// Keeps bytes read past a line end for the next call, in a block of exactly
// their size.
bool keep_leftover(InputObject *input, const char *bytes, apr_int64_t count)
{
    input->buffer = static_cast<char *>(malloc(static_cast<size_t>(count)));
    if (!input->buffer) {
        PyErr_NoMemory();
        return false;
    }
    memcpy(input->buffer, bytes, static_cast<size_t>(count));
    input->offset = 0;
    input->length = count;
    return true;
}

bool grow(PyRef &result, apr_int64_t *capacity)
{
    apr_int64_t larger = *capacity + *capacity / 4;
    if (_PyBytes_Resize(result.out(), static_cast<Py_ssize_t>(larger)) < 0)
        return false;
    *capacity = larger;
    return true;
}

PyRef finish(InputObject *input, PyRef result, apr_int64_t held)
{
    if (_PyBytes_Resize(result.out(), static_cast<Py_ssize_t>(held)) < 0)
        return PyRef();
    input->bytes_read += held;
    return result;
}

// Common start of read and readline: false when the call ends here, with
// its result in *early (empty, with the error pending, for a failure).
bool begin_call(InputObject *input, PyRef *early, bool *first_call)
{
    if (!input->request) {
        *early = PyRef::steal(request_expired());
        return false;
    }
    if (input->seen_error) {
        *early = PyRef::steal(already_failed());
        return false;
    }
    *first_call = !input->init;
    input->init = 1;
    if (input->done && input->length == 0) {
        *early = PyRef::steal(PyBytes_FromStringAndSize(nullptr, 0));
        return false;
    }
    return true;
}

// Reads into data[held..capacity) until it is full or the body has ended
// (which sets `done`); false with an error set when a read fails.
bool fill(InputObject *input, char *data, apr_int64_t *held, apr_int64_t capacity)
{
    while (*held < capacity) {
        apr_int64_t n = read_request_data(input, data + *held, capacity - *held);
        if (n < 0)
            return false;
        if (n == 0) {
            input->done = 1;
            return true;
        }
        *held += n;
    }
    return true;
}

PyRef read_sized(InputObject *input, apr_int64_t size)
{
    PyRef result = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!result)
        return PyRef();
    char *data = PyBytes_AS_STRING(result.get());
    apr_int64_t held = input->buffer ? take_buffered(input, data, size, false) : 0;
    if (!fill(input, data, &held, size))
        return PyRef();
    return finish(input, std::move(result), held);
}

PyRef read_all(InputObject *input)
{
    apr_int64_t capacity = initial_capacity;
    if (input->buffer && input->length + input->length / 4 > capacity)
        capacity = input->length + input->length / 4;
    PyRef result =
        PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity)));
    if (!result)
        return PyRef();
    apr_int64_t held =
        input->buffer ? take_buffered(input, PyBytes_AS_STRING(result.get()), input->length, false)
                      : 0;
    input->done = 0;
    do {
        if (held == capacity && !grow(result, &capacity))
            return PyRef();
        if (!fill(input, PyBytes_AS_STRING(result.get()), &held, capacity))
            return PyRef();
    } while (!input->done);
    return finish(input, std::move(result), held);
}

// Reads into data[held..capacity) and keeps the bytes up to and including
// the first line feed; what follows goes back to the buffer.
bool read_line_part(InputObject *input, char *data, apr_int64_t *held, apr_int64_t capacity)
{
    apr_int64_t n = read_request_data(input, data + *held, capacity - *held);
    if (n < 0)
        return false;
    if (n == 0) {
        input->done = 1;
        return true;
    }
    auto *newline = static_cast<char *>(memchr(data + *held, '\n', static_cast<size_t>(n)));
    if (!newline) {
        *held += n;
        return true;
    }
    apr_int64_t kept = newline - (data + *held) + 1;
    if (kept < n && !keep_leftover(input, newline + 1, n - kept))
        return false;
    *held += kept;
    return true;
}

bool ends_line(const char *data, apr_int64_t held)
{
    return held > 0 && data[held - 1] == '\n';
}

PyRef readline_sized(InputObject *input, apr_int64_t size)
{
    PyRef result = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!result)
        return PyRef();
    char *data = PyBytes_AS_STRING(result.get());
    apr_int64_t held = input->buffer ? take_buffered(input, data, size, true) : 0;
    while (!ends_line(data, held) && !input->done && held < size) {
        if (!read_line_part(input, data, &held, size))
            return PyRef();
    }
    return finish(input, std::move(result), held);
}

PyRef readline_whole(InputObject *input)
{
    apr_int64_t capacity = initial_capacity;
    if (input->buffer) {
        const char *from = input->buffer + input->offset;
        auto *newline = static_cast<const char *>(memchr(from, '\n', input->length));
        apr_int64_t needed = newline ? newline - from + 1 : input->length + input->length / 4;
        if (needed > capacity)
            capacity = needed;
    }
    PyRef result =
        PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity)));
    if (!result)
        return PyRef();
    apr_int64_t held =
        input->buffer ? take_buffered(input, PyBytes_AS_STRING(result.get()), capacity, true) : 0;
    while (!ends_line(PyBytes_AS_STRING(result.get()), held) && !input->done) {
        if (held == capacity && !grow(result, &capacity))
            return PyRef();
        if (!read_line_part(input, PyBytes_AS_STRING(result.get()), &held, capacity))
            return PyRef();
    }
    return finish(input, std::move(result), held);
}

PyObject *input_read(PyObject *self, PyObject *args)
{
    InputObject *input = as_input(self);
    if (!input->request)
        return request_expired();
    long long size = -1;
    if (!PyArg_ParseTuple(args, "|L:read", &size))
        return nullptr;
    PyRef early;
    bool first_call;
    if (!begin_call(input, &early, &first_call))
        return early.release();
    if (size == 0) {
        if (first_call) {
            char nothing;
            if (read_request_data(input, &nothing, 0) < 0)
                return nullptr;
        }
        return PyBytes_FromStringAndSize(nullptr, 0);
    }
    return (size > 0 ? read_sized(input, size) : read_all(input)).release();
}

PyRef readline(InputObject *input, long long size)
{
    PyRef early;
    bool first_call;
    if (!begin_call(input, &early, &first_call))
        return early;
    if (size == 0)
        return PyRef::steal(PyBytes_FromStringAndSize(nullptr, 0));
    return size > 0 ? readline_sized(input, size) : readline_whole(input);
}

PyObject *input_readline(PyObject *self, PyObject *args)
{
    if (!as_input(self)->request)
        return request_expired();
    long long size = -1;
    if (!PyArg_ParseTuple(args, "|L:readline", &size))
        return nullptr;
    return readline(as_input(self), size).release();
}

PyObject *input_readlines(PyObject *self, PyObject *args)
{
    if (!as_input(self)->request)
        return request_expired();
    long hint = 0;
    if (!PyArg_ParseTuple(args, "|l:readlines", &hint))
        return nullptr;
    PyRef lines = PyRef::steal(PyList_New(0));
    if (!lines)
        return nullptr;
    long total = 0;
    while (true) {
        PyRef line = readline(as_input(self), -1);
        if (!line)
            return nullptr;
        Py_ssize_t length = PyBytes_GET_SIZE(line.get());
        if (length == 0)
            break;
        if (PyList_Append(lines.get(), line.get()) < 0)
            return nullptr;
        total += static_cast<long>(length);
        if (hint > 0 && total >= hint)
            break;
    }
    return lines.release();
}

PyObject *input_close(PyObject *self, PyObject *)
{
    if (!as_input(self)->request)
        return request_expired();
    Py_RETURN_NONE;
}

PyObject *input_iter(PyObject *self)
{
    if (!as_input(self)->request)
        return request_expired();
    return Py_NewRef(self);
}

PyObject *input_next(PyObject *self)
{
    if (!as_input(self)->request)
        return request_expired();
    PyRef line = readline(as_input(self), -1);
    if (!line || PyBytes_GET_SIZE(line.get()) == 0)
        return nullptr;  // an error, or StopIteration
    return line.release();
}

void input_dealloc(PyObject *self)
{
    free(as_input(self)->buffer);
    delete_object<InputObject>(self);
}

PyMethodDef input_methods[] = {
    {"read", input_read, METH_VARARGS, nullptr},
    {"readline", input_readline, METH_VARARGS, nullptr},
    {"readlines", input_readlines, METH_VARARGS, nullptr},
    {"close", input_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void init_input_type()
{
    init_static_type(InputType, "vornel.Input", sizeof(InputObject), input_dealloc);
    InputType.tp_methods = input_methods;
    InputType.tp_iter = input_iter;
    InputType.tp_iternext = input_next;
}

ObjectRef<InputObject> make_input(request_rec *request)
{
    ObjectRef<InputObject> input = new_object<InputObject>(&InputType);
    if (input)
        input->request = request;
    return input;
}

}  // namespace vornel
