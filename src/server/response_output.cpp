// The output path of a response, from the application's write() and result
// to the server's filters: the response head, the queue of blocks, the
// passes with the GIL released, the cut-off, and the delivery of results.
#include "response_output.h"

#include "content_length.h"
#include "request_timeout.h"

#include <http_core.h>
#include <http_protocol.h>

#include <apr_portable.h>
#include <apr_strings.h>

#include <algorithm>
#include <cstring>

namespace vornel {

namespace {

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
    PyObject *headers = adapter->headers.get();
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
    adapter->headers.reset();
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

void report_response_error(AdapterObject *adapter, int publish)
{
    report_exception(adapter->request, adapter->errors.get(), adapter->request->filename, publish);
}

// A failure once the head reached the server's filters leaves the response
// under way: the server must not produce an error page, and the client must
// see the body cut short. Before that, the server's error page answers.
void end_failed_response(AdapterObject *adapter)
{
    bool under_way = adapter->request->sent_bodyct != 0;
    if (under_way)
        adapter->result = OK;
    else if (request_timeout_pending())
        adapter->result = HTTP_GATEWAY_TIME_OUT;
    report_response_error(adapter, 1);
    if (under_way)
        cut_off_response(adapter);
}

namespace {

// A body shorter than the Content-Length the application gave.
bool body_short(const AdapterObject *adapter)
{
    const request_rec *r = adapter->request;
    return adapter->content_length_set && adapter->output_length < adapter->content_length &&
           !r->header_only && r->status != HTTP_NO_CONTENT && r->status != HTTP_NOT_MODIFIED;
}

PyObject *not_bytes(PyObject *item)
{
    PyErr_Format(PyExc_TypeError,
                 "sequence of byte string values expected, value of type %.200s found",
                 Py_TYPE(item)->tp_name);
    return nullptr;
}

// A list or tuple is produced already: its blocks go out in one pass with
// the end of the response. A tuple of its own holds the blocks while the
// GIL is released, should another thread change the list meanwhile.
bool deliver_sequence(AdapterObject *adapter, bool *aborted)
{
    PyRef blocks = PyRef::borrow(adapter->sequence.get());
    if (PyList_CheckExact(blocks.get()))
        blocks = PyRef::steal(PyList_AsTuple(blocks.get()));
    if (!blocks)
        return false;
    Py_ssize_t count = PyTuple_GET_SIZE(blocks.get());
    PyObject *const *items = &PyTuple_GET_ITEM(blocks.get(), 0);
    Py_ssize_t valid = 0;
    while (valid < count && PyBytes_Check(items[valid]))
        ++valid;
    if (!write_result_blocks(adapter, items, valid, valid == count)) {
        if (!PyErr_Occurred())
            *aborted = true;
        return false;
    }
    if (valid < count) {
        not_bytes(items[valid]);
        return false;
    }
    return true;
}

// Writes every block of the result; false when the response was cut short
// by the client or the connection. A block the application yields reaches
// the client before the next one is asked for.
bool deliver_result(AdapterObject *adapter, bool *aborted)
{
    *aborted = false;
    PyObject *result = adapter->sequence.get();
    if (PyList_CheckExact(result) || PyTuple_CheckExact(result))
        return deliver_sequence(adapter, aborted);
    WrappedFile file;
    if (find_wrapped_file(result, &file)) {
        if (!write_result_file(adapter, file)) {
            if (!PyErr_Occurred())
                *aborted = true;
            return false;
        }
        consume_wrapped_file(file);
        return true;
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(result));
    if (!iterator)
        return false;
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        if (!PyBytes_Check(item.get())) {
            not_bytes(item.get());
            return false;
        }
        if (PyBytes_GET_SIZE(item.get()) == 0)
            continue;
        PyObject *block = item.get();
        if (!write_result_blocks(adapter, &block, 1, false)) {
            if (!PyErr_Occurred())
                *aborted = true;
            return false;
        }
    }
    return !PyErr_Occurred();
}

void check_content_length(AdapterObject *adapter, bool complete)
{
    if (!adapter->content_length_set)
        return;
    bool mismatch = complete ? adapter->output_length != adapter->content_length
                             : adapter->output_length > adapter->content_length;
    if (mismatch)
        server_log(
            APLOG_DEBUG, 0, adapter->request,
            "Content length mismatch, expected %s, response generated %s: %s",
            apr_psprintf(adapter->request->pool, "%" APR_INT64_T_FMT, adapter->content_length),
            apr_psprintf(adapter->request->pool, "%" APR_INT64_T_FMT, adapter->output_length),
            adapter->request->filename);
}

}  // namespace

void deliver_response(AdapterObject *adapter)
{
    bool aborted = false;
    bool delivered = deliver_result(adapter, &aborted);
    if (!PyErr_Occurred()) {
        if (aborted)
            adapter->result = OK;
        else if (delivered && write_response_data(adapter, "", 0, nullptr, 0))
            adapter->result = OK;
    }
    check_content_length(adapter, !PyErr_Occurred() && !aborted);

    if (PyErr_Occurred())
        end_failed_response(adapter);
    else if (!aborted && adapter->result == OK && body_short(adapter))
        cut_off_response(adapter);
}

}  // namespace vornel
