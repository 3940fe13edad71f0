// The Adapter: the object that carries one request through the
// application, its type and its methods.
#include "adapter.h"

#include "response_output.h"
#include "ssl_methods.h"
#include "start_response.h"

#include <cstring>

namespace vornel {

PyTypeObject AdapterType{};

namespace {

PyObject *adapter_ssl_is_https(PyObject *self, PyObject *args)
{
    request_rec *r = as_adapter(self)->request;
    return r ? ssl_is_https_of(r, args) : request_expired();
}

PyObject *adapter_ssl_var_lookup(PyObject *self, PyObject *args)
{
    request_rec *r = as_adapter(self)->request;
    return r ? ssl_var_lookup_of(r, args) : request_expired();
}

void adapter_dealloc(PyObject *self)
{
    AdapterObject *adapter = as_adapter(self);
    Py_XDECREF(adapter->headers);
    Py_XDECREF(adapter->sequence);
    Py_XDECREF(reinterpret_cast<PyObject *>(adapter->input));
    Py_XDECREF(adapter->log);
    Py_XDECREF(adapter->errors);
    PyObject_Free(self);
}

PyMethodDef adapter_methods[] = {
    {"start_response", adapter_start_response, METH_VARARGS, nullptr},
    {"write", adapter_write, METH_VARARGS, nullptr},
    {"ssl_is_https", adapter_ssl_is_https, METH_VARARGS, nullptr},
    {"ssl_var_lookup", adapter_ssl_var_lookup, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject *bind_adapter_method(PyObject *self, const char *name)
{
    for (PyMethodDef *method = adapter_methods; method->ml_name; ++method) {
        if (strcmp(method->ml_name, name) == 0)
            return PyCFunction_NewEx(method, self, nullptr);
    }
    return PyObject_GetAttrString(self, name);
}

void init_adapter_type()
{
    init_static_type(AdapterType, "vornel.Adapter", sizeof(AdapterObject), adapter_dealloc);
    AdapterType.tp_methods = adapter_methods;
}

AdapterObject *make_adapter(request_rec *request, RequestSettings *settings)
{
    AdapterObject *adapter = PyObject_New(AdapterObject, &AdapterType);
    if (!adapter)
        return nullptr;
    adapter->result = HTTP_INTERNAL_SERVER_ERROR;
    adapter->request = request;
    adapter->output_brigade = nullptr;
    adapter->settings = settings;
    adapter->input = nullptr;
    adapter->log = nullptr;
    adapter->errors = nullptr;
    adapter->status = HTTP_INTERNAL_SERVER_ERROR;
    adapter->status_line = nullptr;
    adapter->headers = nullptr;
    adapter->sequence = nullptr;
    adapter->content_length_set = 0;
    adapter->content_length = 0;
    adapter->output_length = 0;
    adapter->output_writes = 0;
    adapter->output_time = 0;
    adapter->start_time = 0;
    adapter->end_passed = 0;
    adapter->body_held_back = 0;
    return adapter;
}

}  // namespace vornel
