// Running one request through its WSGI application: finding the script's
// application, the environ, the result iteration and the request events.
#include "adapter.h"

#include "request_times.h"
#include "request_timeout.h"
#include "wsgi_interp.h"
#include "wsgi_logger.h"
#include "wsgi_metrics.h"

#include <apr_strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

namespace vornel {

namespace {

// Names seen on the requests of one interpreter, each with the object made
// for it once: the environ keys for the server's variable names, and the
// module names for script paths. Open addressing in a fixed array that is
// never more than half full; names beyond that (request headers are the
// client's choice) get their object made per request. Guarded by the GIL of
// the interpreter.
struct NameTable {
    static constexpr unsigned size = 512;
    static constexpr unsigned limit = size / 2;
    struct Slot {
        uint32_t hash = 0;
        char *name = nullptr;  // own copy; null while the slot is free
        PyRef object;
        // For environ keys: how the value is decoded, whether the variable
        // stays out of the environ, and the last value decoded with its
        // object, while the value seldom changes.
        bool file_name = false;
        bool left_out = false;
        int changes = 0;
        char *value = nullptr;
        PyRef decoded;

        Slot() = default;
        Slot(const Slot &) = delete;
        Slot &operator=(const Slot &) = delete;
        ~Slot()
        {
            free(name);
            free(value);
        }
    };
    Slot slots[size];
    unsigned used = 0;
};

// A server thread's "wsgi.errors": its Log and the text stream over it,
// made on the thread's first request in the interpreter and opened again
// for each later one, as an io.TextIOWrapper costs more to make than the
// rest of a small request's objects.
struct ErrorStream {
    PyObject *log;
    PyObject *stream;
};

// What execute_wsgi_request and run_application keep per interpreter,
// besides the environ's shared entries. Guarded by the interpreter's GIL.
struct RequestCache {
    // The server makes its variables in the same order on most requests:
    // the slot of the variable at each place of the last request's table
    // is tried first, which saves hashing and probing for its name.
    static constexpr int ordered_places = 96;

    NameTable keys;           // variable name -> interned str
    NameTable::Slot *key_order[ordered_places] = {};
    NameTable modules;        // script path -> str of its module name
    PyRef text_wrapper;       // io.TextIOWrapper, for "wsgi.errors"
    ErrorStream *error_streams = nullptr;  // by the ThreadSlot's thread_id
    int32_t error_stream_count = 0;

