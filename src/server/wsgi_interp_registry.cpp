// The registry of interpreters, one per application group, and the
// per-thread thread states that let any server thread enter them.
#include "wsgi_interp_registry.h"

#include "wsgi_interp_setup.h"
#include "wsgi_interp_wrappers.h"
#include "wsgi_logger.h"

#include <apr_strings.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <utility>

namespace vornel {

PyTypeObject InterpreterType{};
PyObject *interpreter_table = nullptr;
apr_hash_t *interpreter_names = nullptr;
apr_thread_mutex_t *interpreter_lock = nullptr;
int32_t interpreter_generation = 0;

namespace {

// Each sub-interpreter holds megabytes until the child exits, and requests can
// choose new group names (a wildcard ServerAlias with %{HOST}, the default
// group of WSGIScriptAliasMatch, a request variable, a dispatch script's
// result): once a child has this many sub-interpreters it makes none for such
// names. Names the configuration fixes are bounded by it and always made, so
// a flood of chosen names cannot lock the configured groups out.
constexpr unsigned max_sub_interpreters = 100;

// A flood of refused names would write a line per request: one a minute says
// as much. Guarded by interpreter_lock.
constexpr apr_time_t refusal_log_interval = apr_time_from_sec(60);
apr_time_t refusal_logged_at = 0;

// Called with interpreter_lock held. interpreter_names, "" included, never
// shrinks, so a group refused once stays refused.
bool creation_refused(const char *group, GroupOrigin origin)
{
    return origin == GroupOrigin::request && interpreter_names &&
           apr_hash_count(interpreter_names) > max_sub_interpreters &&
           !apr_hash_get(interpreter_names, group, APR_HASH_KEY_STRING);
}

// Whether a refusal now is to be logged; called with interpreter_lock held.
bool refusal_log_due()
{
    apr_time_t now = apr_time_now();
    if (refusal_logged_at && now - refusal_logged_at < refusal_log_interval)
        return false;
    refusal_logged_at = now;
    return true;
}

bool verbose()
{
    return main_server_settings && main_server_settings->verbose_debugging == 1;
}

#if PY_VERSION_HEX < 0x030C0000
// Every server thread's state, in every interpreter, to its interpreter's
// record: the GIL's holder, when it is a server thread, is found here by
// its state (these states live as long as their interpreter). Guarded by
// interpreter_lock; in a pool of its own; emptied when the records are
// destroyed.
apr_hash_t *server_thread_states = nullptr;

void index_thread_state(PyThreadState *state, Interpreter *interp)
{
    if (!state || !interp)
        return;
    if (!server_thread_states) {
        apr_pool_t *pool = nullptr;
        if (apr_pool_create(&pool, nullptr) != APR_SUCCESS)
            return;
        server_thread_states = apr_hash_make(pool);
    }
    if (apr_hash_get(server_thread_states, &state, sizeof(state)))
        return;
    apr_pool_t *pool = apr_hash_pool_get(server_thread_states);
    apr_hash_set(server_thread_states, apr_pmemdup(pool, &state, sizeof(state)), sizeof(state),
                 interp);
}

// The calling thread's state to wait for the GIL with when it comes for
// `own`: its state in the interpreter of the server thread holding the GIL,
// made if need be, when that is another interpreter; else `own`. Called
// with interpreter_lock held.
PyThreadState *waiting_state(ThreadSlot *slot, PyThreadState *own)
{
    PyThreadState *holder = _PyThreadState_UncheckedGet();
    auto *interp = holder && server_thread_states
                       ? static_cast<Interpreter *>(
                             apr_hash_get(server_thread_states, &holder, sizeof(holder)))
                       : nullptr;
    if (!interp || interp->interp_state == PyThreadState_GetInterpreter(own))
        return own;
    PyThreadState *waiting = *interp->name ? thread_state_for(interp, slot) : slot->main_state;
    if (!waiting)
        return own;
    slot->holder_seen = holder;
    slot->waiting_for_holder = waiting;
    return waiting;
}

// The same for a thread inside an entry that gave the GIL up for a while:
// the holder it last waited for is known without the lock, another one is
// looked up only when the lock is free at once.
PyThreadState *waiting_state_on_return(PyThreadState *own)
{
    PyThreadState *holder = _PyThreadState_UncheckedGet();
    ThreadSlot *slot = holder ? current_thread_slot(false, false) : nullptr;
    if (!slot || !slot->interpreter)
        return own;
    if (holder == slot->holder_seen &&
        PyThreadState_GetInterpreter(slot->waiting_for_holder) != PyThreadState_GetInterpreter(own))
        return slot->waiting_for_holder;
    MutexLock registry(interpreter_lock, MutexLock::Try{});
    return registry.held() ? waiting_state(slot, own) : own;
}
#endif

// Takes the GIL for the thread's state `own` (its main state when null) in
// the thread's `turn`, passed on once the GIL is held; called with
// interpreter_lock held.
GilHold take_gil_for(ThreadSlot *slot, PyThreadState *own, GilTurn &turn)
{
    if (!own)
        own = slot->main_state;
    ++gil_takings;
#if PY_VERSION_HEX < 0x030C0000
    GilHold gil(own, waiting_state(slot, own));
#else
    GilHold gil(own);
#endif
    turn.pass_on();
    return gil;
}

// The thread's state in a sub-interpreter, if it has one; called with
// interpreter_lock held.
PyThreadState *existing_thread_state(Interpreter *interp, const ThreadSlot *slot)
{
    if (!interp->thread_states)
        return nullptr;
    return static_cast<PyThreadState *>(
        apr_hash_get(interp->thread_states, &slot->thread_id, sizeof(slot->thread_id)));
}

// Called with interpreter_lock held.
RegisteredGroup *registered(const char *group)
{
    return static_cast<RegisteredGroup *>(
        apr_hash_get(interpreter_names, group, APR_HASH_KEY_STRING));
}

// Every server thread keeps one thread state in the main interpreter for
// the life of the process, made on its first entry without the GIL. Made
// before any other state of the thread, it is the one the GIL-state
// interface knows for the thread, so extensions that call PyGILState_Ensure
// there find it, and with the nesting count a new state starts with, that
// interface never deletes it. It is always entered directly: since 3.12
// entering a sub-interpreter rebinds the thread's GIL state to that
// interpreter, and entering this state directly binds it again. Called
// with interpreter_lock held.
PyThreadState *main_state_of(ThreadSlot *slot)
{
    if (!slot->main_state) {
        PyThreadState *known = PyGILState_GetThisThreadState();
        slot->main_state = known && PyThreadState_GetInterpreter(known) == PyInterpreterState_Main()
                               ? known
                               : PyThreadState_New(PyInterpreterState_Main());
#if PY_VERSION_HEX < 0x030C0000
        if (RegisteredGroup *entry = registered(""))
            index_thread_state(slot->main_state, entry->interpreter);
#endif
    }
    return slot->main_state;
}

// Called with interpreter_lock held.
void keep_entered(ThreadSlot *slot, const RegisteredGroup *entry, PyThreadState *state)
{
    slot->last_group = entry->name;
    slot->last_interpreter = entry->interpreter;
    slot->last_state = state;
    slot->last_generation = interpreter_generation;
}

enum class Kept { yes, no_record, no_thread_state };

// Whether the slot keeps the group's record and the thread's state in it,
// found or made now if need be. A state is made without the GIL, as the
// GIL-state interface makes its own. Called with interpreter_lock held,
// after main_state_of.
Kept kept_or_found(ThreadSlot *slot, const char *group)
{
    if (slot->last_group && slot->last_generation == interpreter_generation &&
        strcmp(slot->last_group, group) == 0)
        return Kept::yes;
    RegisteredGroup *entry = registered(group);
    if (!entry || !entry->interpreter)
        return Kept::no_record;
    PyThreadState *state = nullptr;
    if (*group != '\0' && !(state = thread_state_for(entry->interpreter, slot)))
        return Kept::no_thread_state;
    keep_entered(slot, entry, state);
    return Kept::yes;
}

// The first entry of a group: the lock stays held while the record is
// made, so it is made once.
Interpreter *enter_registering(const char *group, GroupOrigin origin, ThreadSlot *slot,
                               GilTurn &turn, RegistryLock &registry)
{
    if (creation_refused(group, origin)) {
        bool say = refusal_log_due();
        registry.unlock();
        if (say)
            server_log(APLOG_ERR, 0, nullptr,
                       "Cannot create interpreter '%s': the process already has %u "
                       "sub-interpreters.",
                       group, max_sub_interpreters);
        return nullptr;
    }
    GilHold gil = take_gil_for(slot, nullptr, turn);

    RegisteredGroup *entry = registered(group);
    ObjectRef<Interpreter> interp;
    if (entry && entry->interpreter) {
        interp = ObjectRef<Interpreter>::borrow(entry->interpreter);
    } else {
        interp = build_interpreter(group);
        if (interp && !register_interpreter(group, interp.get()))
            interp.reset();
    }
    if (!interp) {
        server_log(APLOG_CRIT, 0, nullptr, "Cannot create interpreter '%s'.", group);
        PyErr_Print();
        PyErr_Clear();
        return nullptr;
    }
    entry = registered(group);
    PyThreadState *state = *group ? thread_state_for(interp.get(), slot) : nullptr;
    if (*group && !state) {
        registry.unlock();
        return nullptr;
    }
    keep_entered(slot, entry, state);
    registry.unlock();
    if (state)
        gil.turn_to(state);
    gil.hand_over();
    slot->interpreter = interp.get();
    return interp.release();
}

// The states other server threads left here go before the interpreter
// ends: the interpreter's threading module counts the thread that first
// imported it as its main thread and waits for that thread's state to go.
// No request runs while the process stops, so none of them is in use.
void forget_server_thread_states(Interpreter *interp, PyThreadState *own)
{
    if (!interp->thread_states)
        return;
    ThreadStateSwap back_to_own(ThreadStateSwap::From{own});
    for (apr_hash_index_t *i = apr_hash_first(nullptr, interp->thread_states); i;
         i = apr_hash_next(i)) {
        void *value = nullptr;
        apr_hash_this(i, nullptr, nullptr, &value);
        auto *state = static_cast<PyThreadState *>(value);
        if (state == own)
            continue;
#if PY_VERSION_HEX >= 0x030C0000
        // A server thread leaves its last interpreter without turning back
        // to the main one, so its state there is still the one the GIL-state
        // interface knows for that thread. The thread has stopped: the state
        // is taken here as this thread's, to be cleared and unbound from it.
        state->_status.bound_gilstate = 0;
#endif
        back_to_own.turn_to(state);
        PyThreadState_Clear(state);
        back_to_own.turn_to(nullptr);
        PyThreadState_Delete(state);
    }
    interp->thread_states = nullptr;
}

// Thread states of threads the application started. They are never
// freed here: the thread may still run on it.
bool has_application_thread_states(PyThreadState *own)
{
    for (PyThreadState *state = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(own));
         state; state = PyThreadState_Next(state)) {
        if (state != own)
            return true;
    }
    return false;
}

// A thread that was just joined may still be taking its state down: it
// gets a moment, after which the states left are of threads still running.
bool application_threads_gone(PyThreadState *own)
{
    apr_time_t until = apr_time_now() + apr_time_from_msec(100);
    while (has_application_thread_states(own)) {
        if (apr_time_now() >= until)
            return false;
        GilRelease released;
        apr_sleep(apr_time_from_msec(5));
    }
    return true;
}

// Ends the sub-interpreter once its application threads are gone. One whose
// threads still run is left as it is until the process exits: ending it
// would free what those threads run on.
void end_interpreter(Interpreter *interp, PyThreadState *own)
{
    server_log(APLOG_INFO, 0, nullptr, "End interpreter '%s'.", interp->name);
    forget_server_thread_states(interp, own);
    PyRef running = join_application_threads(stopping_deadline());
    const char *names = running ? PyUnicode_AsUTF8(running.get()) : nullptr;
    if (running)
        server_log(APLOG_WARNING, 0, nullptr,
                   "Not waiting longer for threads of interpreter '%s': %s.", interp->name,
                   names ? names : "");
    PyErr_Clear();
    // A thread that ended just before the join looked is no longer listed
    // but may still be taking its state down: the exit functions must not
    // see it alive.
    if (!running)
        application_threads_gone(own);
    // Exit functions may still print: the restricted streams stay until
    // they have run.
    run_exit_functions();
    if (running || !application_threads_gone(own)) {
        flush_standard_streams();
        ++interpreters_left;
        server_log(APLOG_INFO, 0, nullptr,
                   "Interpreter '%s' left to process exit: its threads still run.", interp->name);
        return;
    }
    release_restricted_streams();
    Py_EndInterpreter(own);
}

// What the record holds in its interpreter goes, with the interpreter's
// thread state current, before the interpreter may end.
void drop_interpreter_objects(Interpreter *interp)
{
    interp->cache.drop();
    server_log(APLOG_INFO, 0, nullptr,
               interp->owned ? "Destroy interpreter '%s'." : "Cleanup interpreter '%s'.",
               interp->name);

    // Makes threading know the thread that ends the interpreter, which its
    // shutdown then does not wait for.
    PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
    PyRef current_thread = module_attribute(threading.get(), "current_thread");
    if (current_thread)
        PyRef::steal(PyObject_CallNoArgs(current_thread.get()));
    current_thread.reset();
    threading.reset();
    PyErr_Clear();
}

void free_interpreter_record(PyObject *self)
{
    auto *interp = reinterpret_cast<Interpreter *>(self);
    interp->cache.~InterpreterCache();
    free(interp->name);
    PyObject_Free(self);
}

// Ends the sub-interpreter it owns; the main interpreter ends with the runtime.
void interpreter_dealloc(PyObject *self)
{
    auto *interp = reinterpret_cast<Interpreter *>(self);
    if (!*interp->name) {
        drop_interpreter_objects(interp);
        free_interpreter_record(self);
        return;
    }

    PyThreadState *own = thread_state_for(interp, current_thread_slot(true, false));
    if (!own) {
        // Nothing can run in the interpreter without a thread state:
        // its objects stay with it until the process exits.
        interpreters_left += interp->owned;
        server_log(APLOG_CRIT, 0, nullptr, "Cannot acquire interpreter '%s'.", interp->name);
        interp->cache.leave();
        free_interpreter_record(self);
        return;
    }
    {
        // Ending the interpreter leaves no state current: the caller's
        // comes back either way.
        ThreadStateSwap in_own(own);
        drop_interpreter_objects(interp);
        if (interp->owned)
            end_interpreter(interp, own);
    }
    free_interpreter_record(self);
}

}  // namespace

