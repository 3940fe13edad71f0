// The Adapter carries one request through the application: start_response
// with its checks, and the output path to the server's filters.
#include "adapter.h"

#include "content_length.h"
#include "response_checks.h"
#include "ssl_methods.h"
#include "wsgi_logger.h"

#include <http_core.h>
#include <http_protocol.h>

#include <apr_portable.h>
#include <apr_strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace vornel {

PyTypeObject AdapterType{};

namespace {

AdapterObject *as_adapter(PyObject *object)
{
    return reinterpret_cast<AdapterObject *>(object);
}

bool headers_sent(const AdapterObject *adapter)
{
    return adapter->status_line && !adapter->headers;
}

// A str that fits ISO-8859-1, as those bytes.
PyObject *latin1_bytes(PyObject *value)
{
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "expected unicode object, value of type %.200s found",
                     Py_TYPE(value)->tp_name);
        return nullptr;
    }
    PyObject *bytes = PyUnicode_AsLatin1String(value);
    if (!bytes) {
        PyErr_SetString(PyExc_ValueError, "unicode object contains non latin-1 characters");
        return nullptr;
    }
    return bytes;
}

PyObject *check_status_line(PyObject *status)
{
    PyRef bytes = PyRef::steal(latin1_bytes(status));
    if (!bytes)
        return nullptr;
    const auto *text = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(bytes.get()));
    Py_ssize_t length = PyBytes_GET_SIZE(bytes.get());
    if (const char *fault = status_line_fault(text, static_cast<size_t>(length))) {
        PyErr_SetString(PyExc_ValueError, fault);
        return nullptr;
    }
    return bytes.release();
}

PyObject *check_header(PyObject *item)
{
    if (!PyTuple_Check(item)) {
        PyErr_Format(PyExc_TypeError,
                     "list of tuple values expected for headers, value of type %.200s found",
                     Py_TYPE(item)->tp_name);
        return nullptr;
    }
    if (PyTuple_GET_SIZE(item) != 2) {
        PyErr_Format(PyExc_ValueError, "tuple of length 2 expected for header, length is %d",
                     static_cast<int>(PyTuple_GET_SIZE(item)));
        return nullptr;
    }
    PyRef name = PyRef::steal(latin1_bytes(PyTuple_GET_ITEM(item, 0)));
    if (!name)
        return nullptr;
    const char *text = PyBytes_AS_STRING(name.get());
    Py_ssize_t name_length = PyBytes_GET_SIZE(name.get());
    if (const char *fault = header_name_fault(reinterpret_cast<const unsigned char *>(text),
                                              static_cast<size_t>(name_length))) {
        PyErr_SetString(PyExc_ValueError, fault);
        return nullptr;
    }
    PyRef value = PyRef::steal(latin1_bytes(PyTuple_GET_ITEM(item, 1)));
    if (!value)
        return nullptr;
    const char *value_text = PyBytes_AS_STRING(value.get());
    Py_ssize_t value_length = PyBytes_GET_SIZE(value.get());
    if (const char *fault =
            header_value_fault(reinterpret_cast<const unsigned char *>(value_text),
                               static_cast<size_t>(value_length))) {
        PyErr_SetString(PyExc_ValueError, fault);
        return nullptr;
    }
    if (is_hop_by_hop(text)) {
        PyErr_Format(PyExc_ValueError, "hop-by-hop header not allowed: %s", text);
        return nullptr;
    }
    return PyTuple_Pack(2, name.get(), value.get());
}

