// Starting and finalising the Python runtime of a server process.
#include <Python.h>

#include "access_control.h"
#include "adapter.h"
#include "python_config.h"
#include "script_directives.h"
#include "script_loader.h"
#include "wsgi_interp.h"
#include "wsgi_interp_registry.h"
#include "wsgi_interp_setup.h"
#include "wsgi_interp_wrappers.h"
#include "wsgi_logger.h"

#include <mpm_common.h>

#include <apr_strings.h>

#include <cstring>
#include <initializer_list>
#include <unistd.h>

namespace vornel {

PyThreadState *main_thread_state = nullptr;
int python_started = 0;
apr_thread_mutex_t *script_load_lock = nullptr;
apr_time_t application_threads_deadline = 0;
int interpreters_left = 0;

namespace {

// How long a stopping process waits for the threads applications left
// running: well within the nine seconds after which the parent kills a
// child on an immediate stop, and within GracefulShutdownTimeout on a
// graceful one, after which it does the same.
apr_time_t application_threads_wait()
{
    apr_time_t wait = apr_time_from_sec(3);
    if (ap_graceful_shutdown_timeout > 0 &&
        apr_time_from_sec(ap_graceful_shutdown_timeout) / 2 < wait)
        wait = apr_time_from_sec(ap_graceful_shutdown_timeout) / 2;
    return wait;
}

void log_startup_message(void *, int level, const char *message)
{
    server_log(level, 0, nullptr, "%s", message);
}

// A failed status is logged; the child then runs without Python, so
// python_started stays 0 and its requests fail.
bool startup_failed(const PyStatus &status)
{
    if (!PyStatus_Exception(status))
        return false;
    server_log(APLOG_CRIT, 0, nullptr, "Initializing Python failed: %s",
               status.err_msg ? status.err_msg : "");
    return true;
}

apr_status_t stop_python_with_pool(void *)
{
    if (getpid() == config_pid && python_started)
        stop_python();
    return APR_SUCCESS;
}

// Tells every interpreter that the process is stopping, then ends the
// sub-interpreters, the main interpreter's object and the runtime.
apr_status_t child_stopping_cleanup(void *)
{
    if (!python_started)
        return APR_SUCCESS;

    for (apr_hash_index_t *i = apr_hash_first(nullptr, interpreter_names); i;
         i = apr_hash_next(i)) {
        const void *name = nullptr;
        apr_hash_this(i, &name, nullptr, nullptr);
        InterpreterEntry interp(static_cast<const char *>(name));
        if (!interp)
            continue;
        PyRef payload = PyRef::steal(Py_BuildValue("{s:s}", "shutdown_reason", ""));
        if (payload)
            publish_event("process_stopping", payload.get());
        PyErr_Clear();
    }

    if (main_server_settings->destroy_interpreter == 0)
        return APR_SUCCESS;

    // The applications were told to stop: their threads get one shared
    // wait from here, whatever the number of interpreters.
    stopping_deadline();
    {
        RegistryLock registry(interpreter_lock);
        GilHold gil(main_thread_state);
        PyRef main_interpreter = PyRef::borrow(PyDict_GetItemString(interpreter_table, ""));
        server_log(APLOG_INFO, 0, nullptr, "Destroying interpreters.");
        retire_interpreters();
        PyDict_Clear(interpreter_table);
        registry.unlock();
        main_interpreter.reset();
    }

    if (python_started)
        stop_python();
    return APR_SUCCESS;
}

bool create_child_locks(apr_pool_t *pool)
{
    return apr_thread_mutex_create(&interpreter_lock, APR_THREAD_MUTEX_UNNESTED, pool) ==
               APR_SUCCESS &&
           apr_thread_mutex_create(&script_load_lock, APR_THREAD_MUTEX_UNNESTED, pool) ==
               APR_SUCCESS &&
           apr_threadkey_private_create(&thread_slot_key, nullptr, pool) == APR_SUCCESS;
}

// The module of the script in the current interpreter, loaded or reloaded
// as needed; called with script_load_lock and the GIL held.
PyRef import_script(apr_pool_t *pool, const ScriptRef *ref, const char *module_name)
{
    PyRef module =
        find_script_module(pool, nullptr, module_name, main_server_settings->script_reloading != 0,
                           ref->script, nullptr, ref->process_group, ref->application_group);
    PyErr_Clear();
    return module;
}

}  // namespace

apr_time_t stopping_deadline()
{
    if (!application_threads_deadline)
        application_threads_deadline = apr_time_now() + application_threads_wait();
    return application_threads_deadline;
}

void run_import_scripts(apr_pool_t *pool)
{
    for (int i = 0; import_scripts && i < import_scripts->nelts; ++i) {
        const ScriptRef *ref = APR_ARRAY_IDX(import_scripts, i, const ScriptRef *);
        if (*ref->process_group)
            continue;
        InterpreterEntry interp(ref->application_group);
        if (!interp) {
            server_log(APLOG_CRIT, 0, nullptr, "Cannot acquire interpreter '%s'.",
                       ref->application_group);
            continue;
        }
        const char *module_name = script_module_name(pool, ref->script);
        ScriptLoadLock loading;
        PyRef module = import_script(pool, ref, module_name);
    }
}

void start_python(apr_pool_t *pool)
{
    if (Py_IsInitialized())
        return;

    // Pre-initialisation picks the memory allocator (PYTHONMALLOC and
    // PYTHONDEVMODE in the server's environment choose the debug one). The
    // strings of the configuration record must come from that allocator,
    // so the record is filled only after it.
    PyPreConfig preconfig;
    PyPreConfig_InitPythonConfig(&preconfig);
    if (startup_failed(Py_PreInitialize(&preconfig)))
        return;

    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    configure_python(&config, main_server_settings, pool, log_startup_message, nullptr);

    server_log(APLOG_INFO, 0, nullptr, "Initializing Python.");

    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (startup_failed(status))
        return;

    // The runtime starts with the GIL held by its first thread state.
    main_thread_state = PyThreadState_Get();
    GilHold(GilHold::Held{}).release();
    python_started = 1;

    apr_pool_cleanup_register(pool, nullptr, stop_python_with_pool, apr_pool_cleanup_null);
}

void end_forked_copy(const request_rec *request)
{
    // A copy made by os.fork() in the application must not go on as a
    // second server child: it would answer on the parent's connection and
    // run server threads nobody controls.
    if (getpid() == child_pid)
        return;
    server_log(APLOG_ERR, 0, request,
               "Process forked from child %d returned from the WSGI application, ending it.",
               child_pid);
    _exit(1);
}

namespace {

// The module's types, the registry and the main interpreter's record, made
// with the GIL of the child's main thread.
void set_up_child_python(apr_pool_t *pool)
{
    GilStateHold gil;
    init_log_type();
    init_file_wrapper_type();
    init_input_type();
    init_adapter_type();
    init_wrapper_types();
    init_interpreter_type();
    init_auth_types();
    for (PyTypeObject *type : {&LogType, &FileWrapperType, &InputType, &AdapterType,
                               &RestrictedType, &InterpreterType, &SignalInterceptType,
                               &ShutdownInterpreterType, &AuthType, &DispatchType}) {
        if (PyType_Ready(type) < 0)
            PyErr_Print();
    }

    interpreter_table = PyDict_New();
    interpreter_names = apr_hash_make(pool);
    if (ThreadSlot *slot = current_thread_slot(true, false))
        slot->main_state = PyThreadState_Get();

    ObjectRef<Interpreter> main_interpreter = build_interpreter(nullptr);
    if (!main_interpreter || !register_interpreter("", main_interpreter.get()))
        PyErr_Print();
    main_interpreter.reset();
}

}  // namespace

void start_child_python(apr_pool_t *pool)
{
    if (!python_started)
        return;
    if (!create_child_locks(pool)) {
        // Without its locks the child cannot share Python between threads.
        server_log(APLOG_CRIT, 0, nullptr, "Cannot create the locks of the Python interpreters.");
        return;
    }
    set_up_child_python(pool);

    // Registered after start_python's cleanup, so it runs first.
    apr_pool_cleanup_register(pool, nullptr, child_stopping_cleanup, apr_pool_cleanup_null);
    run_import_scripts(pool);
}

void stop_python()
{
    if (main_server_settings && main_server_settings->destroy_interpreter == 0)
        return;

    server_log(APLOG_INFO, 0, nullptr, "Terminating Python.");

    GilHold gil(main_thread_state);

    // Loaded now: finalisation runs the functions registered with it.
    if (!PyRef::steal(PyImport_ImportModule("atexit")))
        PyErr_Clear();

    // An import of this name during finalisation, when imports may no
    // longer work, then finds the module already there.
    if (!PyImport_AddModule("dummy_threading"))
        PyErr_Clear();

    // Finalisation would wait for these threads without end.
    PyRef running = join_application_threads(stopping_deadline());
    const char *names = running ? PyUnicode_AsUTF8(running.get()) : nullptr;
    if (running)
        server_log(APLOG_WARNING, 0, nullptr,
                   "Not waiting longer for threads of interpreter '%s': %s.", "",
                   names ? names : "");
    PyErr_Clear();
    run_exit_functions();
    if (running || interpreters_left) {
        // Finalisation ends the remaining sub-interpreters (or refuses to
        // run while there are any), which would free what their threads
        // still run on: the process exits with Python as it is.
        running.reset();
        flush_standard_streams();
        python_started = 0;
        gil.release();
        server_log(APLOG_INFO, 0, nullptr,
                   "Python left to process exit: interpreters still have threads.");
        return;
    }
    release_restricted_streams();

    // Finalisation ends with the GIL and the thread state.
    gil.hand_over();
    Py_Finalize();
    python_started = 0;

    server_log(APLOG_INFO, 0, nullptr, "Python has shutdown.");
}

}  // namespace vornel
