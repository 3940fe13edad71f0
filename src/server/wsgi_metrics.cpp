// Per-thread request accounting and the event feed.
#include "wsgi_metrics.h"

#include "dict_entries.h"

#include "platform.h"
#include "request_times.h"
#include "shared_totals.h"
#include "wsgi_interp.h"
#include "wsgi_interp_registry.h"
#include "wsgi_logger.h"

#include <ap_mpm.h>
#include <apr_strings.h>
#include <scoreboard.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vornel {

// Keeps the counts and times of WSGI requests in one child process, and gives them to Python as
// dicts, as Prometheus text and as events. A RequestAccounting object spans one request: its start
// fills the thread's slot, and its end adds to the totals and empties the slot again. Counters,
// busy time, the slot table and the sample change under metrics_lock, while server-wide figures
// are read from the scoreboard and the shared totals. start_request_accounting has to run first,
// as it makes the lock and the table.
apr_thread_mutex_t *metrics_lock = nullptr;
apr_threadkey_t *thread_slot_key = nullptr;
// Pointers to the slots that make_thread_slot made, helper slots included. Readers tell request
// threads by the slot's request_thread flag.
apr_array_header_t *thread_slots = nullptr;
// Raised when a request ends, so a request still in progress is not in it.
std::atomic<int64_t> total_requests{0};
int32_t requests_in_progress = 0;
// Seconds summed over the requests in progress: two requests running side by side for 3 seconds
// add 6.
double busy_time = 0.0;

namespace {

// All four under metrics_lock.
int32_t next_thread_id = 0;
int32_t next_helper_id = 0;
int32_t request_thread_count = 0;
apr_time_t busy_time_updated = 0;

// record_request_times uses the result of time_bucket_index as an index into arrays of this size
// without a further check, so the two have to agree.
constexpr int bucket_count = 16;

// The request-metrics sample; all of it under metrics_lock except
// sampling_on, which record_request_times may read without it (a request
// finishing while sampling is switched on may go either way).
struct RequestSample {
    std::atomic<int32_t> sampling_on{0};
    double start = 0;              // microseconds since the epoch; 0 before the first call
    // This and total_requests hold the process-wide values as they stood at the last change-over.
    // request_metrics subtracts them from the current ones to get the share of one sample.
    double busy_time = 0;
    int64_t total_requests = 0;
    // Requests that record_request_times put into this sample, and the divisor of its two
    // averages. The request_count given to Python is another number: the growth of the
    // process-wide total.
    int64_t requests = 0;
    double server_time_total = 0;
    double application_time_total = 0;
    int32_t server_time_buckets[bucket_count] = {};
    int32_t application_time_buckets[bucket_count] = {};
    int32_t max_request_threads = 0;
    int32_t *thread_request_counts = nullptr;   // max_request_threads entries
    // Without threads the one request thread is whichever the child runs
    // on (number 0 under prefork): its requests go to the one entry.
    bool unthreaded = false;
};
RequestSample sample;

// Body bytes of the calling thread's request, from its application run to
// the end of its RequestAccounting; 0 for a request whose application never ran.
thread_local uint64_t request_body_bytes_sent = 0;

// The interpreter's vornel module. It sits in sys.modules from set-up on, so
// the import machinery is only asked when it has gone.
PyRef find_vornel()
{
    PyRef name = PyRef::steal(PyUnicode_FromStringAndSize("vornel", 6));
    if (!name)
        return PyRef();
    PyRef module = PyRef::steal(PyImport_GetModule(name.get()));
    // PyImport_GetModule returns null without an error when the module is not in sys.modules. Only
    // that case goes on to the import.
    if (module || PyErr_Occurred())
        return module;
    return PyRef::steal(PyImport_ImportModule("vornel"));
}

// Looked up once per interpreter and kept on its record, as requests use it
// several times each.
PyRef import_vornel()
{
    Interpreter *interp = current_interpreter();
    // Without an interpreter record there is nowhere to keep the module, and the lookup is made
    // again at each call. Once it is kept, a module put in its place in sys.modules is not
    // noticed.
    if (interp && interp->cache.vornel_module)
        return PyRef::borrow(interp->cache.vornel_module.get());
    PyRef module = find_vornel();
    if (interp && module)
        interp->cache.vornel_module = PyRef::borrow(module.get());
    return module;
}

// Called with metrics_lock held.
void advance_busy_time(apr_time_t now)
{
    // Charges the time since the last call at the present requests_in_progress, so callers have to
    // run this before they change that number. With 2 requests in progress and 1.5 seconds gone
    // by, busy_time grows by 3.0. The first call and a clock that went back add nothing, but the
    // mark still moves to `now`.
    if (busy_time_updated != 0) {
        double elapsed = seconds_from_micros(now - busy_time_updated);
        if (elapsed > 0)
            busy_time += elapsed * requests_in_progress;
    }
    busy_time_updated = now;
}

void mark_request_thread(ThreadSlot *slot)
{
    // A thread counts once, at its first request. Later calls return here without taking the lock.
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
    // Python code can rebind the attribute, so a value that is not a dict is treated like a
    // missing one.
    return active && PyDict_Check(active.get()) ? std::move(active) : PyRef();
}

PyObject *request_data(PyObject *, PyObject *)
{
    // Neither makes a slot nor marks the thread, so a call from a thread that serves no request
    // raises the error below and leaves the thread count as it was.
    ThreadSlot *slot = current_thread_slot(false, false);
    if (!slot || !slot->request_data) {
        PyErr_SetString(PyExc_RuntimeError, "no active request for thread");
        return nullptr;
    }
    // The slot merely borrows the dict from the RequestAccounting object, so the caller needs a
    // reference of its own to keep it after the request.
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
    // Whether the callback can be called is not tested here. One that cannot fails when an event
    // is published, and call_subscribers logs that.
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
        // Held for the length of the call, as the callback may take itself out of the list and so
        // drop the list's reference.
        PyRef callback = PyRef::borrow(PyList_GET_ITEM(subscribers, i));
        // The name is the one positional argument and the payload supplies the keywords, so a
        // subscriber is called as callback(name, **payload).
        PyRef args = PyRef::steal(Py_BuildValue("(s)", name));
        PyRef result =
            PyRef::steal(args ? PyObject_Call(callback.get(), args.get(), payload) : nullptr);
        if (!result) {
            // A callback that raises is logged with its traceback, and the loop goes on with the
            // next one.
            server_log(APLOG_ERR, 0, nullptr, "Exception occurred within event callback.");
            print_pending_error();
            continue;
        }
        // A returned dict is merged into the payload, so later subscribers and the publisher see
        // its entries: after one returns {"a": 1}, the next is called with a=1 as well. Other
        // results are ignored.
        if (PyDict_Check(result.get()) && PyDict_Update(payload, result.get()) < 0)
            PyErr_Clear();
    }
}


// -- process, server and request metrics ----------------------------------------

double epoch_seconds(apr_time_t t)
{
    return seconds_from_micros(t);
}

uint32_t whole_seconds(apr_time_t from, apr_time_t to)
{
    // Rounds down, so 2,999,999 microseconds give 2. `to` must not lie before `from`, since a
    // negative difference would turn into a huge unsigned number.
    return static_cast<uint32_t>((to - from) / APR_USEC_PER_SEC);
}

