// The output path of a response: the head into the request record, the
// blocks queued and passed to the server's filters, the cut-off of a
// response that cannot be completed, and the delivery of the result.
#ifndef VORNEL_RESPONSE_OUTPUT_H
#define VORNEL_RESPONSE_OUTPUT_H

#include "adapter.h"
#include "file_wrapper.h"

namespace vornel {

// The Adapter's write(data).
PyObject *adapter_write(PyObject *self, PyObject *args);

// The single path of response data to the client.
// raise_errors 0 logs client and connection failures instead of raising.
int write_response_data(AdapterObject *adapter, const char *data, apr_int64_t length,
                        PyObject *object, int raise_errors);

// Blocks of the result in one pass (report mode), ended with the end of
// stream when `complete` says they are the whole rest of the body or the
// Content-Length is reached; otherwise flushed. Empty blocks are skipped.
int write_result_blocks(AdapterObject *adapter, PyObject *const *blocks, Py_ssize_t count,
                        bool complete);

// The rest of a wrapped file as one file bucket with the end of the
// response (report mode), so that the server can send it with sendfile.
int write_result_file(AdapterObject *adapter, const WrappedFile &file);

// Ends a response that is under way but incomplete: the client sees it cut
// short and the connection is closed after it.
void cut_off_response(AdapterObject *adapter);

// Logs the pending error against the request's "wsgi.errors".
void report_response_error(AdapterObject *adapter, int publish);

// A failure once the head reached the server's filters leaves the response
// under way: the server must not produce an error page, and the client must
// see the body cut short. Before that, the server's error page answers.
void end_failed_response(AdapterObject *adapter);

// Sends the application's result and ends the response: complete, cut off
// short of its Content-Length, or failed. Sets adapter->result.
void deliver_response(AdapterObject *adapter);

}  // namespace vornel

#endif