void init_interpreter_type()
{
    init_static_type(InterpreterType, "vornel.Interpreter", sizeof(Interpreter),
                     interpreter_dealloc);
#if PY_VERSION_HEX < 0x030C0000
    gil_waiting_state = waiting_state_on_return;
#endif
}

PyThreadState *thread_state_for(Interpreter *interp, ThreadSlot *slot)
{
    if (!slot || !interp->thread_states)
        return nullptr;
    if (PyThreadState *state = existing_thread_state(interp, slot)) {
#if PY_VERSION_HEX < 0x030C0000
        // The state a new interpreter was made with is found here first.
        index_thread_state(state, interp);
#endif
        return state;
    }
    PyThreadState *state = PyThreadState_New(interp->interp_state);
    if (!state)
        return nullptr;
#if PY_VERSION_HEX < 0x030C0000
    index_thread_state(state, interp);
#endif
    if (verbose())
        server_log(APLOG_DEBUG, 0, nullptr,
                   "Create thread state for thread %d against interpreter '%s'.", slot->thread_id,
                   interp->name);
    apr_pool_t *pool = apr_hash_pool_get(interp->thread_states);
    auto *key = static_cast<int32_t *>(apr_pmemdup(pool, &slot->thread_id,
                                                   sizeof(slot->thread_id)));
    apr_hash_set(interp->thread_states, key, sizeof(*key), state);
    return state;
}