// Numbers as new objects, for the dicts below.
PyRef int_object(long long value)
{
    return PyRef::steal(PyLong_FromLongLong(value));
}

PyRef unsigned_object(unsigned long long value)
{
    return PyRef::steal(PyLong_FromUnsignedLongLong(value));
}

PyRef float_object(double value)
{
    return PyRef::steal(PyFloat_FromDouble(value));
}

// Short text fields of the scoreboard, up to the first NUL.
PyRef field_text(const char *field, size_t size)
{
    // Latin-1 has a character for each byte value, so odd bytes in a request line cannot make the
    // decoding fail. strnlen stops at the field's size when there is no NUL.
    return PyRef::steal(
        PyUnicode_DecodeLatin1(field, static_cast<Py_ssize_t>(strnlen(field, size)), nullptr));
}

PyRef int_list(const int32_t *values, int count)
{
    PyRef list = PyRef::steal(PyList_New(count));
    if (!list)
        return {};
    for (int i = 0; i < count; ++i) {
        PyObject *item = PyLong_FromLong(values[i]);
        if (!item)
            return {};
        // The list takes over the reference. When a later item cannot be made, the list is
        // released with its remaining places still null, which list deallocation allows.
        PyList_SET_ITEM(list.get(), i, item);
    }
    return list;
}

PyObject *process_metrics(PyObject *, PyObject *)
{
    apr_time_t now = apr_time_now();
    double busy;
    int64_t count;
    int32_t threads_started;
    int32_t in_progress;
    apr_array_header_t slots;
    {
        MutexLock held(metrics_lock);
        advance_busy_time(now);
        busy = busy_time;
        count = total_requests.load(std::memory_order_relaxed);
        threads_started = request_thread_count;
        in_progress = requests_in_progress;
        // The copied header fixes the length and the element block. When a push outgrows that
        // block, APR copies it to a new one and leaves the old in its pool, so this copy can be
        // read after the lock is released.
        slots = *thread_slots;   // the slots never move once made; only the array grows
    }
    platform::ProcessMemory memory = platform::process_memory();
    platform::CpuTimes cpu = platform::process_cpu_times();

    PyRef result = PyRef::steal(PyDict_New());
    if (!result)
        return nullptr;
    PyObject *d = result.get();
    if (!put(d, "pid", int_object(getpid())) ||
        !put(d, "request_busy_time", float_object(busy)) ||
        !put(d, "request_count", int_object(count)) ||
        !put(d, "memory_max_rss", int_object(memory.max_rss)) ||
        !put(d, "memory_rss", int_object(memory.rss)) ||
        !put(d, "cpu_user_time", float_object(cpu.user)) ||
        !put(d, "cpu_system_time", float_object(cpu.system)) ||
        !put(d, "restart_time", float_object(epoch_seconds(process_start_time))) ||
        !put(d, "current_time", float_object(epoch_seconds(now))) ||
        !put(d, "running_time", unsigned_object(whole_seconds(process_start_time, now))) ||
        !put(d, "request_threads", int_object(threads_started)) ||
        !put(d, "active_requests", int_object(in_progress)))
        return nullptr;

    PyRef threads = PyRef::steal(PyList_New(0));
    if (!threads)
        return nullptr;
    for (int i = 0; i < slots.nelts; ++i) {
        ThreadSlot *slot = APR_ARRAY_IDX(&slots, i, ThreadSlot *);
        // The table also has slots of helper threads and of threads that were not marked for a
        // request; these are left out of the list.
        if (!slot->request_thread)
            continue;
        PyRef entry = PyRef::steal(Py_BuildValue("{s:i,s:L}", "thread_id", slot->thread_id,
                                                 "request_count",
                                                 static_cast<long long>(slot->request_count)));
        if (!entry || PyList_Append(threads.get(), entry.get()) < 0)
            return nullptr;
    }
    if (!put(d, "threads", threads))
        return nullptr;
    return result.release();
}

// Indexed by the status value, so the letters have to stay in the order of the server's SERVER_
// constants. state_names further down follows the same order.
const char status_letters[SERVER_NUM_STATUS + 1] = ".S_RWKLDCGI";  // SERVER_DEAD .. SERVER_IDLE_KILL

// What a worker's slot says about the request it serves, as the server wrote it.
struct WorkerRequest {
    char client[sizeof(worker_score::client64)];
    char request[sizeof(worker_score::request)];
    char vhost[sizeof(worker_score::vhost)];
};

// Whose request fields server_metrics() gives out.
struct RequestFieldView {
    bool every_worker;                       // WSGIServerMetricsScope Server
    bool own_host_known;                     // else no worker's fields at all
    char own_host[sizeof(worker_score::vhost)];
};

// The scoreboard keeps no server identity: it names a request's virtual host
// as the server's name and the connection's local port, cut to its field. The
// calling WSGI request's text counts only when no other server of the
// configuration would write the same one on that port (a shared name, or one
// that the field cuts short).
bool find_own_host(char (&text)[sizeof(worker_score::vhost)])
{
    ThreadSlot *slot = current_thread_slot(false, false);
    // A thread without a request, such as one the application started, has no host of its own.
    // Under the narrow scope it then sees empty request fields for the workers.
    request_rec *r = slot ? slot->request : nullptr;
    if (!r || !r->server || !r->server->server_hostname || !r->connection->local_addr)
        return false;
    int port = r->connection->local_addr->port;
    apr_snprintf(text, sizeof text, "%s:%d", r->server->server_hostname, port);
    for (server_rec *s = main_server; s; s = s->next) {
        if (s == r->server || !s->server_hostname)
            continue;
        char other[sizeof text];
        apr_snprintf(other, sizeof other, "%s:%d", s->server_hostname, port);
        // Two servers both named "a" would each write "a:80" for port 80, so a match could not say
        // whose request it is. The loop skips r->server itself, which would otherwise match its
        // own text.
        if (strcmp(other, text) == 0)
            return false;
    }
    return true;
}

RequestFieldView request_field_view()
{
    RequestFieldView view{};
    // For the wide scope the walk over the configured servers is skipped; own_host_known stays
    // false from the zeroed view and visible_request does not read it.
    view.every_worker = main_server_settings->server_metrics_scope == 1;
    if (!view.every_worker)
        view.own_host_known = find_own_host(view.own_host);
    return view;
}

void copy_request_fields(const worker_score *w, WorkerRequest *out)
{
    memcpy(out->client, w->client64, sizeof out->client);
    memcpy(out->request, w->request, sizeof out->request);
    memcpy(out->vhost, w->vhost, sizeof out->vhost);
}

