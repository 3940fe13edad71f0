/*
 * Answers a script's questions about TLS through two optional functions that a TLS module may have
 * registered with APR. Each call looks its function up anew and tests it for null, so a server
 * without such a module gives 0 or None instead of failing. Arguments are checked before the
 * lookup, so a bad one raises TypeError whether or not the module is loaded.
 */
#include "ssl_methods.h"

#include "python_holders.h"

#include <mod_ssl.h>

#include <apr_optional.h>

namespace vornel {

PyObject *ssl_is_https_of(request_rec *r, PyObject *args)
{
    if (!PyArg_ParseTuple(args, ":ssl_is_https"))
        return nullptr;
    APR_OPTIONAL_FN_TYPE(ssl_is_https) *is_https = APR_RETRIEVE_OPTIONAL_FN(ssl_is_https);
    return PyLong_FromLong(is_https ? is_https(r->connection) : 0);
}

PyObject *ssl_var_lookup_of(request_rec *r, PyObject *args)
{
    PyObject *name = nullptr;
    if (!PyArg_ParseTuple(args, "O:ssl_var_lookup", &name))
        return nullptr;
    // Owns the converted name until the function returns, because the lookup gets only a bare
    // pointer into it.
    PyRef bytes;
    switch (latin1_bytes_of(name, &bytes)) {
    case Latin1::bytes:
        break;
    case Latin1::not_latin1:
        PyErr_SetString(PyExc_TypeError, "byte string value expected, value containing "
                                         "non 'latin-1' characters found");
        return nullptr;
    case Latin1::neither:
        PyErr_Format(PyExc_TypeError, "byte string value expected, value of type %.200s found",
                     Py_TYPE(name)->tp_name);
        return nullptr;
    }
    APR_OPTIONAL_FN_TYPE(ssl_var_lookup) *lookup = APR_RETRIEVE_OPTIONAL_FN(ssl_var_lookup);
    const char *value = lookup ? lookup(r->pool, r->server, r->connection, r,
                                        PyBytes_AS_STRING(bytes.get()))
                               : nullptr;
    if (!value)
        Py_RETURN_NONE;
    return decode_latin1(value).release();
}

}  // namespace vornel
