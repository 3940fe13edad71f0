// ssl_is_https() and ssl_var_lookup(name), offered alike by the request's
// adapter and by the objects of the auth and dispatch scripts.
#ifndef VORNEL_SSL_METHODS_H
#define VORNEL_SSL_METHODS_H

#include <Python.h>

#include <httpd.h>

namespace vornel {

// 1 when the request came over TLS, as the TLS module says; else 0.
PyObject *ssl_is_https_of(request_rec *r, PyObject *args);

// The TLS module's variable `name` (str or bytes) as str; None when it is
// unset or no TLS module is loaded.
PyObject *ssl_var_lookup_of(request_rec *r, PyObject *args);

}  // namespace vornel

#endif
