// Loading script files as modules named after the digest of their path,
// and deciding when a loaded module must be loaded again.
#include "script_loader.h"

#include "python_runtime.h"

#include <util_md5.h>

#include <apr_file_info.h>
#include <apr_strings.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace vornel {

namespace {

// The file's modification time as it is now. Called under script_load_lock:
// a time the server took before the lock was held may predate a reload that
// another thread has done meanwhile.
bool modification_time(apr_pool_t *pool, const char *path, apr_time_t *mtime)
{
    apr_finfo_t info;
    apr_status_t status;
    {
        GilRelease unlocked;
        status = apr_stat(&info, path, APR_FINFO_NORM, pool);
    }
    if (status != APR_SUCCESS)
        return false;
    *mtime = info.mtime;
    return true;
}

// Whether the server's own look at the request's file, taken before
// script_load_lock was held, shows the time the module was loaded with.
bool request_saw(const request_rec *request, const char *path, long long loaded)
{
    return request && request->filename && strcmp(request->filename, path) == 0 &&
           request->finfo.filetype != APR_NOFILE && request->finfo.mtime == loaded;
}

PyRef read_source(const char *path)
{
    PyRef io = PyRef::steal(PyImport_ImportModule("io"));
    if (!io)
        return PyRef();
    // File names are bytes: decode them as the file system does, so that
    // names that are not UTF-8 still open.
    PyRef name = PyRef::steal(PyUnicode_DecodeFSDefault(path));
    if (!name)
        return PyRef();
    PyRef file = PyRef::steal(PyObject_CallMethod(io.get(), "open", "(Os)", name.get(), "rb"));
    if (!file)
        return PyRef();
    PyRef content = PyRef::steal(PyObject_CallMethod(file.get(), "read", nullptr));
    if (!content) {
        // The read's error is the one to report, not close()'s complaint
        // about being called with it pending.
        PendingError failed_read;
        PyRef::steal(PyObject_CallMethod(file.get(), "close", nullptr));
        PyErr_Clear();
        failed_read.restore();
        return PyRef();
    }
    PyRef closed = PyRef::steal(PyObject_CallMethod(file.get(), "close", nullptr));
    if (!closed)
        return PyRef();
    if (!PyBytes_Check(content.get())) {
        PyErr_Format(PyExc_TypeError, "the content of '%s' is not bytes", path);
        return PyRef();
    }
    return content;
}

}  // namespace

void lock_script_loading()
{
    if (apr_thread_mutex_trylock(script_load_lock) == APR_SUCCESS)
        return;
    GilRelease unlocked;
    apr_thread_mutex_lock(script_load_lock);
}

const char *script_module_name(apr_pool_t *pool, const char *path)
{
    const char *text = path;
    if (main_server_settings && main_server_settings->case_sensitivity == 1) {
        char *lowered = apr_pstrdup(pool, path);
        ap_str_tolower(lowered);
        text = lowered;
    }
    return apr_pstrcat(pool, "_vornel_",
                       ap_md5(pool, reinterpret_cast<const unsigned char *>(text)), nullptr);
}

PyRef load_script_module(apr_pool_t *pool, request_rec *request, const char *module_name,
                         int reloading, const char *path, const char *process_group,
                         const char *application_group)
{
    script_log(APLOG_INFO, 0, request, process_group, application_group,
               reloading ? "Reloading WSGI script '%s'." : "Loading Python script file '%s'.",
               path);

    // Looked at before the file is read: a change while it loads then shows
    // as a newer time on the next request, never as a time the module
    // does not hold.
    apr_time_t mtime = 0;
    if (!modification_time(pool, path, &mtime))
        mtime = 0;
    PyRef source = read_source(path);
    PyRef code = PyRef::steal(source ? Py_CompileStringExFlags(PyBytes_AS_STRING(source.get()),
                                                               path, Py_file_input, nullptr, -1)
                                     : nullptr);
    if (!code) {
        int error = errno;
        script_log(APLOG_ERR, error, request, process_group, application_group,
                   "Could not read/compile source file '%s'.", path);
        report_exception(request, nullptr, path, 0);
        return {};
    }

    PyRef module = PyRef::steal(
        PyImport_ExecCodeModuleEx(module_name, code.get(), path));
    if (!module) {
        if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
            server_log(APLOG_ERR, 0, request,
                       "SystemExit exception raised when doing exec of Python script file '%s'.",
                       path);
            return {};
        }
        server_log(APLOG_ERR, 0, request, "Failed to exec Python script file '%s'.", path);
        report_exception(request, nullptr, path, 0);
        return {};
    }

    PyRef value = PyRef::steal(PyLong_FromLongLong(mtime));
    if (!value || PyModule_AddObjectRef(module.get(), "__mtime__", value.get()) < 0)
        PyErr_Clear();
    return module;
}

int script_needs_reload(apr_pool_t *pool, request_rec *request, const char *path,
                        PyObject *module, const char *resource)
{
    // Held, not borrowed: the module's dict may change while the GIL is
    // given up for the file examination and the log writes below.
    PyRef recorded = module_attribute(module, "__mtime__");
    if (!recorded)
        return 1;
    long long loaded = PyLong_AsLongLong(recorded.get());
    if (loaded == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 1;
    }
    // When the request saw the file the module was loaded from, there is
    // nothing newer for it to run; otherwise only the file as it is now
    // decides, so that a look taken before another thread's reload never
    // loads the module back.
    if (!request_saw(request, path, loaded)) {
        apr_time_t mtime;
        if (!modification_time(pool, path, &mtime))
            return 1;
        if (static_cast<long long>(mtime) != loaded)
            return 1;
    }
    if (!resource)
        return 0;

    PyRef hook = module_attribute(module, "reload_required");
    if (!hook)
        return 0;
    PyRef argument = PyRef::steal(PyUnicode_DecodeFSDefault(resource));
    PyRef result =
        PyRef::steal(argument ? PyObject_CallOneArg(hook.get(), argument.get()) : nullptr);
    if (result) {
        int truth = PyObject_IsTrue(result.get());
        if (truth > 0)
            return 1;
        if (truth == 0)
            return 0;
    }
    report_exception(request, nullptr, path, 0);
    return 0;
}

PyRef find_script_module(apr_pool_t *pool, request_rec *request, const char *module_name,
                         int reloading, const char *path, const char *resource,
                         const char *process_group, const char *application_group)
{
    PyObject *modules = PyImport_GetModuleDict();
    PyRef module = PyRef::borrow(PyDict_GetItemString(modules, module_name));
    if (!module)
        return load_script_module(pool, request, module_name, 0, path, process_group,
                                  application_group);
    if (!reloading || !script_needs_reload(pool, request, path, module.get(), resource))
        return module;
    module.reset();
    PyDict_DelItemString(modules, module_name);
    PyErr_Clear();
    return load_script_module(pool, request, module_name, 1, path, process_group,
                              application_group);
}

}  // namespace vornel