PyObject *check_response_headers(PyObject *headers)
{
    if (!PyList_Check(headers)) {
        PyErr_Format(PyExc_TypeError,
                     "expected list object for headers, value of type %.200s found",
                     Py_TYPE(headers)->tp_name);
        return nullptr;
    }
    Py_ssize_t count = PyList_GET_SIZE(headers);
    PyRef checked = PyRef::steal(PyList_New(count));
    if (!checked)
        return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *pair = check_header(PyList_GET_ITEM(headers, i));
        if (!pair)
            return nullptr;
        PyList_SET_ITEM(checked.get(), i, pair);
    }
    return checked.release();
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
    PyDict_SetItemString(event.get(), "response_status", status);
    PyDict_SetItemString(event.get(), "response_headers", headers);
    PyDict_SetItemString(event.get(), "exception_info", exc_info);
    PyErr_Clear();
    publish_request_event("response_started", event.get());
}

PyObject *adapter_start_response(PyObject *self, PyObject *args)
{
    AdapterObject *adapter = as_adapter(self);
    if (!adapter->request)
        return request_expired();
    PyObject *status = nullptr, *headers = nullptr, *exc_info = Py_None;
    if (!PyArg_ParseTuple(args, "OO!|O:start_response", &status, &PyList_Type, &headers,
                          &exc_info))
        return nullptr;
    if (exc_info != Py_None && !check_exception_info(exc_info))
        return nullptr;
    if (adapter->status_line && headers_sent(adapter)) {
        if (exc_info == Py_None) {
            PyErr_SetString(PyExc_RuntimeError, "headers have already been sent");
            return nullptr;
        }
        PyObject *traceback = PyTuple_GET_ITEM(exc_info, 2);
        PyErr_Restore(Py_NewRef(PyTuple_GET_ITEM(exc_info, 0)),
                      Py_NewRef(PyTuple_GET_ITEM(exc_info, 1)),
                      traceback == Py_None ? nullptr : Py_NewRef(traceback));
        return nullptr;
    }

    if (count_event_subscribers() > 0)
        publish_response_started(adapter, status, headers, exc_info);

    PyRef status_bytes = PyRef::steal(check_status_line(status));
    if (!status_bytes)
        return nullptr;
    PyRef checked = PyRef::steal(check_response_headers(headers));
    if (!checked)
        return nullptr;

    adapter->status_line = apr_pstrdup(adapter->request->pool,
                                       PyBytes_AS_STRING(status_bytes.get()));
    adapter->status = static_cast<int>(strtol(adapter->status_line, nullptr, 10));
    Py_XSETREF(adapter->headers, checked.release());
    return bind_adapter_method(self, "write");
}