    RequestCache() = default;
    RequestCache(const RequestCache &) = delete;
    RequestCache &operator=(const RequestCache &) = delete;
    ~RequestCache()
    {
        for (int32_t i = 0; i < error_stream_count; ++i) {
            Py_XDECREF(error_streams[i].log);
            Py_XDECREF(error_streams[i].stream);
        }
        free(error_streams);
    }
};

uint32_t name_hash(const char *name)
{
    uint32_t hash = 2166136261u;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(name); *c; ++c)
        hash = (hash ^ *c) * 16777619u;
    return hash;
}

NameTable::Slot *find_slot(NameTable *table, const char *name, uint32_t hash)
{
    for (unsigned i = hash & (NameTable::size - 1);; i = (i + 1) & (NameTable::size - 1)) {
        NameTable::Slot *slot = &table->slots[i];
        if (!slot->name || (slot->hash == hash && strcmp(slot->name, name) == 0))
            return slot;
    }
}

// The table's object for the name, or null when it has none yet; `slot`
// is where a new one goes, or null when the table is full.
PyObject *look_up(NameTable *table, const char *name, NameTable::Slot **slot)
{
    uint32_t hash = name_hash(name);
    NameTable::Slot *found = find_slot(table, name, hash);
    *slot = nullptr;
    if (found->name)
        return found->object.get();
    if (table->used < NameTable::limit) {
        found->hash = hash;
        *slot = found;
    }
    return nullptr;
}

void keep(NameTable *table, NameTable::Slot *slot, const char *name, PyObject *object)
{
    if (!slot)
        return;
    slot->name = strdup(name);
    if (!slot->name)
        return;
    slot->object = PyRef::borrow(object);
    ++table->used;
}

// Runs with the GIL of the cache's interpreter, when its constants go.
void free_request_cache(PyObject *capsule)
{
    delete static_cast<RequestCache *>(PyCapsule_GetPointer(capsule, nullptr));
}

RequestCache *request_cache_of(PyObject *constants)
{
    return static_cast<RequestCache *>(
        PyCapsule_GetPointer(PyTuple_GET_ITEM(constants, 2), nullptr));
}

bool is_file_name_variable(const char *name)
{
    return strcmp(name, "DOCUMENT_ROOT") == 0 || strcmp(name, "SCRIPT_FILENAME") == 0;
}

// The server's PATH is not the application's, and HTTPS becomes
// "wsgi.url_scheme".
bool is_left_out_variable(const char *name)
{
    return strcmp(name, "PATH") == 0 || strcmp(name, "HTTPS") == 0;
}

// The interned environ key for a variable name; `kept` is its slot when the
// table holds it.
PyRef environ_key(RequestCache *cache, const char *name, NameTable::Slot **kept)
{
    NameTable::Slot *slot;
    *kept = nullptr;
    uint32_t hash = name_hash(name);
    NameTable::Slot *found = find_slot(&cache->keys, name, hash);
    if (found->name) {
        *kept = found;
        return PyRef::borrow(found->object.get());
    }
    slot = cache->keys.used < NameTable::limit ? found : nullptr;
    // Only a name the table keeps is interned: the others would leave the
    // interned table again with their environ, and its hundreds of
    // kilobytes would be remade every few hundred requests in the malloc
    // arena of whichever thread is serving.
    PyRef key = PyRef::steal(slot ? PyUnicode_InternFromString(name) : PyUnicode_FromString(name));
    if (key && slot) {
        slot->hash = hash;
        slot->file_name = is_file_name_variable(name);
        slot->left_out = is_left_out_variable(name);
        keep(&cache->keys, slot, name, key.get());
        if (slot->name)
            *kept = slot;
    }
    return key;
}

PyRef decode_variable(const char *value, bool file_name)
{
    if (!value)
        return PyRef::borrow(Py_None);
    if (file_name)
        return PyRef::steal(PyUnicode_DecodeFSDefault(value));
    return decode_latin1(value);
}

// Most variables hold the same text on every request (the server's names,
// the script's file, the module's settings): their str is made once and
// shared, as str cannot change. A variable whose text keeps changing (ports,
// URIs, times) stops being kept; long texts never are.
constexpr int kept_value_changes = 16;
constexpr size_t kept_value_length = 256;

PyRef variable_value(NameTable::Slot *slot, const char *name, const char *value)
{
    if (!slot)
        return decode_variable(value, is_file_name_variable(name));
    if (!value || slot->changes > kept_value_changes)
        return decode_variable(value, slot->file_name);
    if (slot->value && strcmp(slot->value, value) == 0)
        return PyRef::borrow(slot->decoded.get());
    PyRef item = decode_variable(value, slot->file_name);
    if (!item || strlen(value) > kept_value_length)
        return item;
    char *copy = strdup(value);
    if (!copy)
        return item;
    if (slot->value)
        ++slot->changes;
    free(slot->value);
    slot->value = copy;
    slot->decoded = PyRef::borrow(item.get());
    return item;
}

// The module name of a script path: the digest is taken once per path.
const char *cached_module_name(RequestCache *cache, apr_pool_t *pool, const char *path)
{
    NameTable::Slot *slot;
    if (PyObject *name = look_up(&cache->modules, path, &slot))
        return PyUnicode_AsUTF8(name);
    const char *name = script_module_name(pool, path);
    if (slot) {
        PyRef kept = PyRef::steal(PyUnicode_FromString(name));
        if (kept)
            keep(&cache->modules, slot, path, kept.get());
        PyErr_Clear();
    }
    return name;
}

// The thread's kept stream, or null when it has none; `place` is where a
// new one is kept, or null when there is no room.
ErrorStream *kept_error_stream(RequestCache *cache, const ThreadSlot *slot, ErrorStream **place)
{
    *place = nullptr;
    if (!slot || slot->thread_id < 0)
        return nullptr;
    if (slot->thread_id >= cache->error_stream_count) {
        int32_t count = slot->thread_id + 1 > 2 * cache->error_stream_count
                            ? slot->thread_id + 1
                            : 2 * cache->error_stream_count;
        auto *grown = static_cast<ErrorStream *>(
            realloc(cache->error_streams, sizeof(ErrorStream) * static_cast<size_t>(count)));
        if (!grown)
            return nullptr;
        for (int32_t i = cache->error_stream_count; i < count; ++i)
            grown[i] = ErrorStream{nullptr, nullptr};
        cache->error_streams = grown;
        cache->error_stream_count = count;
    }
    ErrorStream *kept = &cache->error_streams[slot->thread_id];
    *place = kept;
    return kept->stream ? kept : nullptr;
}

bool attribute_is(PyObject *object, RequestKey name, PyObject *expected)
{
    PyRef value = optional_attribute(object, request_key(name).get());
    return value && value.get() == expected;
}

bool attribute_is(PyObject *object, RequestKey name, const char *expected)
{
    PyRef value = optional_attribute(object, request_key(name).get());
    return value && PyUnicode_Check(value.get()) &&
           PyUnicode_CompareWithASCIIString(value.get(), expected) == 0;
}

// What the application did with a "wsgi.errors" stream: left it as it was
// made (its buffer, its settings, no attributes of its own), changed it, or
// detached the Log from it.
enum class StreamState { as_made, changed, detached };

StreamState stream_state(PyObject *stream, PyObject *log)
{
    if (!attribute_is(stream, key_buffer, log)) {
        PyErr_Clear();
        return StreamState::detached;
    }
    PyRef own = PyRef::steal(PyObject_GenericGetDict(stream, nullptr));
    bool as_made = own && PyDict_Check(own.get()) && PyDict_GET_SIZE(own.get()) == 0 &&
                   attribute_is(stream, key_line_buffering, Py_True) &&
                   attribute_is(stream, key_write_through, Py_True) &&
                   attribute_is(stream, key_encoding, "utf-8") &&
                   attribute_is(stream, key_encoding_errors, "replace");
    PyErr_Clear();
    return as_made ? StreamState::as_made : StreamState::changed;
}

// Gives the adapter its "wsgi.errors" Log and text stream, open against the
// request: the thread's own, unless the application changed it or a request
// that has not ended holds it.
void open_error_stream(RequestCache *cache, AdapterObject *adapter, request_rec *r)
{
    ErrorStream *place;
    ErrorStream *kept = kept_error_stream(cache, current_thread_slot(true, false), &place);
    if (kept && stream_state(kept->stream, kept->log) == StreamState::as_made &&
        reopen_log(kept->log, r)) {
        adapter->log = Py_NewRef(kept->log);
        adapter->errors = Py_NewRef(kept->stream);
        return;
    }
    adapter->log = make_log(r, "<wsgi.errors>", error_stream_level, 0);
    if (!cache->text_wrapper)
        cache->text_wrapper = PyRef::steal(text_stream_type());
    adapter->errors = adapter->log && cache->text_wrapper
                          ? wrap_text_stream_as(cache->text_wrapper.get(), adapter->log)
                          : nullptr;
    if (place && adapter->errors) {
        Py_XSETREF(place->log, Py_NewRef(adapter->log));
        Py_XSETREF(place->stream, Py_NewRef(adapter->errors));
    }
}

// Closes the request's stream and its Log. A stream as made holds no text
// of its own (it writes through), so closing the Log is all its close()
// would do; a changed one is closed through its close() and not kept for
// the thread, and a detached one is no longer the Log's to close.
void close_error_stream(RequestCache *cache, AdapterObject *adapter)
{
    StreamState state = stream_state(adapter->errors, adapter->log);
    if (state == StreamState::changed) {
        PyRef close = request_key(key_close);
        PyRef closed = PyRef::steal(
            close ? PyObject_CallMethodNoArgs(adapter->errors, close.get()) : nullptr);
    }
    // The Log ends with the request even when the application replaced
    // the stream's close().
    expire_log(adapter->log);
    ErrorStream *place;
    ErrorStream *kept = kept_error_stream(cache, current_thread_slot(false, false), &place);
    if (state != StreamState::as_made && kept && kept->stream == adapter->errors) {
        Py_CLEAR(kept->log);
        Py_CLEAR(kept->stream);
    }
}

double seconds(apr_time_t microseconds)
{
    return seconds_from_micros(microseconds);
}

void set_item(PyObject *dict, const char *key, PyRef value)
{
    if (!value || PyDict_SetItemString(dict, key, value.get()) < 0)
        PyErr_Clear();
}

void set_item(PyObject *dict, RequestKey key, PyRef value)
{
    PyRef name = request_key(key);
    if (!name || !value || PyDict_SetItem(dict, name.get(), value.get()) < 0)
        PyErr_Clear();
}

PyRef build_environ(AdapterObject *adapter, PyObject *constants)
{
    request_rec *r = adapter->request;
    RequestCache *cache = request_cache_of(constants);
    PyRef environ = PyRef::steal(PyDict_New());
    if (!environ)
        return PyRef();

    const apr_array_header_t *variables = apr_table_elts(r->subprocess_env);
    const auto *entries = reinterpret_cast<const apr_table_entry_t *>(variables->elts);
    for (int i = 0; i < variables->nelts; ++i) {
        const char *name = entries[i].key;
        const char *value = entries[i].val;
        if (!name)
            continue;
        NameTable::Slot *slot =
            i < RequestCache::ordered_places ? cache->key_order[i] : nullptr;
        PyRef key;
        if (slot && strcmp(slot->name, name) == 0) {
            key = PyRef::borrow(slot->object.get());
        } else {
            key = environ_key(cache, name, &slot);
            if (slot && i < RequestCache::ordered_places)
                cache->key_order[i] = slot;
        }
        if (slot ? slot->left_out : key && is_left_out_variable(name))
            continue;
        PyRef item = key ? variable_value(slot, name, value) : PyRef();
        if (!item || PyDict_SetItem(environ.get(), key.get(), item.get()) < 0)
            return PyRef();
    }

    if (PyDict_Update(environ.get(), PyTuple_GET_ITEM(constants, 0)) < 0)
        return PyRef();

    const char *https = apr_table_get(r->subprocess_env, "HTTPS");
    bool secure = https && (strcasecmp(https, "On") == 0 || strcmp(https, "1") == 0);
    set_item(environ.get(), key_url_scheme, decode_latin1(secure ? "https" : "http"));

    set_item(environ.get(), key_errors, PyRef::borrow(adapter->errors));
    set_item(environ.get(), key_input, PyRef::borrow(reinterpret_cast<PyObject *>(adapter->input)));
    if (PyDict_Update(environ.get(), PyTuple_GET_ITEM(constants, 1)) < 0)
        return PyRef();
    if (adapter->settings->pass_apache_request)
        set_item(environ.get(), key_request_rec, PyRef::steal(PyCapsule_New(r, nullptr, nullptr)));
    return environ;
}

// The application as the monitoring agent wraps it, when one is configured.
PyRef monitored(AdapterObject *adapter, PyObject *application)
{
    if (!main_server_settings->newrelic_config_file)
        return PyRef::borrow(application);
    PyRef agent = PyRef::steal(PyImport_ImportModule("newrelic.agent"));
    if (!agent) {
        PyErr_Clear();
        return PyRef::borrow(application);
    }
    PyRef wrapper = module_attribute(agent.get(), "WSGIApplicationWrapper");
    if (!wrapper)
        return PyRef::borrow(application);
    PyRef wrapped =
        PyRef::steal(PyObject_CallFunctionObjArgs(wrapper.get(), application, Py_None, nullptr));
    if (wrapped)
        return wrapped;
    report_exception(adapter->request, adapter->errors, adapter->request->filename, 0);
    return PyRef::borrow(application);
}

PyRef request_started_event(AdapterObject *adapter, ThreadSlot *slot, PyObject *application,
                            PyObject *environ)
{
    request_rec *r = adapter->request;
    const RequestSettings *s = adapter->settings;
    PyRef event = request_event(r);
    if (!event)
        return PyRef();
    set_item(event.get(), "thread_id", PyRef::steal(PyLong_FromLong(slot ? slot->thread_id : 0)));
    set_item(event.get(), "daemon_connects", PyRef::steal(PyLong_FromLong(s->daemon_connects)));
    set_item(event.get(), "daemon_restarts", PyRef::steal(PyLong_FromLong(s->daemon_restarts)));
    set_item(event.get(), "request_start",
             PyRef::steal(PyFloat_FromDouble(seconds(s->request_start))));
    set_item(event.get(), "queue_start", PyRef::steal(PyFloat_FromDouble(seconds(s->queue_start))));
    set_item(event.get(), "daemon_start",
             PyRef::steal(PyFloat_FromDouble(seconds(s->daemon_start))));
    set_item(event.get(), "application_object", PyRef::borrow(application));
    set_item(event.get(), "request_environ", PyRef::borrow(environ));
    set_item(event.get(), "application_start",
             PyRef::steal(PyFloat_FromDouble(seconds(adapter->start_time))));
    end_request_event(event.get());
    return event;
}

void publish_request_finished(AdapterObject *adapter, apr_time_t finish)
{
    request_rec *r = adapter->request;
    PyRef event = request_event(r);
    if (!event)
        return;
    const InputObject *input = adapter->input;
    set_item(event.get(), "input_reads", PyRef::steal(PyLong_FromLongLong(input->reads)));
    set_item(event.get(), "input_length", PyRef::steal(PyLong_FromLongLong(input->bytes_read)));
    set_item(event.get(), "input_time", PyRef::steal(PyFloat_FromDouble(seconds(input->read_time))));
    set_item(event.get(), "output_length",
             PyRef::steal(PyLong_FromLongLong(adapter->output_length)));
    set_item(event.get(), "output_writes",
             PyRef::steal(PyLong_FromLongLong(adapter->output_writes)));
    apr_time_t output_time = adapter->output_time > 0 ? adapter->output_time : 0;
    set_item(event.get(), "output_time", PyRef::steal(PyFloat_FromDouble(seconds(output_time))));
    set_item(event.get(), "application_finish", PyRef::steal(PyFloat_FromDouble(seconds(finish))));
    apr_time_t elapsed = finish > adapter->start_time ? finish - adapter->start_time : 0;
    set_item(event.get(), "application_time", PyRef::steal(PyFloat_FromDouble(seconds(elapsed))));
    publish_request_event("request_finished", event.get());
}

void report(AdapterObject *adapter, int publish)
{
    report_exception(adapter->request, adapter->errors, adapter->request->filename, publish);
}

// A failure once the head reached the server's filters leaves the response
// under way: the server must not produce an error page, and the client must
// see the body cut short. Before that, the server's error page answers.
void end_failed_response(AdapterObject *adapter)
{
    bool under_way = adapter->request->sent_bodyct != 0;
    if (under_way)
        adapter->result = OK;
    else if (request_timeout_pending())
        adapter->result = HTTP_GATEWAY_TIME_OUT;
    report(adapter, 1);
    if (under_way)
        cut_off_response(adapter);
}

// A body shorter than the Content-Length the application gave.
bool body_short(const AdapterObject *adapter)
{
    const request_rec *r = adapter->request;
    return adapter->content_length_set && adapter->output_length < adapter->content_length &&
           !r->header_only && r->status != HTTP_NO_CONTENT && r->status != HTTP_NOT_MODIFIED;
}

PyObject *not_bytes(PyObject *item)
{
    PyErr_Format(PyExc_TypeError,
                 "sequence of byte string values expected, value of type %.200s found",
                 Py_TYPE(item)->tp_name);
    return nullptr;
}

// A list or tuple is produced already: its blocks go out in one pass with
// the end of the response. A tuple of its own holds the blocks while the
// GIL is released, should another thread change the list meanwhile.
bool deliver_sequence(AdapterObject *adapter, bool *aborted)
{
    PyRef blocks = PyRef::borrow(adapter->sequence);
    if (PyList_CheckExact(blocks.get()))
        blocks = PyRef::steal(PyList_AsTuple(blocks.get()));
    if (!blocks)
        return false;
    Py_ssize_t count = PyTuple_GET_SIZE(blocks.get());
    PyObject *const *items = &PyTuple_GET_ITEM(blocks.get(), 0);
    Py_ssize_t valid = 0;
    while (valid < count && PyBytes_Check(items[valid]))
        ++valid;
    if (!write_result_blocks(adapter, items, valid, valid == count)) {
        if (!PyErr_Occurred())
            *aborted = true;
        return false;
    }
    if (valid < count) {
        not_bytes(items[valid]);
        return false;
    }
    return true;
}

// Writes every block of the result; false when the response was cut short
// by the client or the connection. A block the application yields reaches
// the client before the next one is asked for.
bool deliver_result(AdapterObject *adapter, bool *aborted)
{
    *aborted = false;
    if (PyList_CheckExact(adapter->sequence) || PyTuple_CheckExact(adapter->sequence))
        return deliver_sequence(adapter, aborted);
    WrappedFile file;
    if (find_wrapped_file(adapter->sequence, &file)) {
        if (!write_result_file(adapter, file)) {
            if (!PyErr_Occurred())
                *aborted = true;
            return false;
        }
        consume_wrapped_file(file);
        return true;
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(adapter->sequence));
    if (!iterator)
        return false;
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        if (!PyBytes_Check(item.get())) {
            not_bytes(item.get());
            return false;
        }
        if (PyBytes_GET_SIZE(item.get()) == 0)
            continue;
        PyObject *block = item.get();
        if (!write_result_blocks(adapter, &block, 1, false)) {
            if (!PyErr_Occurred())
                *aborted = true;
            return false;
        }
    }
    return !PyErr_Occurred();
}

