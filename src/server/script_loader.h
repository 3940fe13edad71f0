// Loading script files as modules named after the digest of their path,
// and deciding when a loaded module must be loaded again.
#ifndef VORNEL_SCRIPT_LOADER_H
#define VORNEL_SCRIPT_LOADER_H

#include "python_holders.h"

#include <httpd.h>

namespace vornel {

// Script modules. Callers hold the target interpreter's GIL and
// script_load_lock, taken in that order: lock first, GIL released meanwhile.
// lock_script_loading takes the lock from a thread holding the GIL, and gives
// the GIL up only if it has to wait; ScriptLoadLock (wsgi_interp.h) holds it
// for a scope.
void lock_script_loading();
const char *script_module_name(apr_pool_t *pool, const char *path);
PyRef load_script_module(apr_pool_t *pool, request_rec *request, const char *module_name,
                         int reloading, const char *path, const char *process_group,
                         const char *application_group);
int script_needs_reload(apr_pool_t *pool, request_rec *request, const char *path,
                        PyObject *module, const char *resource);
// The script's module as loaded before, unless `reloading` is set and the
// file changed (script_needs_reload with `resource`), else loaded now.
PyRef find_script_module(apr_pool_t *pool, request_rec *request, const char *module_name,
                         int reloading, const char *path, const char *resource,
                         const char *process_group, const char *application_group);

}  // namespace vornel

#endif