PyObject *adapter_write(PyObject *self, PyObject *args)
{
    AdapterObject *adapter = as_adapter(self);
    if (!adapter->request)
        return request_expired();
    PyObject *data = nullptr;
    if (!PyArg_ParseTuple(args, "O:write", &data))
        return nullptr;
    if (!PyBytes_Check(data)) {
        PyErr_Format(PyExc_TypeError, "byte string value expected, value of type %.200s found",
                     Py_TYPE(data)->tp_name);
        return nullptr;
    }
    if (!write_response_data(adapter, PyBytes_AS_STRING(data), PyBytes_GET_SIZE(data), data, 1))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *adapter_ssl_is_https(PyObject *self, PyObject *args)
{
    request_rec *r = as_adapter(self)->request;
    return r ? ssl_is_https_of(r, args) : request_expired();
}

PyObject *adapter_ssl_var_lookup(PyObject *self, PyObject *args)
{
    request_rec *r = as_adapter(self)->request;
    return r ? ssl_var_lookup_of(r, args) : request_expired();
}

void adapter_dealloc(PyObject *self)
{
    AdapterObject *adapter = as_adapter(self);
    Py_XDECREF(adapter->headers);
    Py_XDECREF(adapter->sequence);
    Py_XDECREF(reinterpret_cast<PyObject *>(adapter->input));
    Py_XDECREF(adapter->log);
    Py_XDECREF(adapter->errors);
    PyObject_Free(self);
}

PyMethodDef adapter_methods[] = {
    {"start_response", adapter_start_response, METH_VARARGS, nullptr},
    {"write", adapter_write, METH_VARARGS, nullptr},
    {"ssl_is_https", adapter_ssl_is_https, METH_VARARGS, nullptr},
    {"ssl_var_lookup", adapter_ssl_var_lookup, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// No 100 (Continue) may follow the final response once it has begun. While
// the flag is still set nothing has asked for the body, so a client that
// sent Expect: 100-continue is still holding it back, and skipping the body
// at the end of the request would wait for it up to the Timeout. The
// connection ends with this response instead, which also keeps a body the
// client sends after all from being read as the next request. The response
// is answered as for a client that asked to close: the header filter then
// says so and frames the body as usual.
void hold_back_continue(AdapterObject *adapter)
{
    request_rec *r = adapter->request;
    if (!r->expecting_100)
        return;
    r->expecting_100 = 0;
    adapter->body_held_back = 1;
    apr_table_mergen(r->headers_in, "Connection", "close");
}

// The response head moves into the request record on the first write.
bool apply_response_head(AdapterObject *adapter)
{
    request_rec *r = adapter->request;
    r->status = adapter->status;
    r->status_line = adapter->status_line;
    PyObject *headers = adapter->headers;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(headers); ++i) {
        PyObject *pair = PyList_GET_ITEM(headers, i);
        const char *name = PyBytes_AS_STRING(PyTuple_GET_ITEM(pair, 0));
        const char *value = PyBytes_AS_STRING(PyTuple_GET_ITEM(pair, 1));
        if (strcasecmp(name, "Content-Type") == 0) {
            const char *type = apr_pstrdup(r->pool, value);
            if (!adapter->settings->process_group || !*adapter->settings->process_group)
                ap_set_content_type(r, type);
            else
                r->content_type = type;
        } else if (strcasecmp(name, "Content-Length") == 0) {
            apr_int64_t length = 0;
            if (!parse_content_length(value, &length)) {
                PyErr_SetString(PyExc_ValueError, "invalid content length");
                return false;
            }
            ap_set_content_length(r, length);
            adapter->content_length = length;
            adapter->content_length_set = 1;
        } else if (strcasecmp(name, "WWW-Authenticate") == 0) {
            apr_table_add(r->err_headers_out, name, value);
        } else {
            apr_table_add(r->headers_out, name, value);
        }
    }
    hold_back_continue(adapter);
    Py_CLEAR(adapter->headers);
    return true;
}

// The server ends the response itself when it answered the request with an
// error of its own (a request body its input filters refused); nothing more
// of the application's may follow.
void report_ended_response(AdapterObject *adapter, int raise_errors)
{
    if (raise_errors)
        PyErr_SetString(PyExc_OSError, "Apache/vornel response already ended by the server.");
    else
        server_log(APLOG_DEBUG, 0, adapter->request, "Response already ended by the server.");
}

void report_closed_client(AdapterObject *adapter, int raise_errors)
{
    if (raise_errors)
        PyErr_SetString(PyExc_OSError, "Apache/vornel client connection closed.");
    else
        server_log(APLOG_DEBUG, 0, adapter->request, "Client closed connection.");
}

}  // namespace

PyObject *bind_adapter_method(PyObject *self, const char *name)
{
    for (PyMethodDef *method = adapter_methods; method->ml_name; ++method) {
        if (strcmp(method->ml_name, name) == 0)
            return PyCFunction_NewEx(method, self, nullptr);
    }
    return PyObject_GetAttrString(self, name);
}

void init_adapter_type()
{
    init_static_type(AdapterType, "vornel.Adapter", sizeof(AdapterObject), adapter_dealloc);
    AdapterType.tp_methods = adapter_methods;
}

AdapterObject *make_adapter(request_rec *request, RequestSettings *settings)
{
    AdapterObject *adapter = PyObject_New(AdapterObject, &AdapterType);
    if (!adapter)
        return nullptr;
    adapter->result = HTTP_INTERNAL_SERVER_ERROR;
    adapter->request = request;
    adapter->output_brigade = nullptr;
    adapter->settings = settings;
    adapter->input = nullptr;
    adapter->log = nullptr;
    adapter->errors = nullptr;
    adapter->status = HTTP_INTERNAL_SERVER_ERROR;
    adapter->status_line = nullptr;
    adapter->headers = nullptr;
    adapter->sequence = nullptr;
    adapter->content_length_set = 0;
    adapter->content_length = 0;
    adapter->output_length = 0;
    adapter->output_writes = 0;
    adapter->output_time = 0;
    adapter->start_time = 0;
    adapter->end_passed = 0;
    adapter->body_held_back = 0;
    return adapter;
}

namespace {

// Blocks of one pass at most: a long list is not held as a bucket per item.
constexpr int blocks_per_pass = 64;

// How a pass ends: flushed, so that the client has the blocks before the
// application makes the next one; or with the end of stream, which lets
// the server compute the Content-Length and buffer a small body until the
// request ends.
enum class PassEnd { flush, flush_then_end, end };

bool length_reached(const AdapterObject *adapter)
{
    return adapter->content_length_set && adapter->output_length >= adapter->content_length;
}

// Output needs an accepted status and a response the server has not ended.
bool output_allowed(AdapterObject *adapter, int raise_errors)
{
    if (!adapter->status_line) {
        PyErr_SetString(PyExc_RuntimeError, "response has not been started");
        return false;
    }
    if (adapter->request->eos_sent && !adapter->end_passed) {
        report_ended_response(adapter, raise_errors);
        return false;
    }
    return true;
}

// Appends what the Content-Length leaves room for of one block; the whole
// block counts in output_length. The bucket is transient: the block must
// stay alive until the pass returns. Returns the number of bytes queued.
apr_int64_t queue_block(AdapterObject *adapter, const char *data, apr_int64_t length)
{
    apr_int64_t to_send = length;
    if (adapter->end_passed) {
        to_send = 0;
    } else if (adapter->content_length_set) {
        if (adapter->output_length >= adapter->content_length)
            to_send = 0;
        else if (adapter->output_length + length > adapter->content_length)
            to_send = adapter->content_length - adapter->output_length;
    }
    adapter->output_length += length;
    if (to_send <= 0)
        return 0;
    request_rec *r = adapter->request;
    if (!adapter->output_brigade)
        adapter->output_brigade = apr_brigade_create(r->pool, r->connection->bucket_alloc);
    APR_BRIGADE_INSERT_TAIL(adapter->output_brigade,
                            apr_bucket_transient_create(data, static_cast<apr_size_t>(to_send),
                                                        r->connection->bucket_alloc));
    return to_send;
}

void report_write_failure(AdapterObject *adapter, apr_status_t status, int raise_errors)
{
    char reason[512];
    apr_strerror(status, reason, sizeof(reason));
    if (raise_errors)
        PyErr_Format(PyExc_OSError, "Apache/vornel failed to write response data: %s", reason);
    else
        server_log(APLOG_DEBUG, 0, adapter->request, "%s.",
                   apr_psprintf(adapter->request->pool, "Failed to write response data: %s",
                                reason));
}

// Passes the queued blocks down the filters with the GIL released.
bool pass_output(AdapterObject *adapter, PassEnd how, int raise_errors)
{
    request_rec *r = adapter->request;
    apr_bucket_brigade *bb = adapter->output_brigade;
    if (r->connection->aborted) {
        apr_brigade_cleanup(bb);
        report_closed_client(adapter, raise_errors);
        return false;
    }
    apr_bucket_alloc_t *alloc = r->connection->bucket_alloc;
    if (how != PassEnd::end)
        APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_flush_create(alloc));
    if (how != PassEnd::flush) {
        APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(alloc));
        adapter->end_passed = 1;
    }
    apr_status_t status;
    {
        GilRelease unlocked;
        status = ap_pass_brigade(r->output_filters, bb);
        apr_brigade_cleanup(bb);
    }
    if (status == APR_SUCCESS)
        return true;
    report_write_failure(adapter, status, raise_errors);
    return false;
}