void check_content_length(AdapterObject *adapter, bool complete)
{
    if (!adapter->content_length_set)
        return;
    bool mismatch = complete ? adapter->output_length != adapter->content_length
                             : adapter->output_length > adapter->content_length;
    if (mismatch)
        server_log(
            APLOG_DEBUG, 0, adapter->request,
            "Content length mismatch, expected %s, response generated %s: %s",
            apr_psprintf(adapter->request->pool, "%" APR_INT64_T_FMT, adapter->content_length),
            apr_psprintf(adapter->request->pool, "%" APR_INT64_T_FMT, adapter->output_length),
            adapter->request->filename);
}

}  // namespace

PyObject *make_environ_constants()
{
    PyRef first = PyRef::steal(Py_BuildValue("{s:(ii),s:O,s:O,s:O}", "wsgi.version", 1, 0,
                                             "wsgi.multithread",
                                             multithread_flag ? Py_True : Py_False,
                                             "wsgi.multiprocess",
                                             multiprocess_flag ? Py_True : Py_False,
                                             "wsgi.run_once", Py_False));
    PyRef second = PyRef::steal(Py_BuildValue(
        "{s:O,s:O,s:(iii),s:(iii)}", "wsgi.input_terminated", Py_True, "wsgi.file_wrapper",
        reinterpret_cast<PyObject *>(&FileWrapperType), "apache.version",
        AP_SERVER_PATCHLEVEL_CSV, "vornel.version", VORNEL_VERSION_CSV));
    auto *cache = new (std::nothrow) RequestCache();
    if (!cache)
        return PyErr_NoMemory();
    PyRef kept = PyRef::steal(PyCapsule_New(cache, nullptr, free_request_cache));
    if (!kept) {
        delete cache;
        return nullptr;
    }
    if (!first || !second)
        return nullptr;
    return PyTuple_Pack(3, first.get(), second.get(), kept.get());
}