// The server writes a slot's request fields one after the other without a
// lock, all of them before the request's start time and none before the
// previous request's stop time. A copy taken while the slot is inside a
// request (started after its last stop), between two equal readings of both
// times, is therefore of that one request.
bool copy_serving_request(const worker_score *w, WorkerRequest *out)
{
    // volatile forces each time to be read from the shared memory again, and the fences keep the
    // copy between the two pairs of readings. With a start of 100 and a stop of 90 the slot is
    // inside a request; if the stop has become 120 after the copy, the last comparison fails and
    // the caller drops the copy.
    const volatile worker_score *shared = w;
    apr_time_t started = shared->start_time;
    apr_time_t stopped = shared->stop_time;
    if (started <= stopped)
        return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    copy_request_fields(w, out);
    std::atomic_thread_fence(std::memory_order_acquire);
    return shared->start_time == started && shared->stop_time == stopped;
}

// The client, request line and virtual host the caller may see; all three
// empty for a worker it may not.
WorkerRequest visible_request(const worker_score *w, const RequestFieldView &view)
{
    WorkerRequest fields{};
    // The wide scope takes whatever the slot holds, which may be a request that has already
    // finished. The narrow scope below shows only a request that is being served.
    if (view.every_worker) {
        copy_request_fields(w, &fields);
        return fields;
    }
    // The order of the tests matters: fields.vhost is filled by the copy, so it can be compared
    // only after the copy has succeeded.
    if (view.own_host_known && copy_serving_request(w, &fields) &&
        strncmp(fields.vhost, view.own_host, sizeof fields.vhost) == 0)
        return fields;
    // A new empty object and not `fields`, which may by now hold another host's request.
    return WorkerRequest{};
}

PyRef worker_metrics(int process, int thread, const RequestFieldView &view)
{
    worker_score *w = ap_get_scoreboard_worker_from_indexes(process, thread);
    // None stands for a slot that the scoreboard does not give, while an empty holder means an
    // error. The caller appends the first to its list and stops at the second.
    if (!w)
        return PyRef::borrow(Py_None);
    // Copied to a local first: the worker may change the shared value between the range test and
    // its use as an index.
    int status = w->status;
    const char *letter = status >= 0 && status < SERVER_NUM_STATUS ? status_letters + status : ".";
    WorkerRequest fields = visible_request(w, view);
    PyRef d = PyRef::steal(PyDict_New());
    if (!d)
        return {};
    PyObject *o = d.get();
    if (!put(o, "thread_num", int_object(w->thread_num)) ||
        !put(o, "generation", int_object(w->generation)) ||
        !put(o, "status", PyRef::steal(PyUnicode_FromStringAndSize(letter, 1))) ||
        !put(o, "access_count", unsigned_object(w->access_count)) ||
        !put(o, "bytes_served", unsigned_object(w->bytes_served)) ||
        !put(o, "start_time", float_object(epoch_seconds(w->start_time))) ||
        !put(o, "stop_time", float_object(epoch_seconds(w->stop_time))) ||
        !put(o, "last_used", float_object(epoch_seconds(w->last_used))) ||
        !put(o, "client", field_text(fields.client, sizeof fields.client)) ||
        !put(o, "request", field_text(fields.request, sizeof fields.request)) ||
        !put(o, "vhost", field_text(fields.vhost, sizeof fields.vhost)))
        return {};
    return d;
}

PyObject *server_metrics(PyObject *, PyObject *)
{
    if (!ap_exists_scoreboard_image() || main_server_settings->server_metrics == 0)
        Py_RETURN_NONE;
    global_score *global = ap_get_scoreboard_global();
    if (!global)
        Py_RETURN_NONE;
    // Worked out once for the whole scan, since it depends on the calling request and not on the
    // worker looked at.
    RequestFieldView view = request_field_view();
    apr_time_t now = apr_time_now();
    PyRef result = PyRef::steal(PyDict_New());
    if (!result)
        return nullptr;
    PyObject *d = result.get();
    if (!put(d, "server_limit", int_object(global->server_limit)) ||
        !put(d, "thread_limit", int_object(global->thread_limit)) ||
        !put(d, "running_generation", int_object(global->running_generation)) ||
        !put(d, "restart_time", float_object(epoch_seconds(global->restart_time))) ||
        !put(d, "current_time", float_object(epoch_seconds(now))) ||
        !put(d, "running_time", unsigned_object(whole_seconds(global->restart_time, now))))
        return nullptr;

    PyRef processes = PyRef::steal(PyList_New(0));
    if (!processes)
        return nullptr;
    for (int i = 0; i < global->server_limit; ++i) {
        process_score *p = ap_get_scoreboard_process(i);
        PyRef process = PyRef::steal(PyDict_New());
        if (!p || !process)
            return nullptr;
        PyObject *o = process.get();
        if (!put(o, "process_num", int_object(i)) ||
            !put(o, "pid", int_object(p->pid)) ||
            !put(o, "generation", int_object(p->generation)) ||
            !put(o, "quiescing", PyRef::steal(PyBool_FromLong(p->quiescing))))
            return nullptr;
        PyRef workers = PyRef::steal(PyList_New(0));
        if (!workers)
            return nullptr;
        for (int j = 0; j < global->thread_limit; ++j) {
            PyRef worker = worker_metrics(i, j, view);
            if (!worker || PyList_Append(workers.get(), worker.get()) < 0)
                return nullptr;
        }
        if (!put(o, "workers", workers) ||
            PyList_Append(processes.get(), process.get()) < 0)
            return nullptr;
    }
    if (!put(d, "processes", processes))
        return nullptr;
    return result.release();
}

// Server-wide figures for a scrape, summarised here rather than copied out
// worker by worker: the request totals of every application group from the
// shared memory, the scoreboard's state counts, and each live child's
// memory and CPU. No worker's request line, client or virtual host.
struct LiveChild {
    int process_num;
    pid_t pid;
    int generation;
    bool quiescing;
    ChildFigures figures;
};

// Holds plain C++ data and no Python objects, because it is filled, and for the text form also
// read, while the GIL is released.
struct ServerSnapshot {
    int server_limit = 0;
    int thread_limit = 0;
    int running_generation = 0;
    apr_time_t restart_time = 0;
    apr_time_t now = 0;
    long state_counts[SERVER_NUM_STATUS] = {};
    unsigned long long access_count = 0;
    unsigned long long bytes_served = 0;
    std::vector<LiveChild> children;
    std::string states;                       // thread_limit letters per live child
    std::unique_ptr<GroupTotals[]> groups;
    int group_count = 0;
};