bool register_interpreter(const char *group, Interpreter *interp)
{
    PyRef key = decode_latin1(group);
    if (!key ||
        PyDict_SetItem(interpreter_table, key.get(), reinterpret_cast<PyObject *>(interp)) < 0)
        return false;
    RegisteredGroup *entry = registered(group);
    if (!entry) {
        apr_pool_t *pool = apr_hash_pool_get(interpreter_names);
        entry = static_cast<RegisteredGroup *>(apr_palloc(pool, sizeof(RegisteredGroup)));
        entry->name = apr_pstrdup(pool, group);
        apr_hash_set(interpreter_names, entry->name, APR_HASH_KEY_STRING, entry);
    }
    entry->interpreter = interp;
    return true;
}

void retire_interpreters()
{
    ++interpreter_generation;
#if PY_VERSION_HEX < 0x030C0000
    if (server_thread_states)
        apr_hash_clear(server_thread_states);
#endif
    for (apr_hash_index_t *i = apr_hash_first(nullptr, interpreter_names); i;
         i = apr_hash_next(i)) {
        void *value = nullptr;
        apr_hash_this(i, nullptr, nullptr, &value);
        static_cast<RegisteredGroup *>(value)->interpreter = nullptr;
    }
}

Interpreter *enter_interpreter(const char *group, GroupOrigin origin)
{
    // A child whose Python did not start has nothing to enter.
    if (!python_started || !interpreter_table)
        return nullptr;
    ThreadSlot *slot = current_thread_slot(true, false);
    if (!slot)
        return nullptr;
    // Server threads wait for the GIL one at a time, in turns passed from
    // one to the next: Python's GIL wakes each waiter every few
    // milliseconds to ask the holder to switch, and with every server
    // thread waiting on it a child serves fewer requests than with one. The
    // records the lock guards cannot be destroyed while it or the GIL is
    // held.
    GilTurn turn;
    RegistryLock registry(interpreter_lock);
    if (!main_state_of(slot))
        return nullptr;
    switch (kept_or_found(slot, group)) {
    case Kept::yes:
        break;
    case Kept::no_record:
        return enter_registering(group, origin, slot, turn, registry);
    case Kept::no_thread_state:
        return nullptr;  // nothing runs in an interpreter without one
    }
    // The wait is made with the state the thread comes for, so that the
    // thread holding the GIL in the same interpreter is asked to give it up
    // at its switch interval: a wait as another interpreter is heard only
    // there (before 3.13).
    GilHold gil = take_gil_for(slot, slot->last_state, turn);
    registry.unlock();
    gil.hand_over();
    slot->interpreter = slot->last_interpreter;
    return ObjectRef<Interpreter>::borrow(slot->last_interpreter).release();
}

