// "wsgi.input": the request body as the server's input filters deliver it.
#ifndef VORNEL_INPUT_STREAM_H
#define VORNEL_INPUT_STREAM_H

#include "python_objects.h"
#include "python_runtime.h"

#include <apr_buckets.h>

namespace vornel {

// Made by make_input; the request and the brigade are the run's, cleared
// when it ends.
struct InputObject {
    PyObject_HEAD
    request_rec *request = nullptr;
    int init = 0;
    int done = 0;
    char *buffer = nullptr;            // malloc'd: what a line read left over
    apr_int64_t offset = 0;
    apr_int64_t length = 0;
    apr_bucket_brigade *brigade = nullptr;
    int seen_eos = 0;
    int seen_error = 0;
    apr_int64_t bytes_read = 0;
    apr_int64_t reads = 0;
    apr_int64_t read_time = 0;
};

extern PyTypeObject InputType;
void init_input_type();

ObjectRef<InputObject> make_input(request_rec *request);

}  // namespace vornel

#endif
