// The environ of a WSGI request, and what each interpreter keeps to make
// it cheaply: the keys and the values that seldom change, the threads'
// "wsgi.errors" streams and the module names of script paths.
#ifndef VORNEL_WSGI_ENVIRON_H
#define VORNEL_WSGI_ENVIRON_H

#include "adapter.h"

namespace vornel {

// What one interpreter keeps for its requests, guarded by its GIL: the
// entries every environ there shares, the environ keys with the values
// that seldom change, the threads' "wsgi.errors" streams and the module
// names of script paths.
struct RequestCache;

// A new cache in the object that owns it, kept by the interpreter's record
// and freed with it; empty, with the error pending, when it cannot be made.
PyRef make_request_cache();
// The cache that object owns.
RequestCache *request_cache_of(PyObject *owner);

// The module name of a script path: the digest is taken once per path.
const char *cached_module_name(RequestCache *cache, apr_pool_t *pool, const char *path);

// Gives the adapter its "wsgi.errors" Log and text stream, open against the
// request: the thread's own, unless the application changed it or a request
// that has not ended holds it.
void open_error_stream(RequestCache *cache, AdapterObject *adapter, request_rec *r);
// Closes the request's stream and its Log.
void close_error_stream(RequestCache *cache, AdapterObject *adapter);

// The request's environ: its server variables (PATH and HTTPS left out),
// the shared entries, the URL scheme and the adapter's streams. Empty, with
// the error pending, when it cannot be made.
PyRef build_environ(AdapterObject *adapter, RequestCache *cache);

}  // namespace vornel

#endif