// False when there is nothing to give (server metrics off, no scoreboard or
// no shared totals); throws only std::bad_alloc, which callers catch.
bool take_server_snapshot(ServerSnapshot &snap)
{
    if (!ap_exists_scoreboard_image() || main_server_settings->server_metrics == 0 ||
        !shared_totals_attached())
        return false;
    global_score *global = ap_get_scoreboard_global();
    if (!global)
        return false;
    snap.server_limit = global->server_limit;
    snap.thread_limit = global->thread_limit;
    snap.running_generation = global->running_generation;
    snap.restart_time = global->restart_time;
    snap.now = apr_time_now();
    for (int i = 0; i < snap.server_limit; ++i) {
        process_score *p = ap_get_scoreboard_process(i);
        if (!p)
            continue;
        // Marks where the letters of this process begin, so that they can be taken back when it
        // turns out to have no pid.
        size_t first_letter = snap.states.size();
        // The row of the process's workers, read in place: a thousand of
        // them at the usual hard limits.
        const worker_score *row = ap_scoreboard_image->servers[i];
        for (int j = 0; j < snap.thread_limit; ++j) {
            const worker_score &w = row[j];
            int status = w.status;
            // A value out of range counts as 0, the dead state, which keeps the two indexings
            // below inside their arrays.
            if (status < 0 || status >= SERVER_NUM_STATUS)
                status = 0;
            // Counted before the pid is looked at, so the slots of processes that are not running
            // are in the state counts and sums too. `states` and `children` keep the live ones
            // alone.
            ++snap.state_counts[status];
            snap.states.push_back(status_letters[status]);
            snap.access_count += w.access_count;
            snap.bytes_served += w.bytes_served;
        }
        // Read once from the shared memory, so that the test, the entry in `children` and the
        // lookup of its figures go by the same value.
        pid_t pid = p->pid;
        if (!pid) {
            // Keeps the letters of child number c at c * thread_limit, which server_totals relies
            // on. With a thread_limit of 4 and the second of three processes absent, the third
            // becomes child 1 and its letters start at 4.
            snap.states.resize(first_letter);
            continue;
        }
        snap.children.push_back({i, pid, p->generation, p->quiescing != 0, child_figures(i, pid)});
    }
    snap.groups.reset(new GroupTotals[group_row_count]);
    snap.group_count = read_group_totals(snap.groups.get());
    // A negative result is taken as no groups, so the scoreboard's part of the snapshot is still
    // given out.
    if (snap.group_count < 0)
        snap.group_count = 0;
    return true;
}

PyRef group_totals_list(const ServerSnapshot &snap)
{
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list)
        return {};
    for (int i = 0; i < snap.group_count; ++i) {
        const GroupTotals &g = snap.groups[i];
        // The counts go out as they are stored, one bucket's own requests in each place.
        // exposition_of is where they are added up for the text format.
        PyRef buckets = PyRef::steal(PyList_New(total_bucket_count));
        if (!buckets)
            return {};
        for (int b = 0; b < total_bucket_count; ++b) {
            PyObject *n = PyLong_FromUnsignedLongLong(g.buckets[b]);
            if (!n)
                return {};
            PyList_SET_ITEM(buckets.get(), b, n);
        }
        PyRef row = PyRef::steal(PyDict_New());
        if (!row)
            return {};
        PyObject *o = row.get();
        if (!put(o, "application_group", field_text(g.name, sizeof g.name)) ||
            !put(o, "requests", unsigned_object(g.requests)) ||
            !put(o, "bytes_sent", unsigned_object(g.bytes_sent)) ||
            !put(o, "duration_sum", float_object(seconds_from_micros(g.duration_micros))) ||
            !put(o, "duration_buckets", buckets) ||
            !put(o, "timeouts", unsigned_object(g.timeouts)) ||
            !put(o, "timeouts_blocked", unsigned_object(g.timeouts_blocked)) ||
            PyList_Append(list.get(), o) < 0)
            return {};
    }
    return list;
}

// Takes the snapshot, then `format(snap)` where given, with the GIL released:
// the figures of idle children come from /proc. Returns null with the memory
// error set, or Py_None (a new reference) when there is nothing to take,
// else a borrowed Py_True.
template <typename Format>
PyObject *snapshot_without_gil(ServerSnapshot &snap, Format format)
{
    // The flags carry the outcome out of the block below, because Python's error state and objects
    // may be used only after `unlocked` has gone out of scope and the GIL is held again.
    bool taken = false;
    bool no_memory = false;
    {
        GilRelease unlocked;
        // Covers `format` as well, whose text can also run out of memory. An exception must not
        // travel up into the interpreter's C code.
        try {
            taken = take_server_snapshot(snap);
            if (taken)
                format(snap);
        } catch (const std::bad_alloc &) {
            no_memory = true;
        }
    }
    if (no_memory)
        return PyErr_NoMemory();
    if (!taken)
        Py_RETURN_NONE;
    // Just a mark that the snapshot was taken. Callers compare with it and do not hand it on, so
    // no reference is added.
    return Py_True;
}

PyObject *server_totals(PyObject *, PyObject *)
{
    ServerSnapshot snap;
    PyObject *outcome = snapshot_without_gil(snap, [](const ServerSnapshot &) {});
    // Anything else is already the method's answer: null with the memory error set, or a new
    // reference to None.
    if (outcome != Py_True)
        return outcome;
    PyRef processes = PyRef::steal(PyList_New(0));
    if (!processes)
        return nullptr;
    for (size_t c = 0; c < snap.children.size(); ++c) {
        const LiveChild &child = snap.children[c];
        PyRef process = PyRef::steal(PyDict_New());
        if (!process)
            return nullptr;
        PyObject *o = process.get();
        if (!put(o, "process_num", int_object(child.process_num)) ||
            !put(o, "pid", int_object(child.pid)) ||
            !put(o, "generation", int_object(child.generation)) ||
            !put(o, "quiescing", PyRef::steal(PyBool_FromLong(child.quiescing))) ||
            !put(o, "states",
                 PyRef::steal(PyUnicode_FromStringAndSize(
                     snap.states.data() + c * snap.thread_limit, snap.thread_limit))) ||
            !put(o, "memory_rss", int_object(child.figures.rss)) ||
            !put(o, "memory_max_rss", int_object(child.figures.max_rss)) ||
            !put(o, "cpu_user_time", float_object(child.figures.cpu_user)) ||
            !put(o, "cpu_system_time", float_object(child.figures.cpu_system)) ||
            PyList_Append(processes.get(), o) < 0)
            return nullptr;
    }
    PyRef workers = PyRef::steal(PyDict_New());
    if (!workers)
        return nullptr;
    for (int s = 0; s < SERVER_NUM_STATUS; ++s) {
        // Makes a one-letter key for the dict. The letters in status_letters have to differ from
        // one another, or one state's count would replace another's.
        const char letter[2] = {status_letters[s], '\0'};
        if (!put(workers.get(), letter, int_object(snap.state_counts[s])))
            return nullptr;
    }

    PyRef result = PyRef::steal(PyDict_New());
    if (!result)
        return nullptr;
    PyObject *d = result.get();
    if (!put(d, "server_limit", int_object(snap.server_limit)) ||
        !put(d, "thread_limit", int_object(snap.thread_limit)) ||
        !put(d, "running_generation", int_object(snap.running_generation)) ||
        !put(d, "restart_time", float_object(epoch_seconds(snap.restart_time))) ||
        !put(d, "current_time", float_object(epoch_seconds(snap.now))) ||
        !put(d, "running_time", unsigned_object(whole_seconds(snap.restart_time, snap.now))) ||
        !put(d, "access_count", unsigned_object(snap.access_count)) ||
        !put(d, "bytes_served", unsigned_object(snap.bytes_served)) ||
        !put(d, "workers", workers) ||
        !put(d, "processes", processes) ||
        !put(d, "application_groups", group_totals_list(snap)))
        return nullptr;
    return result.release();
}

// -- the Prometheus text of the snapshot ---------------------------------------

const char *const state_names[SERVER_NUM_STATUS] = {
    "dead",    "starting", "ready",   "reading",  "writing",  "keepalive",
    "logging", "dns",      "closing", "graceful", "idle_kill"};