Interpreter *current_interpreter()
{
    ThreadSlot *slot = current_thread_slot(false, false);
    Interpreter *interp = slot ? slot->interpreter : nullptr;
    return interp && interp->interp_state == PyInterpreterState_Get() ? interp : nullptr;
}

namespace {

struct RequestKeyText {
    RequestKey key;
    const char *text;
};

constexpr RequestKeyText request_key_texts[] = {
    {key_path, "PATH"},
    {key_https, "HTTPS"},
    {key_url_scheme, "wsgi.url_scheme"},
    {key_errors, "wsgi.errors"},
    {key_input, "wsgi.input"},
    {key_request_rec, "apache.request_rec"},
    {key_total_requests, "vornel.total_requests"},
    {key_thread_id, "vornel.thread_id"},
    {key_thread_requests, "vornel.thread_requests"},
    {key_close, "close"},
    {key_buffer, "buffer"},
    {key_line_buffering, "line_buffering"},
    {key_write_through, "write_through"},
    {key_encoding, "encoding"},
    {key_encoding_errors, "errors"},
    {key_active_requests, "active_requests"},
    {key_event_callbacks, "event_callbacks"},
    {key_shutdown_callbacks, "shutdown_callbacks"},
};

// The table is read by key: every key once, in the enum's order.
constexpr bool request_keys_in_order()
{
    int i = 0;
    for (const RequestKeyText &entry : request_key_texts) {
        if (entry.key != i++)
            return false;
    }
    return i == request_key_count;
}
static_assert(request_keys_in_order(), "request_key_texts must list every RequestKey in order");

}  // namespace

