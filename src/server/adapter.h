// The Adapter: the object that carries one request through the WSGI
// application, from the environ to the last block of the response.
#ifndef VORNEL_ADAPTER_H
#define VORNEL_ADAPTER_H

#include "file_wrapper.h"
#include "input_stream.h"
#include "python_objects.h"
#include "python_runtime.h"

#include <apr_buckets.h>

namespace vornel {

// Made by make_adapter; the request and the brigade are the run's, cleared
// when it ends.
struct AdapterObject {
    PyObject_HEAD
    int result = HTTP_INTERNAL_SERVER_ERROR;
    request_rec *request = nullptr;
    apr_bucket_brigade *output_brigade = nullptr;
    RequestSettings *settings = nullptr;
    ObjectRef<InputObject> input;     // "wsgi.input"
    PyRef log;                        // the Log under "wsgi.errors"
    PyRef errors;                     // "wsgi.errors", the text stream over it
    int status = HTTP_INTERNAL_SERVER_ERROR;
    const char *status_line = nullptr;
    PyRef headers;                    // checked by start_response, until the head goes out
    PyRef sequence;                   // the application's result
    int content_length_set = 0;
    apr_int64_t content_length = 0;
    apr_int64_t output_length = 0;
    apr_int64_t output_writes = 0;
    apr_int64_t output_time = 0;
    apr_time_t start_time = 0;
    // The end of stream went down with the last block: the body is complete.
    int end_passed = 0;
    // The response began while the client still held its body back for a
    // 100 (Continue): the connection ends with this response.
    int body_held_back = 0;
};

extern PyTypeObject AdapterType;
void init_adapter_type();

ObjectRef<AdapterObject> make_adapter(request_rec *request, RequestSettings *settings);

inline AdapterObject *as_adapter(PyObject *object)
{
    return reinterpret_cast<AdapterObject *>(object);
}

// The adapter's method of that name bound to it, as attribute access binds
// it, without looking the name up through the type on every request.
PyRef bind_adapter_method(PyObject *self, const char *name);

}  // namespace vornel

#endif
