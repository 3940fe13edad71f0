// Setting up an interpreter so that scripts find the environment they
// expect: streams into the error log, sys.argv, the signal intercept, the
// configured site directories, and the vornel and apache modules.
#include "wsgi_interp_setup.h"

#include "adapter.h"
#include "platform.h"
#include "script_directives.h"
#include "wsgi_interp_registry.h"
#include "wsgi_interp_wrappers.h"
#include "wsgi_logger.h"
#include "wsgi_metrics.h"

#include <ap_mpm.h>
#include <http_core.h>

#include <apr_strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

namespace vornel {

namespace {

// Turns a bare Python interpreter into one that scripts can run in, and ties it to a record for
// its application group. build_interpreter makes the record, then attaches the main interpreter or
// creates a sub-interpreter; both ways lead through set_up_interpreter, whose steps act on
// whichever interpreter is current and need the GIL. Those steps tolerate their own failures,
// logging or dropping the Python error so that the next one still runs. Only a missing pool,
// record or sub-interpreter makes the build fail. main_server_settings must be set before any of
// this runs.
const ServerSettings &settings()
{
    return *main_server_settings;
}

// Uses the filesystem encoding with its error handler, as Python does for its own paths, so a
// configured directory compares equal to the same path seen by a script. The holder is empty, with
// an error pending, when decoding fails.
PyRef decode_fs(const char *text)
{
    return PyRef::steal(PyUnicode_DecodeFSDefault(text));
}

// No reference is kept, because sys.modules holds the module after a successful import. A failed
// import is ignored.
void import_and_drop(const char *name)
{
    PyRef module = PyRef::steal(PyImport_ImportModule(name));
    if (!module)
        PyErr_Clear();
}

// Replaces module.attribute by wrap(original) when the module has it.
void wrap_module_function(const char *module_name, const char *attribute,
                          PyRef (*wrap)(PyObject *))
{
    PyRef module = PyRef::steal(PyImport_ImportModule(module_name));
    if (!module) {
        PyErr_Clear();
        return;
    }
    PyRef original = module_attribute(module.get(), attribute);
    if (!original)
        return;
    PyRef wrapper = wrap(original.get());
    // The entry is replaced in the module's dictionary, so later lookups get the wrapper, while a
    // name bound earlier with a from-import keeps the original. If either step fails, the original
    // function stays in place.
    if (!wrapper ||
        PyDict_SetItemString(PyModule_GetDict(module.get()), attribute, wrapper.get()) < 0)
        PyErr_Clear();
}

// A text stream over a proxy Log; a stream that cannot be made leaves the
// sys attribute removed.
void set_log_stream(const char *attribute, const char *name)
{
    PyRef log = make_log(nullptr, name, error_stream_level, 1);
    PyRef stream = log ? wrap_text_stream(log.get()) : PyRef();
    if (!stream) {
        PyErr_Clear();
        // A null value deletes the attribute, so output cannot end up in a stream that was there
        // before. The second clear drops an error the deletion itself may raise.
        PySys_SetObject(attribute, nullptr);
        PyErr_Clear();
        return;
    }
    PySys_SetObject(attribute, stream.get());
}

// If the restricted object cannot be made, the null passed on deletes the attribute, so a script
// still does not get the real stream.
void set_restricted(const char *attribute, const char *name)
{
    PyRef restricted = make_restricted(name);
    PySys_SetObject(attribute, restricted.get());
    PyErr_Clear();
}

// Gives scripts a one-element list, so code that reads sys.argv[0] works although there is no
// command line. On failure sys.argv stays as it was.
void set_argv()
{
    PyRef argv = PyRef::steal(Py_BuildValue("[s]", "vornel"));
    if (argv)
        PySys_SetObject("argv", argv.get());
    PyErr_Clear();
}

// Goes through os.environ because that mapping is filled when os is first imported: a change made
// only in the C environment would not show there. Assigning an item also updates the process
// environment, which the interpreters share.
void set_egg_cache(const char *directory)
{
    PyRef os = PyRef::steal(PyImport_ImportModule("os"));
    if (!os) {
        PyErr_Clear();
        return;
    }
    PyRef environ = PyRef::steal(PyObject_GetAttrString(os.get(), "environ"));
    PyRef value = decode_fs(directory);
    if (!environ || !value || PyObject_SetItem(environ.get(), decode_latin1("PYTHON_EGG_CACHE").get(),
                                               value.get()) < 0)
        PyErr_Clear();
}

// The argument must be a real list, as the size macro does not check. The result is a new list,
// unaffected by later changes to the source, or empty with an error pending.
PyRef list_copy(PyObject *list)
{
    return PyRef::steal(PyList_GetSlice(list, 0, PyList_GET_SIZE(list)));
}

// Adds the configured directories with site.addsitedir and moves whatever
// that added (.pth entries included) to the front of sys.path, in order: the
// group's own (python-path= on its script alias), the environment's
// site-packages, then the server-wide path.
void add_site_directories(apr_pool_t *pool, const char *group)
{
    const char *home = settings().python_home;
    const char *path = settings().python_path;
    const char *text = path;
    if (home && *home) {
        const char *site = platform::python_home_site_directory(pool, home, PY_MAJOR_VERSION,
                                                                PY_MINOR_VERSION);
        // Joins the parts in order of precedence. With own path /own, site directory /home/site
        // and server path /srv the text becomes /own;/home/site;/srv. Splitting it again below
        // relies on ';' being among the platform's separators.
        text = path && *path ? apr_pstrcat(pool, site, ";", path, nullptr) : site;
    }
    const char *own = group_python_paths ? static_cast<const char *>(apr_hash_get(
                                               group_python_paths, group, APR_HASH_KEY_STRING))
                                         : nullptr;
    if (own)
        text = text && *text ? apr_pstrcat(pool, own, ";", text, nullptr) : own;

    PyRef site = PyRef::steal(PyImport_ImportModule("site"));
    if (!text || !*text) {
        PyErr_Clear();
        return;
    }
    if (!site) {
        server_log(APLOG_ERR, 0, nullptr, "Unable to import 'site' module.");
        PyErr_Clear();
        return;
    }
    PyObject *sys_path = PySys_GetObject("path");
    if (!sys_path || !PyList_Check(sys_path)) {
        server_log(APLOG_ERR, 0, nullptr, "Lookup for 'sys.path' failed.");
        PyErr_Clear();
        return;
    }
    // The state before any directory is added. Comparing against it later shows what addsitedir
    // and the .pth files brought in, which the return value does not tell.
    PyRef before = list_copy(sys_path);

    PyRef addsitedir = module_attribute(site.get(), "addsitedir");
    if (!addsitedir) {
        server_log(APLOG_ERR, 0, nullptr, "Unable to locate 'site.addsitedir()'.");
    } else {
        const char *separators = platform::python_path_separators();
        const char *start = text;
        while (true) {
            // Finds the end of the next entry. For /a;/b the first length is 2 and the next start
            // is 3; the second entry ends at the terminator, which sets last and ends the loop
            // after its call.
            size_t length = strcspn(start, separators);
            bool last = start[length] == '\0';
            const char *entry = apr_pstrmemdup(pool, start, length);
            server_log(APLOG_INFO, 0, nullptr, "Adding '%s' to path.", entry);
            PyRef directory = decode_fs(entry);
            PyRef result = PyRef::steal(
                directory ? PyObject_CallOneArg(addsitedir.get(), directory.get()) : nullptr);
            if (!result) {
                if (last)
                    server_log(APLOG_ERR, 0, nullptr,
                               "Call to 'site.addsitedir()' failed for '%s'.", entry);
                else
                    server_log(APLOG_ERR, 0, nullptr,
                               "Call to 'site.addsitedir()' failed for '%s', stopping.", entry);
                PyErr_Clear();
                // The remaining entries are skipped, but those added so far are still moved to the
                // front below.
                break;
            }
            if (last)
                break;
            start += length + 1;
        }
    }

    // Looked up again because a .pth file can run code that puts another list in sys.path; the
    // earlier borrowed pointer might then be stale.
    sys_path = PySys_GetObject("path");
    if (!before || !sys_path || !PyList_Check(sys_path)) {
        PyErr_Clear();
        return;
    }
    // The loop below removes items from sys.path, so it walks this copy instead of the list that
    // shrinks.
    PyRef after = list_copy(sys_path);
    PyRef added = PyRef::steal(PyList_New(0));
    if (!after || !added) {
        PyErr_Clear();
        return;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(after.get()); ++i) {
        PyObject *item = PyList_GET_ITEM(after.get(), i);
        // Skips paths that were there before, and also those whose comparison failed (-1). A
        // configured directory already on sys.path therefore keeps its old position.
        if (PySequence_Contains(before.get(), item) != 0)
            continue;
        PyList_Append(added.get(), item);
        PyRef removed = PyRef::steal(PyObject_CallMethod(sys_path, "remove", "(O)", item));
    }
    // Inserts at index 0 without replacing anything. With A, B before and A, B, X, Y after, X and
    // Y have been taken out and go back in front, giving X, Y, A, B.
    PyList_SetSlice(sys_path, 0, 0, added.get());
    PyErr_Clear();
}

struct ServerCounts {
    int processes;
    int threads;
};

// Asks the running MPM for its limits and reports at least 1 for each, so scripts can tell a
// single-threaded or single-process server by the value 1. A query that is unsupported or fails
// leaves the 0 set here, which the checks at the end raise to 1.
ServerCounts server_counts()
{
    int threaded = 0, forked = 0;
    ServerCounts counts{0, 0};
    ap_mpm_query(AP_MPMQ_IS_THREADED, &threaded);
    if (threaded)
        ap_mpm_query(AP_MPMQ_MAX_THREADS, &counts.threads);
    ap_mpm_query(AP_MPMQ_IS_FORKED, &forked);
    if (forked) {
        ap_mpm_query(AP_MPMQ_MAX_DAEMON_USED, &counts.processes);
        // An MPM may answer -1 for the number of daemons used; the configured maximum stands in
        // for it then.
        if (counts.processes == -1)
            ap_mpm_query(AP_MPMQ_MAX_DAEMONS, &counts.processes);
    }
    if (counts.threads <= 0)
        counts.threads = 1;
    if (counts.processes <= 0)
        counts.processes = 1;
    return counts;
}

// A null value, from a constructor that failed in the caller's argument, is dropped with its
// error: the module just lacks that name. The module takes its own reference, and the holder
// releases the caller's.
void set_attribute(PyObject *module, const char *name, PyRef value)
{
    if (!value || PyModule_AddObjectRef(module, name, value.get()) < 0)
        PyErr_Clear();
}

// The function object belongs to the current interpreter but keeps a pointer to the definition,
// which must outlive it.
PyRef builtin(PyMethodDef *definition)
{
    return PyRef::steal(PyCFunction_New(definition, nullptr));
}

// After a failed import: a half-made module of that name is dropped (its
// error printed), and a new empty module takes its place.
PyRef replace_failed_module(const char *name, const char *failure_message)
{
    PyObject *modules = PyImport_GetModuleDict();
    // An entry here means the import got as far as making a module. Without one, as when no such
    // module is installed, the error is dropped silently and only the empty module is made.
    if (PyDict_GetItemString(modules, name)) {
        if (failure_message)
            server_log(APLOG_INFO, 0, nullptr, "%s", failure_message);
        PyErr_Print();
        PyDict_DelItemString(modules, name);
    }
    PyErr_Clear();
    // PyImport_AddModule returns a reference owned by sys.modules, so the holder has to take one
    // of its own.
    return PyRef::borrow(PyImport_AddModule(name));
}

// The module imported (logged when `log_import` is set), or its empty
// replacement; an empty holder with no error pending when neither can be had.
PyRef import_or_replace(const char *name, bool log_import, const char *failure_message)
{
    PyRef module = PyRef::steal(PyImport_ImportModule(name));
    if (module && log_import)
        server_log(APLOG_INFO, 0, nullptr, "Imported '%s'.", name);
    if (!module)
        module = replace_failed_module(name, failure_message);
    if (!module)
        PyErr_Clear();
    return module;
}

// A BaseException, so that an application's `except Exception` (a
// framework's error page among them) lets it through to the server, which
// answers 504; its text says why when no handler catches it.
constexpr const char request_timeout_source[] =
    "class RequestTimeout(BaseException):\n"
    "    \"\"\"Raised in a request that ran past its WSGIRequestTimeout.\"\"\"\n"
    "    def __init__(self, *args):\n"
    "        super().__init__(*(args or ('the request ran past its WSGIRequestTimeout',)))\n";

// Runs the class statement with the module's dictionary as globals, so the name lands there
// directly and the class takes its __module__ from the module. Each interpreter gets its own class
// this way. An error is printed, and set-up goes on without the class.
void define_request_timeout(PyObject *module)
{
    PyObject *names = PyModule_GetDict(module);
    PyRef defined = PyRef::steal(
        PyRun_String(request_timeout_source, Py_file_input, names, names));
    if (!defined)
        PyErr_Print();
    PyErr_Clear();
}

// The current interpreter's vornel.RequestTimeout, or an empty holder.
PyRef request_timeout_class()
{
    PyRef name = PyRef::steal(PyUnicode_FromString("vornel"));
    // Looks only in sys.modules and imports nothing, so it finds the class only after
    // fill_vornel_module has run in this interpreter.
    PyRef module = PyRef::steal(name ? PyImport_GetModule(name.get()) : nullptr);
    PyRef found = module_attribute(module.get(), "RequestTimeout");
    PyErr_Clear();
    return found && PyExceptionClass_Check(found.get()) ? std::move(found) : PyRef();
}

// Adds the server's values and functions on top of a Python package of that name, or to an empty
// module when there is none. Existing attributes with the same names are overwritten. The lists
// and dictionaries are new for each interpreter, so callbacks and request data are not shared
// between groups.
void fill_vornel_module(const char *group, bool main_interpreter)
{
    PyRef module = import_or_replace("vornel", main_interpreter, nullptr);
    if (!module)
        return;

    ServerCounts counts = server_counts();
    PyObject *m = module.get();
    // The macro has to expand to three comma-separated integers, one for each i in the format.
    set_attribute(m, "version", PyRef::steal(Py_BuildValue("(iii)", VORNEL_VERSION_CSV)));
    set_attribute(m, "FileWrapper", PyRef::borrow(reinterpret_cast<PyObject *>(&FileWrapperType)));
    set_attribute(m, "process_group", decode_latin1(""));
    set_attribute(m, "application_group", decode_latin1(group));
    set_attribute(m, "maximum_processes", PyRef::steal(PyLong_FromLong(counts.processes)));
    set_attribute(m, "threads_per_process", PyRef::steal(PyLong_FromLong(counts.threads)));
    set_attribute(m, "subscribe_events", builtin(&subscribe_events_function));
    set_attribute(m, "subscribe_shutdown", builtin(&subscribe_shutdown_function));
    set_attribute(m, "event_callbacks", PyRef::steal(PyList_New(0)));
    set_attribute(m, "shutdown_callbacks", PyRef::steal(PyList_New(0)));
    set_attribute(m, "active_requests", PyRef::steal(PyDict_New()));
    set_attribute(m, "request_data", builtin(&request_data_function));
    set_attribute(m, "process_metrics", builtin(&process_metrics_function));
    set_attribute(m, "server_metrics", builtin(&server_metrics_function));
    set_attribute(m, "request_metrics", builtin(&request_metrics_function));
    set_attribute(m, "server_totals", builtin(&server_totals_function));
    set_attribute(m, "server_metrics_text", builtin(&server_metrics_text_function));
    int timeout = main_server_settings->request_timeout;
    // Scripts see None for a limit that is zero or negative, and so need not know which numbers
    // mean no limit.
    set_attribute(m, "request_timeout",
                  timeout > 0 ? PyRef::steal(PyLong_FromLong(timeout)) : PyRef::borrow(Py_None));
    int64_t memory_limit = main_server_settings->max_child_memory;
    set_attribute(m, "max_child_memory",
                  memory_limit > 0 ? PyRef::steal(PyLong_FromLongLong(memory_limit))
                                   : PyRef::borrow(Py_None));
    define_request_timeout(m);
}

// Unlike the vornel module, a successful import is logged for each interpreter. The version tuple
// comes from the server headers used at build time, while the description is asked of the running
// server.
void fill_apache_module()
{
    PyRef module =
        import_or_replace("apache", true, "Unable to import 'apache' extension module.");
    if (!module)
        return;
    ServerCounts counts = server_counts();
    PyObject *m = module.get();
    set_attribute(m, "version", PyRef::steal(Py_BuildValue("(iii)", AP_SERVER_PATCHLEVEL_CSV)));
    set_attribute(m, "maximum_processes", PyRef::steal(PyLong_FromLong(counts.processes)));
    set_attribute(m, "threads_per_process", PyRef::steal(PyLong_FromLong(counts.threads)));
    set_attribute(m, "description", decode_latin1(ap_get_server_description()));
    set_attribute(m, "mpm_name", decode_latin1(ap_show_mpm()));
    set_attribute(m, "build_date", decode_latin1(ap_get_server_built()));
}

// Called last in the set-up, when sys.path already has the configured directories the agent may be
// installed in. Failures are logged and do not stop the interpreter from being used.
void start_newrelic_agent(const char *group)
{
    const char *config_file = settings().newrelic_config_file;
    PyRef agent = PyRef::steal(PyImport_ImportModule("newrelic.agent"));
    if (!agent) {
        server_log(APLOG_INFO, 0, nullptr, "Unable to import 'newrelic.agent' module.");
        PyErr_Print();
        PyErr_Clear();
        return;
    }
    script_log(APLOG_INFO, 0, nullptr, "", group, "Imported 'newrelic.agent'.");
    PyRef initialize = module_attribute(agent.get(), "initialize");
    if (!initialize)
        return;
    PyRef path = decode_fs(config_file);
    const char *environment = settings().newrelic_environment;
    PyRef environment_name = environment ? decode_fs(environment) : PyRef::borrow(Py_None);
    // The argument list ends at the first null, so a failed decode must be caught before the call;
    // otherwise the agent would be initialised with fewer arguments. A missing environment is
    // passed as None instead.
    PyRef result = PyRef::steal(path && environment_name
                                    ? PyObject_CallFunctionObjArgs(initialize.get(), path.get(),
                                                                   environment_name.get(), nullptr)
                                    : nullptr);
    if (!result) {
        server_log(APLOG_INFO, 0, nullptr, "Unable to initialise New Relic agent with config '%s'.",
                   config_file);
        PyErr_Clear();
    }
}

void set_up_interpreter(apr_pool_t *pool, const char *group, bool main_interpreter)
{
    set_log_stream("stderr", "<stderr>");
    if (settings().restrict_stdout == 1)
        set_restricted("stdout", "sys.stdout");
    else
        set_log_stream("stdout", "<stdout>");
    if (settings().restrict_stdin == 1)
        set_restricted("stdin", "sys.stdin");
    set_argv();
    // Any value but 0 turns the intercept on, whereas stdout and stdin are restricted only by
    // exactly 1.
    if (settings().restrict_signal != 0)
        wrap_module_function("signal", "signal", make_signal_intercept);

    // Only the lookup counts, as the encoder is dropped at once. A failure is ignored.
    if (PyRef encoder = PyRef::steal(PyCodec_Encoder("ascii")); !encoder)
        PyErr_Clear();

    if (settings().python_eggs)
        set_egg_cache(settings().python_eggs);
    add_site_directories(pool, group);
    fill_vornel_module(group, main_interpreter);
    fill_apache_module();
    if (settings().newrelic_config_file)
        start_newrelic_agent(group);
    PyErr_Clear();
}

// Makes the record, its sub-interpreter not yet made: null with an error
// pending when it cannot.
ObjectRef<Interpreter> new_record(const char *name)
{
    Interpreter *interp = PyObject_New(Interpreter, &InterpreterType);
    if (!interp)
        return {};
    interp->name = strdup(name ? name : "");
    interp->interp_state = nullptr;
    interp->owned = 0;
    interp->thread_states = nullptr;
    // PyObject_New gives raw memory and runs no C++ constructor, so the cache must be constructed
    // in place here and destroyed explicitly wherever the record is freed.
    new (&interp->cache) InterpreterCache();
    if (!interp->name) {
        interp->cache.~InterpreterCache();
        PyObject_Free(interp);
        PyErr_NoMemory();
        return {};
    }
    return ObjectRef<Interpreter>::steal(interp);
}

// The record of a sub-interpreter whose making failed: freed without its
// deallocator, which would end it.
void free_record(ObjectRef<Interpreter> record)
{
    // Gives up the reference without decrementing it, then undoes new_record step by step.
    Interpreter *interp = record.release();
    interp->cache.~InterpreterCache();
    free(interp->name);
    PyObject_Free(interp);
}

// Sets up the sub-interpreter just made, with its first thread state
// `state` current, and keeps that state as the calling thread's.
void set_up_sub_interpreter(apr_pool_t *pool, Interpreter *interp, const char *name,
                            PyThreadState *state)
{
    server_log(APLOG_INFO, 0, nullptr, "Create interpreter '%s'.", name);
    // From here the record owns a live interpreter, and dropping its last reference ends that
    // interpreter.
    interp->interp_state = PyThreadState_GetInterpreter(state);
    interp->owned = 1;
    wrap_module_function("threading", "_shutdown", make_shutdown_interpreter);

    set_up_interpreter(pool, name, false);
    // Has to follow set_up_interpreter, which defines the class this looks up in the vornel
    // module.
    interp->cache.request_timeout = request_timeout_class();

    interp->thread_states = apr_hash_make(pool);
    ThreadSlot *slot = current_thread_slot(true, false);
    if (slot) {
        if (main_server_settings->verbose_debugging == 1)
            server_log(APLOG_DEBUG, 0, nullptr,
                       "Bind thread state for thread %d against interpreter '%s'.", slot->thread_id,
                       name);
        // The hash table stores the key pointer, not the bytes, so the id is copied into the pool
        // that also holds the table. Lookups must use the same four-byte length.
        auto *key = static_cast<int32_t *>(
            apr_pmemdup(pool, &slot->thread_id, sizeof(slot->thread_id)));
        apr_hash_set(interp->thread_states, key, sizeof(*key), state);
    }
}

}  // namespace

ObjectRef<Interpreter> build_interpreter(const char *name)
{
    // Other threads allocate from the process pool meanwhile (a new
    // thread's slot, under metrics_lock): pools are not safe for that, so
    // each interpreter's set-up and thread-state table get a pool of their
    // own, used under interpreter_lock. Making it is safe: the process pool
    // allocates through the server's global allocator, which has a mutex.
    apr_pool_t *pool = nullptr;
    if (apr_pool_create(&pool, main_server->process->pool) != APR_SUCCESS) {
        PyErr_NoMemory();
        return {};
    }
    ObjectRef<Interpreter> interp = new_record(name);
    if (!interp) {
        apr_pool_destroy(pool);
        return {};
    }

    // The main interpreter already exists, so it is only attached: owned stays 0, and
    // thread_states stays null.
    if (!name) {
        server_log(APLOG_INFO, 0, nullptr, "Attach interpreter '%s'.", "");
        interp->interp_state = PyInterpreterState_Main();
        import_and_drop("threading");
        set_up_interpreter(pool, "", true);
        interp->cache.request_timeout = request_timeout_class();
        return interp;
    }

    PyThreadState *state = nullptr;
    {
        // Py_NewInterpreter leaves its new thread state current. This scope ends only after the
        // set-up, so all set-up code runs in the new interpreter and the caller's state returns
        // afterwards.
        ThreadStateSwap made(nullptr);
        state = Py_NewInterpreter();
        if (state)
            set_up_sub_interpreter(pool, interp.get(), name, state);
    }
    // Checked after the scope because a Python error belongs to a thread state: raised here, it is
    // pending in the caller's state, where it is expected.
    if (!state) {
        PyErr_SetString(PyExc_RuntimeError, "Py_NewInterpreter() failed");
        free_record(std::move(interp));
        apr_pool_destroy(pool);
        return {};
    }
    // The pool is not destroyed on success, as the thread-state table lives in it.
    return interp;
}

}  // namespace vornel