PyRef request_key(RequestKey key)
{
    Interpreter *interp = current_interpreter();
    if (!interp)
        return PyRef::steal(PyUnicode_InternFromString(request_key_texts[key].text));
    PyRef *keys = interp->cache.request_keys;
    if (!keys[0]) {
        PyRef made[request_key_count];
        for (int i = 0; i < request_key_count; ++i) {
            made[i] = PyRef::steal(PyUnicode_InternFromString(request_key_texts[i].text));
            if (!made[i])
                return PyRef();
        }
        for (int i = 0; i < request_key_count; ++i)
            keys[i] = std::move(made[i]);
    }
    return PyRef::borrow(keys[key].get());
}

bool interpreter_limit_reached(const char *group, GroupOrigin origin)
{
    RegistryLock registry(interpreter_lock);
    return creation_refused(group, origin);
}

void leave_interpreter(Interpreter *interp)
{
    if (!interp)
        return;
    GilHold gil{GilHold::Held{}};
    ObjectRef<Interpreter> entered = ObjectRef<Interpreter>::steal(interp);
    ThreadSlot *slot = current_thread_slot(false, false);
    slot->interpreter = nullptr;
    // A reference that is not the last goes in the interpreter entered: it
    // runs no code, and turning to the main interpreter would take the GIL
    // again from 3.12 on. The last one destroys the record, in the main
    // interpreter.
    if (*interp->name && Py_REFCNT(interp) == 1)
        gil.turn_to(slot->main_state);
    entered.reset();
}

}  // namespace vornel
