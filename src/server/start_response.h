// start_response: the application's status and headers, checked before
// the response head may take them.
#ifndef VORNEL_START_RESPONSE_H
#define VORNEL_START_RESPONSE_H

#include "adapter.h"

namespace vornel {

// The Adapter's start_response(status, headers[, exc_info]); the bound
// write() on success.
PyObject *adapter_start_response(PyObject *self, PyObject *args);

}  // namespace vornel

#endif