// Appends without printf: a scrape writes a hundred lines or more, and
// formatting them is most of what the module does for it.
void append_number(std::string &out, unsigned long long value)
{
    // A 64-bit number has at most 20 digits, so to_chars cannot run out of room and its error code
    // is ignored.
    char text[24];
    auto [end, error] = std::to_chars(text, text + sizeof text, value);
    (void)error;
    out.append(text, end);
}

// Shortest text that reads back as the same double.
void append_number(std::string &out, double value)
{
    // The shortest form of a double takes at most 24 characters, sign and exponent included, so
    // the buffer suffices. 0.25 is written as "0.25" and 5.0 as "5".
    char text[32];
    auto [end, error] = std::to_chars(text, text + sizeof text, value);
    (void)error;
    out.append(text, end);
}

// The text format wants the lines of a family together under this header, so the samples of a
// family have to be appended before the next one is begun. The help text is written as it is and
// must not contain a newline or a backslash.
void append_family(std::string &out, const char *name, const char *kind, const char *help)
{
    out.append("# HELP ").append(name).append(" ").append(help);
    out.append("\n# TYPE ").append(name).append(" ").append(kind).append("\n");
}

// "name{labels} value\n"; labels may be empty.
template <typename Number>
void append_sample(std::string &out, const char *name, const std::string &labels, Number value)
{
    out.append(name);
    // With the labels a="1" and the value 3, a sample named x comes out as x{a="1"} 3; without
    // labels the braces are left out too.
    if (!labels.empty())
        out.append("{").append(labels).append("}");
    out.push_back(' ');
    append_number(out, value);
    out.push_back('\n');
}

// A label value as the text format wants it: backslash, quote and newline escaped.
void append_label_value(std::string &out, const char *value)
{
    for (const char *c = value; *c; ++c) {
        if (*c == '\\' || *c == '"')
            out.push_back('\\');
        // A newline is replaced by two characters, so the raw one has to be skipped. A quote or a
        // backslash is still written, after the backslash added above.
        if (*c == '\n') {
            out.append("\\n");
            continue;
        }
        out.push_back(*c);
    }
}

// The label of a group: the main interpreter's "" is "%{GLOBAL}".
std::string group_label_text(const char *name)
{
    std::string label("application_group=\"");
    // Prometheus treats a label with an empty value like a label that is not there, so the main
    // interpreter's group needs a visible name.
    append_label_value(label, *name ? name : "%{GLOBAL}");
    label.push_back('"');
    return label;
}

std::string pid_label_text(pid_t pid, const char *mode = nullptr)
{
    // Pid 12 with the mode "user" gives pid="12",mode="user"; without a mode only the first part
    // is written.
    std::string label("pid=\"");
    append_number(label, static_cast<unsigned long long>(pid));
    label.push_back('"');
    if (mode)
        label.append(",mode=\"").append(mode).append("\"");
    return label;
}

// The Python the module runs: the version up to its first space.
std::string python_version_text()
{
    const char *version = Py_GetVersion();
    // strcspn gives the full length when there is no space, and the whole text is kept then.
    return std::string(version, strcspn(version, " "));
}

void exposition_of(const ServerSnapshot &snap, const std::string &python_version,
                   std::string &out)
{
    // Upper limits in seconds, each twice the one before it, with +Inf last. They label the
    // buckets by position, so they have to match the limits by which the shared totals sort
    // durations.
    static const char *const bounds[total_bucket_count] = {
        "0.005", "0.01", "0.02", "0.04", "0.08", "0.16", "0.32", "0.64",
        "1.28",  "2.56", "5.12", "10.24", "20.48", "40.96", "+Inf"};
    const std::string none;
    // A rough guess that saves regrowing the text; a longer one still fits. With 2 groups and 10
    // children it is 4096 + 3072 + 3200 = 10368 bytes.
    out.reserve(4096 + snap.group_count * 1536 + snap.children.size() * 320);
    append_family(out, "vornel_build_info", "gauge",
                  "The module's version and the Python it runs, as labels.");
    out.append("vornel_build_info{version=\"").append(module_version);
    out.append("\",python=\"").append(python_version).append("\"} 1\n");

    // Built once per group, as each family of group figures repeats the same label, and escaping
    // it every time would be wasted work.
    std::vector<std::string> labels;
    labels.reserve(snap.group_count);
    for (int i = 0; i < snap.group_count; ++i)
        labels.push_back(group_label_text(snap.groups[i].name));
    append_family(out, "vornel_requests_total", "counter",
                  "WSGI requests finished, by application group, server-wide.");
    // The cast picks the integer overload of append_number. Another integer type would be
    // ambiguous between that one and the overload for double.
    for (int i = 0; i < snap.group_count; ++i)
        append_sample(out, "vornel_requests_total", labels[i],
                      static_cast<unsigned long long>(snap.groups[i].requests));
    append_family(out, "vornel_response_bytes_total", "counter",
                  "Response body bytes sent by WSGI applications, by application group.");
    for (int i = 0; i < snap.group_count; ++i)
        append_sample(out, "vornel_response_bytes_total", labels[i],
                      static_cast<unsigned long long>(snap.groups[i].bytes_sent));
    append_family(out, "vornel_request_timeouts_total", "counter",
                  "WSGI requests that ran past their WSGIRequestTimeout, by application group.");
    for (int i = 0; i < snap.group_count; ++i)
        append_sample(out, "vornel_request_timeouts_total", labels[i],
                      static_cast<unsigned long long>(snap.groups[i].timeouts));
    append_family(out, "vornel_request_timeouts_blocked_total", "counter",
                  "WSGI requests past their WSGIRequestTimeout that were found blocked outside "
                  "Python, by application group.");
    for (int i = 0; i < snap.group_count; ++i)
        append_sample(out, "vornel_request_timeouts_blocked_total", labels[i],
                      static_cast<unsigned long long>(snap.groups[i].timeouts_blocked));
    append_family(out, "vornel_request_duration_seconds", "histogram",
                  "Time from a WSGI request's arrival to its end, by application group.");
    for (int i = 0; i < snap.group_count; ++i) {
        const GroupTotals &g = snap.groups[i];
        unsigned long long running = 0;
        for (int b = 0; b < total_bucket_count; ++b) {
            // The format wants cumulative buckets, each holding everything up to its limit. Stored
            // counts of 3, 0 and 2 are written as 3, 3 and 5.
            running += g.buckets[b];
            out.append("vornel_request_duration_seconds_bucket{").append(labels[i]);
            out.append(",le=\"").append(bounds[b]).append("\"} ");
            append_number(out, running);
            out.push_back('\n');
        }
        append_sample(out, "vornel_request_duration_seconds_sum", labels[i],
                      seconds_from_micros(g.duration_micros));
        // Uses the final running sum and not g.requests, so that the count equals the +Inf bucket,
        // as a histogram has to.
        append_sample(out, "vornel_request_duration_seconds_count", labels[i], running);
    }

    append_family(out, "vornel_process_resident_memory_bytes", "gauge",
                  "Resident memory of each live child.");
    for (const LiveChild &c : snap.children)
        append_sample(out, "vornel_process_resident_memory_bytes", pid_label_text(c.pid),
                      static_cast<unsigned long long>(c.figures.rss));
    append_family(out, "vornel_process_max_resident_memory_bytes", "gauge",
                  "Peak resident memory of each live child.");
    for (const LiveChild &c : snap.children)
        append_sample(out, "vornel_process_max_resident_memory_bytes", pid_label_text(c.pid),
                      static_cast<unsigned long long>(c.figures.max_rss));
    append_family(out, "vornel_process_cpu_seconds_total", "counter",
                  "CPU time of each live child.");
    for (const LiveChild &c : snap.children) {
        append_sample(out, "vornel_process_cpu_seconds_total", pid_label_text(c.pid, "user"),
                      c.figures.cpu_user);
        append_sample(out, "vornel_process_cpu_seconds_total", pid_label_text(c.pid, "system"),
                      c.figures.cpu_system);
    }

    append_family(out, "vornel_server_processes", "gauge", "Live child processes.");
    append_sample(out, "vornel_server_processes", none,
                  static_cast<unsigned long long>(snap.children.size()));
    append_family(out, "vornel_server_requests_total", "counter",
                  "Requests served by all workers of the server (scoreboard; counted with "
                  "ExtendedStatus On).");
    append_sample(out, "vornel_server_requests_total", none, snap.access_count);
    append_family(out, "vornel_server_bytes_total", "counter",
                  "Bytes served by all workers of the server (scoreboard; counted with "
                  "ExtendedStatus On).");
    append_sample(out, "vornel_server_bytes_total", none, snap.bytes_served);
    append_family(out, "vornel_server_workers", "gauge", "Worker slots by state.");
    // States that no worker is in are written with 0, so a series does not vanish from one scrape
    // to the next.
    for (int s = 0; s < SERVER_NUM_STATUS; ++s)
        append_sample(out, "vornel_server_workers", std::string("state=\"") + state_names[s] + "\"",
                      static_cast<unsigned long long>(snap.state_counts[s]));
    append_family(out, "vornel_server_generation", "gauge",
                  "Generation of the server (graceful restarts).");
    append_sample(out, "vornel_server_generation", none,
                  static_cast<unsigned long long>(snap.running_generation));
    append_family(out, "vornel_server_uptime_seconds", "gauge",
                  "Seconds since the server was last (re)started.");
    append_sample(out, "vornel_server_uptime_seconds", none,
                  static_cast<unsigned long long>(whole_seconds(snap.restart_time, snap.now)));
}

