// The per-request WSGI objects: Adapter, Input and FileWrapper.
#ifndef VORNEL_ADAPTER_H
#define VORNEL_ADAPTER_H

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
extern PyTypeObject InputType;
extern PyTypeObject FileWrapperType;
void init_adapter_type();
void init_input_type();
void init_file_wrapper_type();

InputObject *make_input(request_rec *request);
AdapterObject *make_adapter(request_rec *request, RequestSettings *settings);

// The single path of response data to the client; see adapter.cpp.
// raise_errors 0 logs client and connection failures instead of raising.
int write_response_data(AdapterObject *adapter, const char *data, apr_int64_t length,
                        PyObject *object, int raise_errors);

// Blocks of the result in one pass (report mode), ended with the end of
// stream when `complete` says they are the whole rest of the body or the
// Content-Length is reached; otherwise flushed. Empty blocks are skipped.
int write_result_blocks(AdapterObject *adapter, PyObject *const *blocks, Py_ssize_t count,
                        bool complete);

// A regular file a FileWrapper result holds, to be sent as it stands
// rather than read block by block: its descriptor (still the application's),
// where reading would begin, the file's size and the wrapper's block size.
struct WrappedFile {
    PyObject *filelike;
    int descriptor;
    apr_off_t position;
    apr_off_t size;
    int32_t blksize;
};

// True when the result is a FileWrapper of the module's own type around a
// plain binary file object over a readable regular file; false, with no
// error pending, when the result must be iterated.
bool find_wrapped_file(PyObject *result, WrappedFile *file);

// Moves the wrapped object's position past what was sent, as reading it
// would have.
void consume_wrapped_file(const WrappedFile &file);

// The rest of a wrapped file as one file bucket with the end of the
// response (report mode), so that the server can send it with sendfile.
int write_result_file(AdapterObject *adapter, const WrappedFile &file);

// Ends a response that is under way but incomplete: the client sees it cut
// short and the connection is closed after it.
void cut_off_response(AdapterObject *adapter);

// The adapter's method of that name bound to it, as attribute access binds
// it, without looking the name up through the type on every request.
PyObject *bind_adapter_method(PyObject *self, const char *name);

int run_application(AdapterObject *adapter, PyObject *application, PyObject *environ_constants);

// Entries every environ of an interpreter shares: the WSGI and version
// entries and the file wrapper type. Made once per interpreter.
PyObject *make_environ_constants();

}  // namespace vornel

#endif
