// The Adapter: the object that carries one request through the WSGI
// application, from the environ to the last block of the response.
#ifndef VORNEL_ADAPTER_H
#define VORNEL_ADAPTER_H

#include "file_wrapper.h"
#include "input_stream.h"
#include "python_runtime.h"

#include <apr_buckets.h>

namespace vornel {

struct AdapterObject {
    PyObject_HEAD
    int result;
    request_rec *request;
    apr_bucket_brigade *output_brigade;
    RequestSettings *settings;
    InputObject *input;
    PyObject *log;
    PyObject *errors;
    int status;
    const char *status_line;
    PyObject *headers;
    PyObject *sequence;
    int content_length_set;
    apr_int64_t content_length;
    apr_int64_t output_length;
    apr_int64_t output_writes;
    apr_int64_t output_time;
    apr_time_t start_time;
    // The end of stream went down with the last block: the body is complete.
    int end_passed;
    // The response began while the client still held its body back for a
    // 100 (Continue): the connection ends with this response.
    int body_held_back;
};

extern PyTypeObject AdapterType;
void init_adapter_type();

AdapterObject *make_adapter(request_rec *request, RequestSettings *settings);

inline AdapterObject *as_adapter(PyObject *object)
{
    return reinterpret_cast<AdapterObject *>(object);
}

// The adapter's method of that name bound to it, as attribute access binds
// it, without looking the name up through the type on every request.
PyObject *bind_adapter_method(PyObject *self, const char *name);

}  // namespace vornel

#endif