PyObject *server_metrics_text(PyObject *, PyObject *)
{
    std::string text;
    ServerSnapshot snap;
    // Read while the GIL is still held, so the formatter below works on C++ data alone.
    std::string python_version = python_version_text();
    PyObject *outcome = snapshot_without_gil(
        snap, [&](const ServerSnapshot &taken) { exposition_of(taken, python_version, text); });
    if (outcome != Py_True)
        return outcome;
    // Decoded byte by byte, as field_text does for server_totals, so a group name with bytes
    // outside ASCII is read the same way in both.
    return PyUnicode_DecodeLatin1(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

// What one sample change-over copies out under metrics_lock.
struct SampleCopy {
    int64_t requests;
    double server_time_total;
    double application_time_total;
    int32_t server_time_buckets[bucket_count];
    int32_t application_time_buckets[bucket_count];
};

PyObject *request_metrics(PyObject *, PyObject *)
{
    int32_t max_threads;
    {
        MutexLock held(metrics_lock);
        max_threads = sample.max_request_threads;
    }
    // Sets up the per-thread counters on first use. The query and the allocation run without the
    // lock, so two first callers can both get here. The test is repeated under the lock: one
    // installs its array and the other frees its own.
    if (max_threads == 0) {
        int threaded = 0;
        int maximum = 0;
        if (ap_mpm_query(AP_MPMQ_IS_THREADED, &threaded) == APR_SUCCESS && threaded)
            ap_mpm_query(AP_MPMQ_MAX_THREADS, &maximum);
        // A server without threads, or one that gives no usable maximum, gets a single entry.
        max_threads = maximum < 1 ? 1 : maximum;
        // Lives as long as the process, like the thread slots.
        auto *counts = static_cast<int32_t *>(calloc(max_threads, sizeof(int32_t)));
        if (!counts)
            return PyErr_NoMemory();
        MutexLock held(metrics_lock);
        if (sample.max_request_threads == 0) {
            sample.max_request_threads = max_threads;
            sample.unthreaded = !threaded;
            sample.thread_request_counts = counts;
            // The sample owns the array from here on, and the free below is then given null.
            counts = nullptr;
        }
        // Read again, because the array that is installed may be the other caller's, and its size
        // is what the copies below have to go by.
        max_threads = sample.max_request_threads;
        held.unlock();
        free(counts);
    }

    apr_time_t end = apr_time_now();
    double busy;
    int64_t count;
    int32_t threads_started;
    SampleCopy copy{};
    // Allocated before the lock is taken, so running out of memory cannot leave the sample half
    // changed over. The nothrow form gives a null to test in place of an exception.
    std::unique_ptr<int32_t[]> per_thread(new (std::nothrow) int32_t[max_threads]());
    if (!per_thread)
        return PyErr_NoMemory();
    double start;
    double start_busy;
    int64_t start_count;
    // The whole change-over in one locked step, so two callers at once each
    // get a whole sample.
    {
        MutexLock held(metrics_lock);
        start = sample.start;
        start_busy = sample.busy_time;
        start_count = sample.total_requests;
        // Brings busy_time up to this moment. A request still running then has its time so far in
        // this sample and the rest in the next.
        advance_busy_time(apr_time_now());
        busy = busy_time;
        count = total_requests.load(std::memory_order_relaxed);
        threads_started = request_thread_count;
        copy.requests = sample.requests;
        copy.server_time_total = sample.server_time_total;
        copy.application_time_total = sample.application_time_total;
        memcpy(copy.server_time_buckets, sample.server_time_buckets, sizeof(copy.server_time_buckets));
        memcpy(copy.application_time_buckets, sample.application_time_buckets,
               sizeof(copy.application_time_buckets));
        memcpy(per_thread.get(), sample.thread_request_counts, max_threads * sizeof(int32_t));
        // The counters start again from zero in the same locked step that copied them, so a
        // request recorded by another thread falls into one sample or the other and not into both.
        sample.requests = 0;
        sample.server_time_total = 0;
        sample.application_time_total = 0;
        memset(sample.server_time_buckets, 0, sizeof(sample.server_time_buckets));
        memset(sample.application_time_buckets, 0, sizeof(sample.application_time_buckets));
        memset(sample.thread_request_counts, 0, max_threads * sizeof(int32_t));
        sample.start = static_cast<double>(end);
        sample.busy_time = busy;
        sample.total_requests = count;
        // Turned on at the first call. Until then record_request_times returns early and takes no
        // lock.
        sample.sampling_on.store(1, std::memory_order_relaxed);
    }
    // The first call has no earlier point to measure from. It gives an empty dict, and the
    // change-over just made begins the first sample.
    if (start == 0)
        return PyDict_New();

    // As stop_time - start_time reads, to the last bit.
    double period = epoch_seconds(end) - epoch_seconds(static_cast<apr_time_t>(start));
    // Requests that ended between the two calls, whenever they began.
    int64_t finished = count - start_count;
    // The share of the threads' time that was spent in requests: 20 seconds of busy time over 4
    // seconds with 10 threads give 20 / 4 / 10 = 0.5. A period that is not positive gives 0 and
    // avoids the division.
    double utilization = period > 0 ? (busy - start_busy) / period / max_threads : 0.0;
    double throughput = period > 0 ? static_cast<double>(finished) / period : 0.0;
    int active = 0;
    // Counts the threads that finished at least one request in the sample: entries of 3, 0 and 1
    // give 2.
    for (int i = 0; i < max_threads; ++i)
        active += per_thread[i] != 0;
    // There are no queue or daemon times in this process, so their buckets go out as zeros and
    // their averages as None, which keeps the keys present for callers.
    static const int32_t zeros[bucket_count] = {};
    platform::ProcessMemory memory = platform::process_memory();
    platform::CpuTimes cpu = platform::process_cpu_times();
    double requests = static_cast<double>(copy.requests);

    PyRef result = PyRef::steal(PyDict_New());
    if (!result)
        return nullptr;
    PyObject *d = result.get();
    if (!put(d, "pid", int_object(getpid())) ||
        !put(d, "start_time", float_object(epoch_seconds(static_cast<apr_time_t>(start)))) ||
        !put(d, "stop_time", float_object(epoch_seconds(end))) ||
        !put(d, "sample_period", float_object(period)) ||
        !put(d, "cpu_user_time", float_object(cpu.user)) ||
        !put(d, "cpu_system_time", float_object(cpu.system)) ||
        !put(d, "memory_max_rss", int_object(memory.max_rss)) ||
        !put(d, "memory_rss", int_object(memory.rss)) ||
        !put(d, "request_threads_maximum", int_object(max_threads)) ||
        !put(d, "request_threads_started", int_object(threads_started)) ||
        !put(d, "capacity_utilization", float_object(utilization)) ||
        !put(d, "request_count", int_object(finished)) ||
        !put(d, "request_throughput", float_object(throughput)) ||
        !put(d, "server_time_buckets", int_list(copy.server_time_buckets, bucket_count)) ||
        !put(d, "queue_time_buckets", int_list(zeros, bucket_count)) ||
        !put(d, "daemon_time_buckets", int_list(zeros, bucket_count)) ||
        !put(d, "application_time_buckets", int_list(copy.application_time_buckets, bucket_count)) ||
        !put(d, "request_threads_buckets", int_list(per_thread.get(), max_threads)) ||
        !put(d, "request_threads_active", int_object(active)) ||
        !put(d, "server_time",
             float_object(copy.requests ? copy.server_time_total / requests : 0.0)) ||
        !put(d, "queue_time", PyRef::steal(Py_NewRef(Py_None))) ||
        !put(d, "daemon_time", PyRef::steal(Py_NewRef(Py_None))) ||
        !put(d, "application_time",
             float_object(copy.requests ? copy.application_time_total / requests : 0.0)))
        return nullptr;
    return result.release();
}

}  // namespace

void record_request_times(apr_time_t request_start, apr_time_t queue_start,
                          apr_time_t daemon_start, apr_time_t application_start,
                          apr_time_t application_finish, apr_int64_t body_bytes_sent)
{
    // Stored before the sampling test, because the end of the request adds these bytes to the
    // shared totals whether or not a sample is running. A negative count is taken as 0.
    request_body_bytes_sent = body_bytes_sent > 0 ? static_cast<uint64_t>(body_bytes_sent) : 0;
    if (!sample.sampling_on.load(std::memory_order_relaxed))
        return;
    (void)daemon_start;
    // Queue and daemon phases exist only for daemon processes; here the
    // server time runs up to the application.
    apr_time_t server_end = queue_start ? queue_start : application_start;
    // Without a queue start, a request that begins at 1,000,000 microseconds, with its application
    // running from 1,250,000 to 2,250,000, gives 0.25 seconds of server time and 1.0 of
    // application time.
    double server_time = seconds_from_micros(server_end - request_start);
    double application_time = seconds_from_micros(application_finish - application_start);
    // The buckets are worked out before the lock is taken, so that it is held for the additions
    // alone.
    int server_bucket = time_bucket_index(server_time);
    int application_bucket = time_bucket_index(application_time);
    MutexLock held(metrics_lock);
    ++sample.requests;
    sample.server_time_total += server_time;
    sample.application_time_total += application_time;
    ++sample.server_time_buckets[server_bucket];
    ++sample.application_time_buckets[application_bucket];
}

// A Python function object keeps a pointer to its PyMethodDef and makes no copy, so this and the
// definitions below have static storage.
PyMethodDef process_metrics_function = {"process_metrics", process_metrics, METH_NOARGS,
                                        nullptr};
PyMethodDef server_metrics_function = {"server_metrics", server_metrics, METH_NOARGS, nullptr};
PyMethodDef request_metrics_function = {"request_metrics", request_metrics, METH_NOARGS,
                                        nullptr};
PyMethodDef server_totals_function = {"server_totals", server_totals, METH_NOARGS, nullptr};
PyMethodDef server_metrics_text_function = {"server_metrics_text", server_metrics_text,
                                            METH_NOARGS, nullptr};
PyMethodDef request_data_function = {"request_data", request_data, METH_NOARGS, nullptr};
PyMethodDef subscribe_events_function = {"subscribe_events", subscribe_events, METH_VARARGS,
                                         nullptr};
PyMethodDef subscribe_shutdown_function = {"subscribe_shutdown", subscribe_shutdown,
                                           METH_VARARGS, nullptr};

bool start_request_accounting(apr_pool_t *pool)
{
    // Unnested: a thread that already holds the lock must not take it again. Code that runs under
    // it may therefore call advance_busy_time, but not mark_request_thread, which locks for
    // itself.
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
    // Room for three pointers to begin with; the pushes in make_thread_slot enlarge it when
    // needed.
    thread_slots = apr_array_make(table_pool, 3, sizeof(ThreadSlot *));
    return true;
}

namespace {

// Slots live as long as the process. They come from the C heap, not a pool:
// server threads make them concurrently and pools are not safe for that.
// The one helper thread's slot (the request watchdog's) is in storage of
// the module's own: that thread ends before the process, and a block of the
// heap known only to an ended thread's key would count as lost at exit.
alignas(ThreadSlot) unsigned char helper_slot_storage[sizeof(ThreadSlot)];
std::atomic<bool> helper_slot_taken{false};

ThreadSlot *make_thread_slot(bool helper)
{
    // Ordinary threads do not touch the flag, since the first test already fails for them. The
    // exchange gives the static storage to one helper, and a further one would get heap memory.
    void *memory = helper && !helper_slot_taken.exchange(true) ? helper_slot_storage
                                                                : calloc(1, sizeof(ThreadSlot));
    if (!memory)
        return nullptr;
    auto *slot = new (memory) ThreadSlot();
    {
        MutexLock held(metrics_lock);
        // Ordinary threads get 0, 1, 2 and so on, helpers -1, -2 and further down, so the two
        // series do not meet. Taking the number and entering the slot in the table is one locked
        // step.
        slot->thread_id = helper ? -1 - next_helper_id++ : next_thread_id++;
        APR_ARRAY_PUSH(thread_slots, ThreadSlot *) = slot;
    }
    apr_threadkey_private_set(slot, thread_slot_key);
    return slot;
}

}  // namespace

// The two flags ask for different things. Readers pass false for both and get null on a thread
// that has no slot, while RequestAccounting passes true for both, which makes the slot and counts
// the thread as a request thread.
ThreadSlot *current_thread_slot(bool create, bool mark_request)
{
    if (!thread_slot_key)
        return nullptr;
    void *found = nullptr;
    apr_threadkey_private_get(&found, thread_slot_key);
    auto *slot = static_cast<ThreadSlot *>(found);
    if (!slot && !create)
        return nullptr;
    if (!slot && !(slot = make_thread_slot(false)))
        return nullptr;
    if (mark_request)
        mark_request_thread(slot);
    return slot;
}

ThreadSlot *make_helper_thread_slot()
{
    // Makes a new slot without looking for one the thread already has, so a helper thread should
    // call it once. It does not count as a request thread.
    return thread_slot_key ? make_thread_slot(true) : nullptr;
}

RequestAccounting::RequestAccounting(request_rec *request)
    : slot_(current_thread_slot(true, true))
{
    ThreadSlot *slot = slot_;
    if (slot) {
        // data_ and id_ own the objects and the slot borrows them, so the slot's pointers are
        // valid only as long as this RequestAccounting lives.
        data_ = PyRef::steal(PyDict_New());
        slot->request_data = data_.get();
        id_ = decode_latin1(request->log_id ? request->log_id : "");
        slot->request_id = id_.get();
        slot->request = request;
        PyRef active = active_requests();
        if (active && slot->request_id && slot->request_data &&
            PyDict_SetItem(active.get(), slot->request_id, slot->request_data) < 0)
            PyErr_Clear();
        // Also clears what a failed dict or id left behind: the request goes on without its entry,
        // and the application does not start with an error pending.
        PyErr_Clear();
    }

    MutexLock held(metrics_lock);
    // The time up to now is charged at the old count before this request is added. The other way
    // round, the request would be charged for time before it arrived.
    advance_busy_time(apr_time_now());
    ++requests_in_progress;
}

void RequestAccounting::route_log(PyObject *log)
{
    // From here until release_log, proxy Logs used on this thread send their text to this Log, as
    // target_of looks it up in the slot.
    log_ = PyRef::borrow(log);
    if (slot_)
        slot_->request_log = log_.get();
}

// The slot lets go of the Log before it is released, whose end may log.
void RequestAccounting::release_log()
{
    if (slot_)
        slot_->request_log = nullptr;
    log_.reset();
}

RequestAccounting::~RequestAccounting()
{
    ThreadSlot *slot = slot_;
    if (slot && slot->request) {
        // The shared totals come first, while the slot still has the request and its timeout
        // marks, and the thread still has its body byte count. A request without settings is
        // counted under the empty group name.
        request_rec *r = slot->request;
        RequestSettings *settings = request_settings_of(r);
        int publishing = record_request_totals(r, settings ? settings->application_group : "",
                                               apr_time_now() - r->request_time,
                                               request_body_bytes_sent,
                                               {slot->watch.timed_out, slot->watch.found_blocked});
        // A result of zero or more says that this process's figures are to be published now, and
        // is passed on for that. The GIL is released meanwhile.
        if (publishing >= 0) {
            GilRelease unlocked;
            publish_process_figures(publishing);
        }
    }
    // The next request on this thread may end without its application having run, and would
    // otherwise be counted with these bytes.
    request_body_bytes_sent = 0;
    if (slot) {
        // The slot outlives the request, so its timeout marks are cleared here, or the next
        // request on the thread would be counted as timed out.
        slot->watch.timed_out = false;
        slot->watch.found_blocked = false;
        mark_request_thread(slot);
        PyRef active = active_requests();
        // The application may have taken the entry out itself.
        if (active && slot->request_id && PyDict_DelItem(active.get(), slot->request_id) < 0)
            PyErr_Clear();
        release_log();
        // The borrowed pointers go before their owners are reset. Releasing the dict can run
        // Python code that asks for request_data(), and it then finds no request instead of an
        // object being destroyed.
        slot->request_id = nullptr;
        slot->request_data = nullptr;
        id_.reset();
        data_.reset();
        slot->request = nullptr;
    }

    MutexLock held(metrics_lock);
    // The array is null until the first call of request_metrics, and nothing is counted per thread
    // before that.
    if (slot && sample.thread_request_counts) {
        // With threads, thread 1 has entry 0 and thread 5 entry 4. The range test below leaves out
        // numbers that fall outside the array.
        int entry = sample.unthreaded ? 0 : slot->thread_id - 1;
        if (entry >= 0 && entry < sample.max_request_threads)
            ++sample.thread_request_counts[entry];
    }
    // Runs while this request is still in the count, so that its last stretch of time is charged;
    // only then does the number go down.
    advance_busy_time(apr_time_now());
    total_requests.fetch_add(1, std::memory_order_relaxed);
    --requests_in_progress;
}

// Lets a caller skip building an event that nobody would receive. A missing module and an
// attribute that is not a list count as no subscribers.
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
    // Both lists have to be found whatever the event is, although the shutdown list is called for
    // process_stopping alone.
    if (!events || !shutdown) {
        server_log(APLOG_ERR, 0, nullptr, "Unable to find event subscribers.");
        PyErr_Clear();
        return;
    }
    call_subscribers(events.get(), name, payload);
    // Shutdown subscribers run after the event subscribers and get the same payload, with whatever
    // entries those returned.
    if (strcmp(name, "process_stopping") == 0)
        call_subscribers(shutdown.get(), name, payload);
}

PyRef request_event(const request_rec *request)
{
    PyRef event = PyRef::steal(PyDict_New());
    // Without a request or a log_id the event is an empty dict. A failure to add the id gives an
    // empty holder instead, which callers have to test for.
    if (event && request && request->log_id) {
        PyRef id = decode_latin1(request->log_id);
        if (!id || PyDict_SetItemString(event.get(), "request_id", id.get()) < 0)
            event.reset();
    }
    PyErr_Clear();
    return event;
}

void end_request_event(PyObject *event)
{
    ThreadSlot *slot = current_thread_slot(false, false);
    // The live dict goes into the event and not a copy, so subscribers see what the application
    // stored there and can change it. On a thread without a request the key is left out.
    if (slot && slot->request_data)
        PyDict_SetItemString(event, "request_data", slot->request_data);
    PyErr_Clear();
}

void publish_request_event(const char *name, PyObject *event)
{
    // Done just before publishing, so the event gets the request data of the thread that publishes
    // it.
    end_request_event(event);
    publish_event(name, event);
}

}  // namespace vornel
