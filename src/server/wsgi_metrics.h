// Python-visible functions of the vornel module that live with the metrics.
#ifndef VORNEL_WSGI_METRICS_H
#define VORNEL_WSGI_METRICS_H

#include "python_runtime.h"

namespace vornel {

extern PyMethodDef request_data_function;
extern PyMethodDef subscribe_events_function;
extern PyMethodDef subscribe_shutdown_function;

}  // namespace vornel

#endif