// A whole body this small is copied into the server's own output buffer
// (ap_rwrite passes nothing on below its 8000 bytes): the server sends it
// with its end of stream once the handler returns, so no pass, nor the GIL
// hand-over around one, is made here.
constexpr apr_int64_t small_body = 4096;

bool buffer_small_body(AdapterObject *adapter, apr_int64_t length)
{
    request_rec *r = adapter->request;
    apr_bucket_brigade *bb = adapter->output_brigade;
    char body[small_body];
    apr_size_t size = static_cast<apr_size_t>(length);
    apr_brigade_flatten(bb, body, &size);
    apr_brigade_cleanup(bb);
    if (r->connection->aborted || ap_rwrite(body, static_cast<int>(size), r) < 0) {
        report_closed_client(adapter, 0);
        return false;
    }
    adapter->end_passed = 1;
    return true;
}

void count_output_time(AdapterObject *adapter, apr_time_t started)
{
    apr_time_t finished = apr_time_now();
    if (finished > started)
        adapter->output_time += finished - started;
}

// The end of a write: the connection may have been lost meanwhile.
int finish_output(AdapterObject *adapter, apr_time_t started, bool failed, int raise_errors)
{
    count_output_time(adapter, started);
    if (failed)
        return 0;
    if (adapter->request->connection->aborted) {
        report_closed_client(adapter, raise_errors);
        return 0;
    }
    return 1;
}

}  // namespace

