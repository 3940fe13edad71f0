// "wsgi.file_wrapper", and the regular file a result of its type may hand
// to the server as it stands.
#ifndef VORNEL_FILE_WRAPPER_H
#define VORNEL_FILE_WRAPPER_H

#include "python_runtime.h"

namespace vornel {

extern PyTypeObject FileWrapperType;
void init_file_wrapper_type();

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

}  // namespace vornel

#endif