int run_application(AdapterObject *adapter, PyObject *given_application, PyObject *constants)
{
    request_rec *r = adapter->request;
    PyRef application = monitored(adapter, given_application);

    adapter->start_time = apr_time_now();
    apr_table_set(r->subprocess_env, "vornel.script_start",
                  apr_psprintf(r->pool, "%" APR_TIME_T_FMT, adapter->start_time));

    PyRef environ = build_environ(adapter, constants);
    ThreadSlot *slot = current_thread_slot(true, true);
    if (environ) {
        set_item(environ.get(), key_total_requests,
                 PyRef::steal(PyLong_FromLongLong(total_requests)));
        set_item(environ.get(), key_thread_id,
                 PyRef::steal(PyLong_FromLong(slot ? slot->thread_id : 0)));
        set_item(environ.get(), key_thread_requests,
                 PyRef::steal(PyLong_FromLongLong(slot ? slot->request_count : 0)));
    }

    if (environ && count_event_subscribers() > 0) {
        PyRef event = request_started_event(adapter, slot, application.get(), environ.get());
        if (event) {
            publish_event("request_started", event.get());
            PyObject *replaced = PyDict_GetItemString(event.get(), "application_object");
            if (replaced && replaced != application.get())
                application = PyRef::borrow(replaced);
        }
        PyErr_Clear();
    }

    if (slot)
        ++slot->request_count;

    PyRef start_response = PyRef::steal(
        bind_adapter_method(reinterpret_cast<PyObject *>(adapter), "start_response"));
    open_watched_run(slot, r, adapter->settings->request_timeout, adapter->start_time);
    if (environ && start_response)
        adapter->sequence = PyObject_CallFunctionObjArgs(application.get(), environ.get(),
                                                         start_response.get(), nullptr);
    end_forked_copy(r);

    if (!adapter->sequence) {
        // Data written before the failure has gone out: finish the response
        // as broken rather than append an error page to it.
        end_failed_response(adapter);
    } else {
        bool aborted = false;
        bool delivered = deliver_result(adapter, &aborted);
        if (!PyErr_Occurred()) {
            if (aborted)
                adapter->result = OK;
            else if (delivered && write_response_data(adapter, "", 0, nullptr, 0))
                adapter->result = OK;
        }
        check_content_length(adapter, !PyErr_Occurred() && !aborted);

        if (PyErr_Occurred())
            end_failed_response(adapter);
        else if (!aborted && adapter->result == OK && body_short(adapter))
            cut_off_response(adapter);

        if (PyRef close = optional_attribute(adapter->sequence, request_key(key_close).get())) {
            PyRef closed = PyRef::steal(PyObject_CallNoArgs(close.get()));
            if (!closed)
                report(adapter, 1);
        } else if (PyErr_Occurred()) {
            report(adapter, 1);
        }
    }
    close_watched_run(slot);

    apr_time_t finish = apr_time_now();
    if (count_event_subscribers() > 0)
        publish_request_finished(adapter, finish);
    apr_int64_t body_sent = adapter->content_length_set
                                ? std::min(adapter->output_length, adapter->content_length)
                                : adapter->output_length;
    record_request_times(r->request_time, adapter->settings->queue_start,
                         adapter->settings->daemon_start, adapter->start_time, finish, body_sent);

    // A response the server has ended itself (an error page for a refused
    // request body) is complete: a second error page must not follow it.
    if (r->eos_sent)
        adapter->result = OK;
    if (adapter->result == HTTP_INTERNAL_SERVER_ERROR)
        r->status_line = "500 Internal Server Error";
    // The server skips an unread body once the handler returns, before a
    // buffered response has gone out: a body the client holds back is not
    // waited for.
    if (adapter->body_held_back)
        r->connection->keepalive = AP_CONN_CLOSE;

    Py_CLEAR(adapter->sequence);
    PyErr_Clear();
    return adapter->result;
}

