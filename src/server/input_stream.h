// "wsgi.input": the request body as the server's input filters deliver it.
#ifndef VORNEL_INPUT_STREAM_H
#define VORNEL_INPUT_STREAM_H

#include "python_runtime.h"

#include <apr_buckets.h>

namespace vornel {

struct InputObject {
    PyObject_HEAD
    request_rec *request;
    int init;
    int done;
    char *buffer;
    apr_int64_t offset;
    apr_int64_t length;
    apr_bucket_brigade *brigade;
    int seen_eos;
    int seen_error;
    apr_int64_t bytes_read;
    apr_int64_t reads;
    apr_int64_t read_time;
};

extern PyTypeObject InputType;
void init_input_type();

InputObject *make_input(request_rec *request);

}  // namespace vornel

#endif
