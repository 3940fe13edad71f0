// The registry of interpreters, one per application group, and the
// per-thread thread states that let any server thread enter them.
#ifndef VORNEL_WSGI_INTERP_REGISTRY_H
#define VORNEL_WSGI_INTERP_REGISTRY_H

#include "wsgi_interp.h"

namespace vornel {

// A group the registry has seen, found by name in interpreter_names. Like
// the name it lives as long as the process.
struct RegisteredGroup {
    const char *name;
    Interpreter *interpreter;  // its record, null once the stopping cleanup destroyed it
};

// Guards interpreter_table, interpreter_names, the RegisteredGroup records
// and the thread_states of every Interpreter; taken after the thread's turn
// at the GIL and before the GIL, with RegistryLock. Entering an interpreter
// holds it until the GIL is taken. Made at child start.
extern apr_thread_mutex_t *interpreter_lock;
extern PyObject *interpreter_table;              // dict: group name -> Interpreter, owning the
                                                 // records; and the GIL
extern apr_hash_t *interpreter_names;            // name -> RegisteredGroup *, every group ever
                                                 // registered; read without the lock only by
                                                 // the stopping cleanup
// Changed when the stopping cleanup destroys the records, with
// interpreter_lock and the GIL held; read with either held.
extern int32_t interpreter_generation;

// Brackets all Python work of a server thread; InterpreterEntry pairs the
// two for a scope. Null when the group's interpreter cannot be made (or, for
// a name a request chose, may not be made); then no GIL is held and no error
// is pending.
Interpreter *enter_interpreter(const char *group,
                               GroupOrigin origin = GroupOrigin::configuration);
void leave_interpreter(Interpreter *interp);
// Whether enter_interpreter refuses the group because the process has as many
// sub-interpreters as it may make for names that requests choose.
bool interpreter_limit_reached(const char *group, GroupOrigin origin);

// The interpreter the calling server thread entered, when the current
// thread state is one of it; null on other threads and outside an entry.
Interpreter *current_interpreter();

// The key's string: the current interpreter's, or one made now.
PyRef request_key(RequestKey key);

// Enters the group's interpreter for the scope (enter_interpreter) and
// leaves it at scope end; empty when it cannot be entered.
class InterpreterEntry {
public:
    explicit InterpreterEntry(const char *group,
                              GroupOrigin origin = GroupOrigin::configuration)
        : interp_(enter_interpreter(group, origin))
    {
    }
    ~InterpreterEntry() { leave_interpreter(interp_); }
    InterpreterEntry(const InterpreterEntry &) = delete;
    InterpreterEntry &operator=(const InterpreterEntry &) = delete;

    explicit operator bool() const { return interp_ != nullptr; }
    Interpreter *operator->() const { return interp_; }

private:
    Interpreter *interp_;
};

extern PyTypeObject InterpreterType;
void init_interpreter_type();

// The calling thread's thread state for a sub-interpreter, made on first
// use. Called with interpreter_lock held.
PyThreadState *thread_state_for(Interpreter *interp, ThreadSlot *slot);

// Adds the record of a group to interpreter_table and interpreter_names.
// Called with interpreter_lock (or before any request thread runs) and the
// GIL held; false with an error pending when it cannot.
bool register_interpreter(const char *group, Interpreter *interp);

// Marks every record as destroyed, before the stopping cleanup empties
// interpreter_table; with interpreter_lock and the GIL held.
void retire_interpreters();

}  // namespace vornel

#endif