namespace {

int run_in_interpreter(request_rec *r)
{
    RequestSettings *settings = request_settings_of(r);
    InterpreterEntry interp(settings->application_group, settings->application_group_origin);
    if (!interp) {
        // Refused by the interpreter limit, which the registry has logged: the
        // group cannot be served by this child, but nothing is broken.
        if (interpreter_limit_reached(settings->application_group,
                                      settings->application_group_origin))
            return HTTP_SERVICE_UNAVAILABLE;
        server_log(APLOG_CRIT, 0, r, "Cannot acquire interpreter '%s'.",
                   settings->application_group);
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    if (!interp->environ_constants) {
        interp->environ_constants = make_environ_constants();
        if (!interp->environ_constants) {
            server_log(APLOG_ERR, 0, r, "Cannot make the environ entries of interpreter '%s'.",
                       interp->name);
            report_exception(r, nullptr, r->filename, 0);
        }
    }

    const char *script = *settings->handler_script ? settings->handler_script : r->filename;
    RequestCache *cache =
        interp->environ_constants ? request_cache_of(interp->environ_constants) : nullptr;
    const char *module_name =
        cache ? cached_module_name(cache, r->pool, script) : script_module_name(r->pool, script);
    // Counted before the script loads, which can take long: the request is
    // active meanwhile.
    begin_request_accounting(r);
    ScriptLoadLock loading;
    PyRef module = PyRef::steal(
        find_script_module(r->pool, r, module_name, settings->script_reloading != 0, script,
                           r->filename, settings->process_group, settings->application_group));
    loading.unlock();

    int status = HTTP_INTERNAL_SERVER_ERROR;
    PyRef application = module_attribute(module.get(), settings->callable_object);
    if (module && !application) {
        server_log(APLOG_ERR, 0, r,
                   "Target WSGI script '%s' does not contain WSGI application '%s'.", script,
                   settings->callable_object);
        status = HTTP_NOT_FOUND;
    } else if (application && interp->environ_constants) {
        ObjectRef<AdapterObject> adapter =
            ObjectRef<AdapterObject>::steal(make_adapter(r, settings));
        if (adapter) {
            adapter->input = make_input(r);
            open_error_stream(cache, adapter.get(), r);
        }
        if (adapter && adapter->input && adapter->errors) {
            ThreadSlot *slot = current_thread_slot(true, true);
            if (slot)
                Py_XSETREF(slot->request_log, Py_NewRef(adapter->log));
            status = run_application(adapter.get(), application.get(), interp->environ_constants);
            application.reset();

            adapter->request = nullptr;
            // Freeing buckets waits for nothing: no hand-over of the GIL.
            if (adapter->input->brigade)
                apr_brigade_destroy(adapter->input->brigade);
            adapter->input->brigade = nullptr;
            adapter->input->request = nullptr;
            close_error_stream(cache, adapter.get());
            if (slot)
                Py_CLEAR(slot->request_log);
            adapter->output_brigade = nullptr;
        }
        adapter.reset();
    }
    if (PyErr_Occurred())
        report_exception(r, nullptr, r->filename, 0);

    module.reset();
    end_request_accounting();
    return status;
}

}  // namespace

int execute_wsgi_request(request_rec *r)
{
    int taken = gil_takings;
    int status = run_in_interpreter(r);
    if (main_server_settings && main_server_settings->verbose_debugging == 1)
        server_log(APLOG_DEBUG, 0, r, "The request took the GIL %d time(s).",
                   gil_takings - taken);
    return status;
}

}  // namespace vornel
