// The Python side of the scripts that decide for the server: the objects
// they are given ("vornel.Auth", "vornel.Dispatch"), their environ, and the
// one way an entry point of such a script is called.
#ifndef VORNEL_ACCESS_SCRIPTS_H
#define VORNEL_ACCESS_SCRIPTS_H

#include <Python.h>

#include "access_control.h"
#include "python_holders.h"

#include <type_traits>

namespace vornel {

struct ScriptCall {
    request_rec *request;
    RequestSettings *settings;
    const ScriptRef *script;
    PyTypeObject *type;        // &AuthType or &DispatchType
    int failure;               // the result when the script cannot be consulted
    const char *entry;         // looked up first; null when the body looks itself
    const char *missing;       // message when entry is missing, with the path
};

// The caller's body(entry, module dict, environ) for call_script_entry,
// borrowed for the call.
class ScriptBody {
public:
    template <typename Body,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<Body>, ScriptBody>>>
    ScriptBody(Body &&body) : body_(&body), call_(&call_as<std::remove_reference_t<Body>>)
    {
    }
    int operator()(PyObject *entry, PyObject *dict, PyObject *environ) const
    {
        return call_(body_, entry, dict, environ);
    }

private:
    template <typename Body>
    static int call_as(void *body, PyObject *entry, PyObject *dict, PyObject *environ)
    {
        return static_cast<int>((*static_cast<Body *>(body))(entry, dict, environ));
    }
    void *body_;
    int (*call_)(void *, PyObject *, PyObject *, PyObject *);
};

// Enters the script's interpreter, finds the module and the entry point,
// makes the object and the environ, runs the body, finishes the object and
// leaves. The body may leave a Python error pending: it is reported here
// with the script's path. call.failure when the script cannot be consulted.
int call_script_entry(const ScriptCall &call, ScriptBody body);

// function(environ, first[, second]), the texts as ISO-8859-1 str.
PyRef call_with(PyObject *function, PyObject *environ, const char *first, const char *second);

}  // namespace vornel

#endif
