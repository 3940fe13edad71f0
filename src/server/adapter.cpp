// The Adapter: the object that carries one request through the
// application, its type and its methods.
#include "adapter.h"

#include "response_output.h"
#include "ssl_methods.h"
#include "start_response.h"

#include <cstring>

namespace vornel {

// Stays empty until init_adapter_type fills it in, so that has to run before make_adapter creates
// an instance.
PyTypeObject AdapterType{};

namespace {

PyObject *adapter_ssl_is_https(PyObject *self, PyObject *args)
{
    // The request is null once run_in_interpreter has finished with it: a method the application
    // kept for later gets the request_expired result instead of reaching into a dead request.
    request_rec *r = as_adapter(self)->request;
    return r ? ssl_is_https_of(r, args) : request_expired();
}

PyObject *adapter_ssl_var_lookup(PyObject *self, PyObject *args)
{
    request_rec *r = as_adapter(self)->request;
    return r ? ssl_var_lookup_of(r, args) : request_expired();
}

// Read both by the type, as tp_methods, and by bind_adapter_method; the null entry ends the scan.
PyMethodDef adapter_methods[] = {
    {"start_response", adapter_start_response, METH_VARARGS, nullptr},
    {"write", adapter_write, METH_VARARGS, nullptr},
    {"ssl_is_https", adapter_ssl_is_https, METH_VARARGS, nullptr},
    {"ssl_var_lookup", adapter_ssl_var_lookup, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyRef bind_adapter_method(PyObject *self, const char *name)
{
    // "start_response" is the first entry, so the lookup made for each run matches at once. The
    // function object holds a reference to self and so keeps the adapter alive.
    for (PyMethodDef *method = adapter_methods; method->ml_name; ++method) {
        if (strcmp(method->ml_name, name) == 0)
            return PyRef::steal(PyCFunction_NewEx(method, self, nullptr));
    }
    return PyRef::steal(PyObject_GetAttrString(self, name));
}

void init_adapter_type()
{
    init_static_type(AdapterType, "vornel.Adapter", sizeof(AdapterObject),
                     delete_object<AdapterObject>);
    AdapterType.tp_methods = adapter_methods;
}

// Null when the object cannot be made. The adapter borrows both pointers; run_in_interpreter adds
// the input and the error stream afterwards.
ObjectRef<AdapterObject> make_adapter(request_rec *request, RequestSettings *settings)
{
    ObjectRef<AdapterObject> adapter = new_object<AdapterObject>(&AdapterType);
    if (adapter) {
        adapter->request = request;
        adapter->settings = settings;
    }
    return adapter;
}

}  // namespace vornel
