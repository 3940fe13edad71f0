// Per-thread request accounting and the event feed.
#include "wsgi_metrics.h"

#include "wsgi_interp.h"
#include "wsgi_logger.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <utility>

namespace vornel {

apr_thread_mutex_t *metrics_lock = nullptr;
apr_threadkey_t *thread_slot_key = nullptr;
apr_array_header_t *thread_slots = nullptr;
std::atomic<int64_t> total_requests{0};
int32_t requests_in_progress = 0;
double busy_time = 0.0;

namespace {

// All three under metrics_lock.
int32_t next_thread_id = 0;
int32_t request_thread_count = 0;
apr_time_t busy_time_updated = 0;

// The interpreter's vornel module. It sits in sys.modules from set-up on, so
// the import machinery is only asked when it has gone.
PyRef find_vornel()
{
    PyRef name = PyRef::steal(PyUnicode_FromStringAndSize("vornel", 6));
    if (!name)
        return PyRef();
    PyRef module = PyRef::steal(PyImport_GetModule(name.get()));
    if (module || PyErr_Occurred())
        return module;
    return PyRef::steal(PyImport_ImportModule("vornel"));
}

// Looked up once per interpreter and kept on its record, as requests use it
// several times each.
PyRef import_vornel()
{
    Interpreter *interp = current_interpreter();
    if (interp && interp->vornel_module)
        return PyRef::borrow(interp->vornel_module);
    PyRef module = find_vornel();
    if (interp && module)
        interp->vornel_module = PyRef::borrow(module.get()).release();
    return module;
}

// Called with metrics_lock held.
void advance_busy_time(apr_time_t now)
{
    if (busy_time_updated != 0) {
        double elapsed = static_cast<double>(now - busy_time_updated) / 1000000.0;
        if (elapsed > 0)
            busy_time += elapsed * requests_in_progress;
    }
    busy_time_updated = now;
}

void mark_request_thread(ThreadSlot *slot)
{
    if (slot->request_thread)
        return;
    MutexLock held(metrics_lock);
    slot->request_thread = 1;
    ++request_thread_count;
}

// The active_requests dict of this interpreter's vornel module.
PyRef active_requests()
{
    PyRef module = import_vornel();
    if (!module) {
        PyErr_Clear();
        return PyRef();
    }
    PyRef active = module_attribute(module.get(), request_key(key_active_requests).get());
    return active && PyDict_Check(active.get()) ? std::move(active) : PyRef();
}

PyObject *request_data(PyObject *, PyObject *)
{
    ThreadSlot *slot = current_thread_slot(false, false);
    if (!slot || !slot->request_data) {
        PyErr_SetString(PyExc_RuntimeError, "no active request for thread");
        return nullptr;
    }
    return Py_NewRef(slot->request_data);
}

PyObject *subscribe(PyObject *args, const char *list_name)
{
    PyObject *callback = nullptr;
    if (!PyArg_ParseTuple(args, "O", &callback))
        return nullptr;
    PyRef module = import_vornel();
    if (!module)
        return nullptr;
    PyRef subscribers = module_attribute(module.get(), list_name);
    if (!subscribers || !PyList_Check(subscribers.get())) {
        PyErr_Format(PyExc_RuntimeError, "vornel.%s is not a list", list_name);
        return nullptr;
    }
    if (PyList_Append(subscribers.get(), callback) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *subscribe_events(PyObject *, PyObject *args)
{
    return subscribe(args, "event_callbacks");
}

PyObject *subscribe_shutdown(PyObject *, PyObject *args)
{
    return subscribe(args, "shutdown_callbacks");
}

// Calls every subscriber of the list; the length is read before each call,
// so subscribers added meanwhile are called too.
void call_subscribers(PyObject *subscribers, const char *name, PyObject *payload)
{
    for (Py_ssize_t i = 0; PyList_Check(subscribers) && i < PyList_GET_SIZE(subscribers); ++i) {
        PyRef callback = PyRef::borrow(PyList_GET_ITEM(subscribers, i));
        PyRef args = PyRef::steal(Py_BuildValue("(s)", name));
        PyRef result =
            PyRef::steal(args ? PyObject_Call(callback.get(), args.get(), payload) : nullptr);
        if (!result) {
            server_log(APLOG_ERR, 0, nullptr, "Exception occurred within event callback.");
            print_pending_error();
            continue;
        }
        if (PyDict_Check(result.get()) && PyDict_Update(payload, result.get()) < 0)
            PyErr_Clear();
    }
}

}  // namespace

PyMethodDef request_data_function = {"request_data", request_data, METH_NOARGS, nullptr};
PyMethodDef subscribe_events_function = {"subscribe_events", subscribe_events, METH_VARARGS,
                                         nullptr};
PyMethodDef subscribe_shutdown_function = {"subscribe_shutdown", subscribe_shutdown,
                                           METH_VARARGS, nullptr};

bool start_request_accounting(apr_pool_t *pool)
{
    if (apr_thread_mutex_create(&metrics_lock, APR_THREAD_MUTEX_UNNESTED, pool) != APR_SUCCESS) {
        metrics_lock = nullptr;
        return false;
    }
    // The table grows while other threads allocate from the process pool
    // (interpreter set-up, under interpreter_lock); pools are not safe for
    // that, so it has a pool of its own, only touched under metrics_lock.
    apr_pool_t *table_pool = nullptr;
    if (apr_pool_create(&table_pool, main_server->process->pool) != APR_SUCCESS)
        return false;
    thread_slots = apr_array_make(table_pool, 3, sizeof(ThreadSlot *));
    return true;
}

ThreadSlot *current_thread_slot(bool create, bool mark_request)
{
    if (!thread_slot_key)
        return nullptr;
    void *found = nullptr;
    apr_threadkey_private_get(&found, thread_slot_key);
    auto *slot = static_cast<ThreadSlot *>(found);
    if (!slot && !create)
        return nullptr;
    if (!slot) {
        // Slots live as long as the process. They come from the C heap, not
        // a pool: server threads make them concurrently and pools are not
        // safe for that.
        slot = static_cast<ThreadSlot *>(calloc(1, sizeof(ThreadSlot)));
        if (!slot)
            return nullptr;
        {
            MutexLock held(metrics_lock);
            slot->thread_id = next_thread_id++;
            APR_ARRAY_PUSH(thread_slots, ThreadSlot *) = slot;
        }
        apr_threadkey_private_set(slot, thread_slot_key);
    }
    if (mark_request)
        mark_request_thread(slot);
    return slot;
}

void begin_request_accounting(request_rec *request)
{
    ThreadSlot *slot = current_thread_slot(true, true);
    if (slot) {
        Py_XSETREF(slot->request_data, PyDict_New());
        const char *id = request->log_id ? request->log_id : "";
        Py_XSETREF(slot->request_id, decode_latin1(id).release());
        PyRef active = active_requests();
        if (active && slot->request_id && slot->request_data &&
            PyDict_SetItem(active.get(), slot->request_id, slot->request_data) < 0)
            PyErr_Clear();
        PyErr_Clear();
    }

    MutexLock held(metrics_lock);
    advance_busy_time(apr_time_now());
    ++requests_in_progress;
}

void end_request_accounting()
{
    if (ThreadSlot *slot = current_thread_slot(false, false)) {
        mark_request_thread(slot);
        PyRef active = active_requests();
        if (active && slot->request_id && PyDict_Contains(active.get(), slot->request_id) == 1 &&
            PyDict_DelItem(active.get(), slot->request_id) < 0)
            PyErr_Clear();
        Py_CLEAR(slot->request_log);
        Py_CLEAR(slot->request_id);
        Py_CLEAR(slot->request_data);
    }

    MutexLock held(metrics_lock);
    advance_busy_time(apr_time_now());
    total_requests.fetch_add(1, std::memory_order_relaxed);
    --requests_in_progress;
}

long count_event_subscribers()
{
    PyRef module = import_vornel();
    if (!module) {
        PyErr_Clear();
        return 0;
    }
    PyRef subscribers = module_attribute(module.get(), request_key(key_event_callbacks).get());
    return subscribers && PyList_Check(subscribers.get()) ? PyList_GET_SIZE(subscribers.get()) : 0;
}

void publish_event(const char *name, PyObject *payload)
{
    PyRef module = import_vornel();
    if (!module) {
        server_log(APLOG_ERR, 0, nullptr, "Unable to import vornel when publishing events.");
        PyErr_Clear();
        return;
    }
    PyRef events = module_attribute(module.get(), request_key(key_event_callbacks).get());
    PyRef shutdown = module_attribute(module.get(), request_key(key_shutdown_callbacks).get());
    if (!events || !shutdown) {
        server_log(APLOG_ERR, 0, nullptr, "Unable to find event subscribers.");
        PyErr_Clear();
        return;
    }
    call_subscribers(events.get(), name, payload);
    if (strcmp(name, "process_stopping") == 0)
        call_subscribers(shutdown.get(), name, payload);
}

}  // namespace vornel
