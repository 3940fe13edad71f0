// Starting and finalising the Python runtime of a server process.
#include <Python.h>

#include "python_config.h"
#include "vornel.h"

#include <unistd.h>

namespace vornel {

PyThreadState *main_thread_state = nullptr;
int python_started = 0;

namespace {

void log_startup_message(void *, int level, const char *message)
{
    ap_log_error(APLOG_MARK, level, 0, main_server, "vornel (pid=%d): %s", getpid(), message);
}

apr_status_t stop_python_with_pool(void *)
{
    if (getpid() == config_pid && python_started)
        stop_python();
    return APR_SUCCESS;
}

apr_status_t stop_python_at_child_exit(void *)
{
    if (python_started)
        stop_python();
    return APR_SUCCESS;
}

}  // namespace

void start_python(apr_pool_t *pool)
{
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    if (Py_IsInitialized()) {
        PyConfig_Clear(&config);
        return;
    }

    configure_python(&config, main_server_settings, pool, log_startup_message, nullptr);

    ap_log_error(APLOG_MARK, APLOG_INFO, 0, main_server,
                 "vornel (pid=%d): Initializing Python.", getpid());

    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        // No runtime to work with: python_started stays 0, so this child
        // does no Python work and its requests fail.
        ap_log_error(APLOG_MARK, APLOG_CRIT, 0, main_server,
                     "vornel (pid=%d): Initializing Python failed: %s", getpid(),
                     status.err_msg ? status.err_msg : "");
        return;
    }

    main_thread_state = PyThreadState_Get();
    PyEval_ReleaseThread(main_thread_state);
    python_started = 1;

    apr_pool_cleanup_register(pool, nullptr, stop_python_with_pool, apr_pool_cleanup_null);
}

void start_child_python(apr_pool_t *pool)
{
    if (!python_started)
        return;
    // Registered after start_python's cleanup, so it runs first when the
    // child's pool is destroyed.
    apr_pool_cleanup_register(pool, nullptr, stop_python_at_child_exit, apr_pool_cleanup_null);
}

void stop_python()
{
    if (main_server_settings && main_server_settings->destroy_interpreter == 0)
        return;

    ap_log_error(APLOG_MARK, APLOG_INFO, 0, main_server,
                 "vornel (pid=%d): Terminating Python.", getpid());

    PyEval_AcquireThread(main_thread_state);

    PyObject *atexit = PyImport_ImportModule("atexit");
    if (atexit)
        Py_DECREF(atexit);
    else
        PyErr_Clear();

    if (!PyImport_AddModule("dummy_threading"))
        PyErr_Clear();

    Py_Finalize();
    python_started = 0;

    ap_log_error(APLOG_MARK, APLOG_INFO, 0, main_server,
                 "vornel (pid=%d): Python has shutdown.", getpid());
}

}  // namespace vornel
