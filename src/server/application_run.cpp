// Running one request through its WSGI application: finding the script's
// application, the call, the result's delivery and close, and the request
// events.
#include "application_run.h"

#include "adapter.h"
#include "dict_entries.h"
#include "request_times.h"
#include "request_timeout.h"
#include "response_output.h"
#include "wsgi_environ.h"
#include "script_loader.h"
#include "wsgi_interp.h"
#include "wsgi_interp_registry.h"
#include "wsgi_logger.h"
#include "wsgi_metrics.h"

#include <apr_strings.h>

#include <algorithm>
#include <cstring>

namespace vornel {

namespace {

// A time in microseconds as a float of seconds, for the request events.
PyRef seconds_object(apr_time_t microseconds)
{
    return PyRef::steal(PyFloat_FromDouble(seconds_from_micros(microseconds)));
}

// The application as the monitoring agent wraps it, when one is configured.
PyRef monitored(AdapterObject *adapter, PyObject *application)
{
    if (!main_server_settings->newrelic_config_file)
        return PyRef::borrow(application);
    PyRef agent = PyRef::steal(PyImport_ImportModule("newrelic.agent"));
    // An agent that cannot be imported does not stop the request: the error is dropped and the
    // application runs unwrapped.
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
    // A wrapper that fails is reported with the script's path, and the request still goes on with
    // the bare application.
    report_exception(adapter->request, adapter->errors.get(), adapter->request->filename, 0);
    return PyRef::borrow(application);
}

// Builds the event but leaves publishing to run_application, which reads "application_object" back
// from it afterwards. Null when the event itself cannot be made; a thread without a slot is given
// as id 0.
PyRef request_started_event(AdapterObject *adapter, ThreadSlot *slot, PyObject *application,
                            PyObject *environ)
{
    request_rec *r = adapter->request;
    const RequestSettings *s = adapter->settings;
    PyRef event = request_event(r);
    if (!event)
        return PyRef();
    put(event.get(), "thread_id", PyRef::steal(PyLong_FromLong(slot ? slot->thread_id : 0)));
    put(event.get(), "daemon_connects", PyRef::steal(PyLong_FromLong(s->daemon_connects)));
    put(event.get(), "daemon_restarts", PyRef::steal(PyLong_FromLong(s->daemon_restarts)));
    put(event.get(), "request_start", seconds_object(s->request_start));
    put(event.get(), "queue_start", seconds_object(s->queue_start));
    put(event.get(), "daemon_start", seconds_object(s->daemon_start));
    put(event.get(), "application_object", PyRef::borrow(application));
    put(event.get(), "request_environ", PyRef::borrow(environ));
    put(event.get(), "application_start", seconds_object(adapter->start_time));
    // An entry that cannot be made is left out.
    PyErr_Clear();
    end_request_event(event.get());
    return event;
}

// Reads adapter->input without a check: run_in_interpreter starts a run only once the input
// exists.
void publish_request_finished(AdapterObject *adapter, apr_time_t finish)
{
    request_rec *r = adapter->request;
    PyRef event = request_event(r);
    if (!event)
        return;
    const InputObject *input = adapter->input.get();
    put(event.get(), "input_reads", PyRef::steal(PyLong_FromLongLong(input->reads)));
    put(event.get(), "input_length", PyRef::steal(PyLong_FromLongLong(input->bytes_read)));
    put(event.get(), "input_time", seconds_object(input->read_time));
    put(event.get(), "output_length", PyRef::steal(PyLong_FromLongLong(adapter->output_length)));
    put(event.get(), "output_writes", PyRef::steal(PyLong_FromLongLong(adapter->output_writes)));
    apr_time_t output_time = adapter->output_time > 0 ? adapter->output_time : 0;
    put(event.get(), "output_time", seconds_object(output_time));
    put(event.get(), "application_finish", seconds_object(finish));
    // The wall clock can be set back during a run: a start of 1000 and a finish of 900 give 0, not
    // -100.
    apr_time_t elapsed = finish > adapter->start_time ? finish - adapter->start_time : 0;
    put(event.get(), "application_time", seconds_object(elapsed));
    // An entry that could not be made is left out, and its error must not be pending while
    // subscribers run.
    PyErr_Clear();
    publish_request_event("request_finished", event.get());
}

// Runs the application from environ to close() and returns the handler's status. The steps share
// the adapter: start_time feeds the events, the watch and the time records, and result starts as
// 500, so a run that never changes it ends as a server error. The caller must have set the
// adapter's request, input and error stream.
int run_application(AdapterObject *adapter, PyObject *given_application, RequestCache *cache)
{
    request_rec *r = adapter->request;
    PyRef application = monitored(adapter, given_application);

    // Taken before the environ is built and the subscribers are called, so the application time
    // includes both.
    adapter->start_time = apr_time_now();
    apr_table_set(r->subprocess_env, "vornel.script_start",
                  apr_psprintf(r->pool, "%" APR_TIME_T_FMT, adapter->start_time));

    PyRef environ = build_environ(adapter, cache);
    ThreadSlot *slot = current_thread_slot(true, true);
    if (environ) {
        put(environ.get(), request_key(key_total_requests),
            PyRef::steal(PyLong_FromLongLong(total_requests)));
        put(environ.get(), request_key(key_thread_id),
            PyRef::steal(PyLong_FromLong(slot ? slot->thread_id : 0)));
        // The count is raised further down, after the environ and the event are made: a thread
        // whose count is 0 passes 0 for this request and 1 for the next.
        put(environ.get(), request_key(key_thread_requests),
            PyRef::steal(PyLong_FromLongLong(slot ? slot->request_count : 0)));
        PyErr_Clear();
    }

    // Without subscribers no event is built, which spares the request the cost of its entries.
    if (environ && count_event_subscribers() > 0) {
        PyRef event = request_started_event(adapter, slot, application.get(), environ.get());
        if (event) {
            publish_event("request_started", event.get());
            // A subscriber may put another application into the event. What it leaves there is
            // called as it is, without going through monitored again.
            PyObject *replaced = PyDict_GetItemString(event.get(), "application_object");
            if (replaced && replaced != application.get())
                application = PyRef::borrow(replaced);
        }
        // Whatever making or publishing the event left pending is dropped, since the application
        // must not be called with an exception already set.
        PyErr_Clear();
    }

    if (slot)
        ++slot->request_count;

    PyRef start_response =
        bind_adapter_method(reinterpret_cast<PyObject *>(adapter), "start_response");
    // The watch covers the call, the delivery and close(), up to close_watched_run, and counts
    // from start_time rather than from this point.
    open_watched_run(slot, r, adapter->settings->request_timeout, adapter->start_time);
    // Without an environ or start_response the call is skipped and sequence stays null, so this
    // failure takes the same branch as an application that raised.
    if (environ && start_response)
        adapter->sequence = PyRef::steal(PyObject_CallFunctionObjArgs(
            application.get(), environ.get(), start_response.get(), nullptr));
    end_forked_copy(r);

    if (!adapter->sequence) {
        // Data written before the failure has gone out: finish the response
        // as broken rather than append an error page to it.
        end_failed_response(adapter);
    } else {
        // Delivery comes first because close() may release what the result still reads from. Its
        // outcome is not asked for: close() is due after a failed delivery too, as WSGI requires.
        deliver_response(adapter);
        PyObject *result = adapter->sequence.get();
        if (PyRef close = optional_attribute(result, request_key(key_close).get())) {
            PyRef closed = PyRef::steal(PyObject_CallNoArgs(close.get()));
            if (!closed)
                report_response_error(adapter, 1);
        } else if (PyErr_Occurred()) {
            // No attribute and no error means the result simply has no close(). An error here
            // comes from the lookup itself, for example a property that raised.
            report_response_error(adapter, 1);
        }
    }
    close_watched_run(slot);

    apr_time_t finish = apr_time_now();
    if (count_event_subscribers() > 0)
        publish_request_finished(adapter, finish);
    // Output beyond a declared length is not counted as sent: with a length of 100, an output of
    // 120 counts as 100 and one of 80 as 80. Without a declared length the whole output counts.
    apr_int64_t body_sent = adapter->content_length_set
                                ? std::min(adapter->output_length, adapter->content_length)
                                : adapter->output_length;
    record_request_times(r->request_time, adapter->settings->queue_start,
                         adapter->settings->daemon_start, adapter->start_time, finish, body_sent);

    // A response the server has ended itself (an error page for a refused
    // request body) is complete: a second error page must not follow it.
    if (r->eos_sent)
        adapter->result = OK;
    // Keeps the status line in step with the result, whatever text was put there earlier in the
    // run.
    if (adapter->result == HTTP_INTERNAL_SERVER_ERROR)
        r->status_line = "500 Internal Server Error";
    // The server skips an unread body once the handler returns, before a
    // buffered response has gone out: a body the client holds back is not
    // waited for.
    if (adapter->body_held_back)
        r->connection->keepalive = AP_CONN_CLOSE;

    // Dropping the result can run application code, such as a generator's finally block. It
    // happens here, while the adapter still has its request, and an error it leaves is cleared.
    adapter->sequence.reset();
    PyErr_Clear();
    return adapter->result;
}

// Finds the script's application in its interpreter and runs it with a fresh adapter. The loading
// lock is given up before the run, and the adapter is cut off from the request before it is
// released.
int run_in_interpreter(request_rec *r)
{
    RequestSettings *settings = request_settings_of(r);
    // Declared ahead of the Python references below: locals are destroyed in reverse order, so
    // those are released while the interpreter is still entered.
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
    // A reference into the interpreter's own cache: the first request that succeeds in making the
    // entries leaves them for later ones, and after a failure the next request tries again.
    PyRef &shared_entries = interp->cache.request_cache;
    if (!shared_entries) {
        shared_entries = make_request_cache();
        if (!shared_entries) {
            server_log(APLOG_ERR, 0, r, "Cannot make the environ entries of interpreter '%s'.",
                       interp->name);
            // The request continues without a cache, but only as far as loading the script: the
            // application is not run and the status stays 500.
            report_exception(r, nullptr, r->filename, 0);
        }
    }

    const char *script = *settings->handler_script ? settings->handler_script : r->filename;
    RequestCache *cache = shared_entries ? request_cache_of(shared_entries.get()) : nullptr;
    const char *module_name =
        cache ? cached_module_name(cache, r->pool, script) : script_module_name(r->pool, script);
    // Counted before the script loads, which can take long: the request is
    // active meanwhile.
    RequestAccounting accounting(r);
    // Held for finding or loading the module and released explicitly right after, as otherwise it
    // would last until the end of this function and be held through the whole application run.
    ScriptLoadLock loading;
    PyRef module =
        find_script_module(r->pool, r, module_name, settings->script_reloading != 0, script,
                           r->filename, settings->process_group, settings->application_group);
    loading.unlock();

    // Stands for every failure below that sets nothing else: a script that does not load, no
    // cache, or an adapter that is not complete.
    int status = HTTP_INTERNAL_SERVER_ERROR;
    PyRef application = module_attribute(module.get(), settings->callable_object);
    // A script that loaded but lacks the callable is answered with 404, while one that failed to
    // load keeps the 500 and has its exception reported at the end.
    if (module && !application) {
        server_log(APLOG_ERR, 0, r,
                   "Target WSGI script '%s' does not contain WSGI application '%s'.", script,
                   settings->callable_object);
        status = HTTP_NOT_FOUND;
    } else if (application && cache) {
        ObjectRef<AdapterObject> adapter = make_adapter(r, settings);
        if (adapter) {
            adapter->input = make_input(r);
            open_error_stream(cache, adapter.get(), r);
        }
        // open_error_stream returns nothing, so a failure shows as an empty errors field.
        if (adapter && adapter->input && adapter->errors) {
            accounting.route_log(adapter->log.get());
            status = run_application(adapter.get(), application.get(), cache);
            application.reset();

            // The application may have kept start_response or the input beyond this request, and
            // with them the adapter. Clearing the pointers lets a late call see that the request
            // is over.
            adapter->request = nullptr;
            // Freeing buckets waits for nothing: no hand-over of the GIL.
            if (adapter->input->brigade)
                apr_brigade_destroy(adapter->input->brigade);
            // Cleared after being destroyed, so that an input object that lives on does not hold a
            // dangling brigade.
            adapter->input->brigade = nullptr;
            adapter->input->request = nullptr;
            // The stream is closed while the adapter still exists, and the log's route is released
            // before the adapter is let go.
            close_error_stream(cache, adapter.get());
            accounting.release_log();
            adapter->output_brigade = nullptr;
        }
        adapter.reset();
    }
    // Catches what the steps above left pending, such as a failed load or an adapter that could
    // not be made, before the interpreter is left.
    if (PyErr_Occurred())
        report_exception(r, nullptr, r->filename, 0);

    module.reset();
    return status;
}

}  // namespace

int execute_wsgi_request(request_rec *r)
{
    // The counter runs on across requests, so the difference is what this one took: from 40 to 43
    // is 3. It is read again once the interpreter has been left.
    int taken = gil_takings;
    int status = run_in_interpreter(r);
    if (main_server_settings && main_server_settings->verbose_debugging == 1)
        server_log(APLOG_DEBUG, 0, r, "The request took the GIL %d time(s).",
                   gil_takings - taken);
    return status;
}

}  // namespace vornel