int write_response_data(AdapterObject *adapter, const char *data, apr_int64_t length,
                        PyObject *object, int raise_errors)
{
    if (!output_allowed(adapter, raise_errors))
        return 0;
    apr_time_t started = apr_time_now();
    if (object)
        ++adapter->output_writes;
    bool failed = adapter->headers && !apply_response_head(adapter);
    if (!failed && length != 0 && queue_block(adapter, data, length) > 0)
        failed = !pass_output(adapter, PassEnd::flush, raise_errors);
    return finish_output(adapter, started, failed, raise_errors);
}

int write_result_blocks(AdapterObject *adapter, PyObject *const *blocks, Py_ssize_t count,
                        bool complete)
{
    if (!output_allowed(adapter, 0))
        return 0;
    apr_time_t started = apr_time_now();
    bool failed = adapter->headers && !apply_response_head(adapter);
    bool passed = false;
    int queued = 0;
    apr_int64_t queued_bytes = 0;
    for (Py_ssize_t i = 0; !failed && i < count; ++i) {
        Py_ssize_t length = PyBytes_GET_SIZE(blocks[i]);
        if (length == 0)
            continue;
        ++adapter->output_writes;
        apr_int64_t bytes = queue_block(adapter, PyBytes_AS_STRING(blocks[i]), length);
        if (bytes > 0) {
            ++queued;
            queued_bytes += bytes;
        }
        if (queued == blocks_per_pass && i + 1 < count && !length_reached(adapter)) {
            failed = !pass_output(adapter, PassEnd::flush, 0);
            passed = true;
            queued = 0;
        }
    }
    if (!failed && queued > 0) {
        PassEnd how = PassEnd::flush;
        if (length_reached(adapter))
            how = complete ? PassEnd::end : PassEnd::flush_then_end;
        else if (complete && !adapter->content_length_set)
            how = PassEnd::end;
        if (how == PassEnd::end && !passed && queued_bytes <= small_body)
            failed = !buffer_small_body(adapter, queued_bytes);
        else
            failed = !pass_output(adapter, how, 0);
    }
    return finish_output(adapter, started, failed, 0);
}

