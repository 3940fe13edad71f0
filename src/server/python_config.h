// Turning the server-wide Python settings into the runtime's configuration.
#ifndef VORNEL_PYTHON_CONFIG_H
#define VORNEL_PYTHON_CONFIG_H

#include <Python.h>

#include "module_records.h"

namespace vornel {

// Receives the messages of configure_python; `message` has no pid prefix.
using StartupReport = void (*)(void *context, int level, const char *message);

// Applies the byte-code, optimisation, warning and hash-seed settings to a
// record filled with the runtime's defaults. Wide strings are made in `pool`.
// A warning option that cannot be added is reported and skipped.
void configure_python(PyConfig *config, const ServerSettings *settings, apr_pool_t *pool,
                      StartupReport report, void *report_context);

}  // namespace vornel

#endif
