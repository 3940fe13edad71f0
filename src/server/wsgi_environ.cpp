// The environ of a WSGI request: the server's variables as str under keys
// made once per interpreter, the WSGI entries, "wsgi.errors" and
// "wsgi.input"; and what each interpreter keeps to make it cheaply.
#include "wsgi_environ.h"

#include "dict_entries.h"
#include "file_wrapper.h"
#include "script_loader.h"
#include "wsgi_interp.h"
#include "wsgi_interp_registry.h"
#include "wsgi_logger.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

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
    PyRef log;
    PyRef stream;
};

}  // namespace

struct RequestCache {
    // Entries every environ here shares, each dict merged in its place:
    // the WSGI entries before the streams, and the server's after them.
    PyRef wsgi_entries;
    PyRef server_entries;

    // The server makes its variables in the same order on most requests:
    // the slot of the variable at each place of the last request's table
    // is tried first, which saves hashing and probing for its name.
    static constexpr int ordered_places = 96;

    NameTable keys;           // variable name -> interned str
    NameTable::Slot *key_order[ordered_places] = {};
    NameTable modules;        // script path -> str of its module name
    PyRef text_wrapper;       // io.TextIOWrapper, for "wsgi.errors"
    std::unique_ptr<ErrorStream[]> error_streams;  // by the ThreadSlot's thread_id
    int32_t error_stream_count = 0;

    RequestCache() = default;
    RequestCache(const RequestCache &) = delete;
    RequestCache &operator=(const RequestCache &) = delete;
};

namespace {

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

// Runs with the GIL of the cache's interpreter, when the interpreter's
// record lets the cache go.
void free_request_cache(PyObject *capsule)
{
    delete static_cast<RequestCache *>(PyCapsule_GetPointer(capsule, nullptr));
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

}  // namespace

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

namespace {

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
        std::unique_ptr<ErrorStream[]> grown(new (std::nothrow) ErrorStream[count]);
        if (!grown)
            return nullptr;
        for (int32_t i = 0; i < cache->error_stream_count; ++i)
            grown[i] = std::move(cache->error_streams[i]);
        cache->error_streams = std::move(grown);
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

}  // namespace

// Gives the adapter its "wsgi.errors" Log and text stream, open against the
// request: the thread's own, unless the application changed it or a request
// that has not ended holds it.
void open_error_stream(RequestCache *cache, AdapterObject *adapter, request_rec *r)
{
    ErrorStream *place;
    ErrorStream *kept = kept_error_stream(cache, current_thread_slot(true, false), &place);
    if (kept && stream_state(kept->stream.get(), kept->log.get()) == StreamState::as_made &&
        reopen_log(kept->log.get(), r)) {
        adapter->log = PyRef::borrow(kept->log.get());
        adapter->errors = PyRef::borrow(kept->stream.get());
        return;
    }
    adapter->log = make_log(r, "<wsgi.errors>", error_stream_level, 0);
    if (!cache->text_wrapper)
        cache->text_wrapper = text_stream_type();
    if (adapter->log && cache->text_wrapper)
        adapter->errors = wrap_text_stream_as(cache->text_wrapper.get(), adapter->log.get());
    if (place && adapter->errors) {
        place->log = PyRef::borrow(adapter->log.get());
        place->stream = PyRef::borrow(adapter->errors.get());
    }
}

// Closes the request's stream and its Log. A stream as made holds no text
// of its own (it writes through), so closing the Log is all its close()
// would do; a changed one is closed through its close() and not kept for
// the thread, and a detached one is no longer the Log's to close.
void close_error_stream(RequestCache *cache, AdapterObject *adapter)
{
    PyObject *errors = adapter->errors.get();
    StreamState state = stream_state(errors, adapter->log.get());
    if (state == StreamState::changed) {
        PyRef close = request_key(key_close);
        PyRef closed = PyRef::steal(
            close ? PyObject_CallMethodNoArgs(errors, close.get()) : nullptr);
    }
    // The Log ends with the request even when the application replaced
    // the stream's close().
    expire_log(adapter->log.get());
    ErrorStream *place;
    ErrorStream *kept = kept_error_stream(cache, current_thread_slot(false, false), &place);
    if (state != StreamState::as_made && kept && kept->stream.get() == errors) {
        kept->log.reset();
        kept->stream.reset();
    }
}


PyRef build_environ(AdapterObject *adapter, RequestCache *cache)
{
    request_rec *r = adapter->request;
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

    if (PyDict_Update(environ.get(), cache->wsgi_entries.get()) < 0)
        return PyRef();

    const char *https = apr_table_get(r->subprocess_env, "HTTPS");
    bool secure = https && (strcasecmp(https, "On") == 0 || strcmp(https, "1") == 0);
    put(environ.get(), request_key(key_url_scheme), decode_latin1(secure ? "https" : "http"));

    put(environ.get(), request_key(key_errors), PyRef::borrow(adapter->errors.get()));
    put(environ.get(), request_key(key_input), PyRef::borrow(adapter->input.object()));
    // These entries are left out when they cannot be made.
    PyErr_Clear();
    if (PyDict_Update(environ.get(), cache->server_entries.get()) < 0)
        return PyRef();
    if (adapter->settings->pass_apache_request)
        put(environ.get(), request_key(key_request_rec),
            PyRef::steal(PyCapsule_New(r, nullptr, nullptr)));
    PyErr_Clear();
    return environ;
}

PyRef make_request_cache()
{
    std::unique_ptr<RequestCache> cache(new (std::nothrow) RequestCache());
    if (!cache) {
        PyErr_NoMemory();
        return PyRef();
    }
    cache->wsgi_entries = PyRef::steal(
        Py_BuildValue("{s:(ii),s:O,s:O,s:O}", "wsgi.version", 1, 0, "wsgi.multithread",
                      multithread_flag ? Py_True : Py_False, "wsgi.multiprocess",
                      multiprocess_flag ? Py_True : Py_False, "wsgi.run_once", Py_False));
    cache->server_entries = PyRef::steal(Py_BuildValue(
        "{s:O,s:O,s:(iii),s:(iii)}", "wsgi.input_terminated", Py_True, "wsgi.file_wrapper",
        reinterpret_cast<PyObject *>(&FileWrapperType), "apache.version",
        AP_SERVER_PATCHLEVEL_CSV, "vornel.version", VORNEL_VERSION_CSV));
    if (!cache->wsgi_entries || !cache->server_entries)
        return PyRef();
    PyRef capsule = PyRef::steal(PyCapsule_New(cache.get(), nullptr, free_request_cache));
    if (capsule)
        cache.release();
    return capsule;
}

RequestCache *request_cache_of(PyObject *capsule)
{
    return static_cast<RequestCache *>(PyCapsule_GetPointer(capsule, nullptr));
}

}  // namespace vornel