int write_result_file(AdapterObject *adapter, const WrappedFile &file)
{
    if (!output_allowed(adapter, 0))
        return 0;
    apr_time_t started = apr_time_now();
    apr_off_t rest = file.size > file.position ? file.size - file.position : 0;
    // Counted as the blocks reading it would have given.
    if (rest > 0)
        adapter->output_writes += file.blksize > 0 ? (rest + file.blksize - 1) / file.blksize : 1;
    bool failed = adapter->headers && !apply_response_head(adapter);
    if (failed || rest == 0)
        return finish_output(adapter, started, failed, 0);

    apr_int64_t to_send = rest;
    if (adapter->end_passed)
        to_send = 0;
    else if (adapter->content_length_set)
        to_send = std::min<apr_int64_t>(
            rest, std::max<apr_int64_t>(adapter->content_length - adapter->output_length, 0));
    adapter->output_length += rest;
    if (to_send == 0)
        return finish_output(adapter, started, false, 0);

    // A descriptor of its own, closed with the request's pool: the server
    // may still be sending the file when the application has closed its
    // object.
    request_rec *r = adapter->request;
    const auto *core = static_cast<const core_dir_config *>(
        ap_get_core_module_config(r->per_dir_config));
    apr_int32_t flags = APR_FOPEN_READ;
    if (core->enable_sendfile == ENABLE_SENDFILE_ON)
        flags |= APR_FOPEN_SENDFILE_ENABLED;
    apr_os_file_t descriptor = file.descriptor;
    apr_file_t *borrowed = nullptr, *own = nullptr;
    apr_status_t status = apr_os_file_put(&borrowed, &descriptor, flags, r->pool);
    if (status == APR_SUCCESS)
        status = apr_file_dup(&own, borrowed, r->pool);
    if (status != APR_SUCCESS) {
        report_write_failure(adapter, status, 0);
        return finish_output(adapter, started, true, 0);
    }
    if (!adapter->output_brigade)
        adapter->output_brigade = apr_brigade_create(r->pool, r->connection->bucket_alloc);
    apr_bucket_brigade *bb = adapter->output_brigade;
    apr_brigade_insert_file(bb, own, file.position, to_send, r->pool);
    if (core->enable_mmap == ENABLE_MMAP_OFF) {
        for (apr_bucket *b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb);
             b = APR_BUCKET_NEXT(b))
            apr_bucket_file_enable_mmap(b, 0);
    }
    // The file is the whole rest of the result; short of the Content-Length
    // the response is cut off after it.
    PassEnd how = !adapter->content_length_set || length_reached(adapter) ? PassEnd::end
                                                                         : PassEnd::flush;
    failed = !pass_output(adapter, how, 0);
    return finish_output(adapter, started, failed, 0);
}

void cut_off_response(AdapterObject *adapter)
{
    request_rec *r = adapter->request;
    conn_rec *c = r->connection;
    // Keep-alive would let the next response on the connection be read as
    // the rest of this one.
    c->keepalive = AP_CONN_CLOSE;
    r->no_cache = 1;
    if (r->eos_sent || c->aborted)
        return;
    if (!adapter->output_brigade)
        adapter->output_brigade = apr_brigade_create(r->pool, c->bucket_alloc);
    apr_bucket_brigade *bb = adapter->output_brigade;
    GilRelease unlocked;
    if (!r->sent_bodyct) {
        // The head goes out first: an error bucket reaching the header filter
        // would replace the response with an error page.
        APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_flush_create(c->bucket_alloc));
        ap_pass_brigade(r->output_filters, bb);
        apr_brigade_cleanup(bb);
    }
    // As the proxy does for a backend that broke off: the chunked coding then
    // leaves out its last chunk, so the client sees the body incomplete.
    APR_BRIGADE_INSERT_TAIL(bb, ap_bucket_error_create(HTTP_BAD_GATEWAY, nullptr, r->pool,
                                                       c->bucket_alloc));
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(c->bucket_alloc));
    ap_pass_brigade(r->output_filters, bb);
    apr_brigade_cleanup(bb);
}

}  // namespace vornel
