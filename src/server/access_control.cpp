// The server's providers that Python scripts answer for: who a user is
// (Basic and Digest), which groups the user is in, which hosts may come in,
// and which interpreter and callable serve a request.
#include "access_control.h"

#include "access_scripts.h"
#include "htaccess_scripts.h"
#include "request_settings.h"
#include "wsgi_interp.h"
#include "wsgi_logger.h"

#include <http_core.h>
#include <http_request.h>

#include <apr_lib.h>
#include <apr_strings.h>

#include <cstring>

namespace vornel {

namespace {

// -- authentication -------------------------------------------------------------

ScriptCall auth_user_call(request_rec *r, RequestSettings *settings, const char *entry,
                          const char *missing)
{
    return {r, settings, settings->auth_user_script, &AuthType, AUTH_GENERAL_ERROR, entry,
            missing};
}

RequestSettings *auth_user_settings(request_rec *r)
{
    RequestSettings *settings = resolve_request_settings(r->pool, r);
    if (settings->auth_user_script)
        return refuse_htaccess_script(r, settings->auth_user_script, "WSGIAuthUserScript")
                   ? nullptr
                   : settings;
    server_log(APLOG_ERR, 0, nullptr,
               "Location of WSGI user authentication script not provided.");
    return nullptr;
}

// The name check_password chose, in the encoding the script was given the
// client's name in: a name returned unchanged is the client's own bytes.
authn_status take_user_name(request_rec *r, PyObject *name, const ScriptRef *script)
{
    PyRef bytes;
    if (latin1_bytes_of(name, &bytes) != Latin1::bytes) {
        PyErr_SetString(PyExc_TypeError, "Basic auth provider must return True, False None or "
                                         "user name as string, value containing non 'latin-1' "
                                         "characters found");
        return AUTH_GENERAL_ERROR;
    }
    const char *text = PyBytes_AS_STRING(bytes.get());
    auto length = static_cast<apr_size_t>(PyBytes_GET_SIZE(bytes.get()));
    // An empty name would pass "Require valid-user"; one with a NUL would be
    // cut short into another user's name.
    if (length == 0) {
        server_log(APLOG_ERR, 0, r, "User name returned from '%s' must not be empty.",
                   script->script);
        return AUTH_GENERAL_ERROR;
    }
    if (memchr(text, '\0', length)) {
        server_log(APLOG_ERR, 0, r,
                   "User name returned from '%s' must not contain a null character.",
                   script->script);
        return AUTH_GENERAL_ERROR;
    }
    r->user = apr_pstrmemdup(r->pool, text, length);
    return AUTH_GRANTED;
}

authn_status check_password(request_rec *r, const char *user, const char *password)
{
    RequestSettings *settings = auth_user_settings(r);
    if (!settings)
        return AUTH_GENERAL_ERROR;
    ScriptCall call = auth_user_call(
        r, settings, "check_password",
        "Target WSGI user authentication script '%s' does not provide "
        "'Basic' auth provider.");
    return static_cast<authn_status>(
        call_script_entry(call, [&](PyObject *function, PyObject *, PyObject *environ) {
            PyRef result = call_with(function, environ, user, password);
            if (!result)
                return AUTH_GENERAL_ERROR;
            if (result.get() == Py_None)
                return AUTH_USER_NOT_FOUND;
            if (result.get() == Py_True)
                return AUTH_GRANTED;
            if (result.get() == Py_False)
                return AUTH_DENIED;
            if (PyUnicode_Check(result.get()))
                return take_user_name(r, result.get(), settings->auth_user_script);
            PyErr_SetString(PyExc_TypeError, "Basic auth provider must return True, False "
                                             "None or user name as string");
            return AUTH_GENERAL_ERROR;
        }));
}

authn_status get_realm_hash(request_rec *r, const char *user, const char *realm, char **hash)
{
    RequestSettings *settings = auth_user_settings(r);
    if (!settings)
        return AUTH_GENERAL_ERROR;
    ScriptCall call = auth_user_call(
        r, settings, "get_realm_hash",
        "Target WSGI user authentication script '%s' does not provide "
        "'Digest' auth provider.");
    return static_cast<authn_status>(
        call_script_entry(call, [&](PyObject *function, PyObject *, PyObject *environ) {
            PyRef result = call_with(function, environ, user, realm);
            if (!result)
                return AUTH_GENERAL_ERROR;
            if (result.get() == Py_None)
                return AUTH_USER_NOT_FOUND;
            PyRef bytes;
            switch (latin1_bytes_of(result.get(), &bytes)) {
            case Latin1::bytes:
                break;
            case Latin1::not_latin1:
                PyErr_SetString(PyExc_TypeError,
                                "Digest auth provider must return None or string object, "
                                "value containing non 'latin-1' characters found");
                return AUTH_GENERAL_ERROR;
            case Latin1::neither:
                PyErr_SetString(PyExc_TypeError,
                                "Digest auth provider must return None or string object");
                return AUTH_GENERAL_ERROR;
            }
            *hash = apr_pstrmemdup(r->pool, PyBytes_AS_STRING(bytes.get()),
                                   static_cast<apr_size_t>(PyBytes_GET_SIZE(bytes.get())));
            return AUTH_USER_FOUND;
        }));
}

// -- group authorisation ----------------------------------------------------------

const char *const not_group_names =
    "Groups for user returned from '%s' must be an iterable sequence of byte "
    "strings.";

// Fills groups from groups_for_user; 0 on success, else
// HTTP_INTERNAL_SERVER_ERROR. An iterator that raises part way fails the
// whole answer: the groups it named before may not be the user's.
int run_group_script(request_rec *r, RequestSettings *settings, apr_table_t *groups)
{
    const ScriptRef *script = settings->auth_group_script;
    ScriptCall call = {r, settings, script, &AuthType, HTTP_INTERNAL_SERVER_ERROR,
                       "groups_for_user",
                       "Target WSGI group authentication script '%s' does not provide group "
                       "provider."};
    return call_script_entry(call, [&](PyObject *function, PyObject *, PyObject *environ) {
        PyRef result = call_with(function, environ, r->user, nullptr);
        if (!result)
            return HTTP_INTERNAL_SERVER_ERROR;
        // A str or bytes is one name, not a sequence of them: iterated, each
        // of its characters would count as a group.
        bool one_name = PyUnicode_Check(result.get()) || PyBytes_Check(result.get());
        PyRef iterator = PyRef::steal(one_name ? nullptr : PyObject_GetIter(result.get()));
        if (!iterator) {
            PyErr_Clear();
            server_log(APLOG_ERR, 0, r, not_group_names, script->script);
            return HTTP_INTERNAL_SERVER_ERROR;
        }
        while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
            PyRef name;
            switch (latin1_bytes_of(item.get(), &name)) {
            case Latin1::bytes:
                break;
            case Latin1::not_latin1:
                server_log(APLOG_ERR, 0, r,
                           "Groups for user returned from '%s' must be an "
                           "iterable sequence of byte strings, value containing non "
                           "'latin-1' characters found",
                           script->script);
                return HTTP_INTERNAL_SERVER_ERROR;
            case Latin1::neither:
                server_log(APLOG_ERR, 0, r, not_group_names, script->script);
                return HTTP_INTERNAL_SERVER_ERROR;
            }
            apr_table_setn(groups,
                           apr_pstrmemdup(r->pool, PyBytes_AS_STRING(name.get()),
                                          static_cast<apr_size_t>(PyBytes_GET_SIZE(name.get()))),
                           "1");
        }
        return PyErr_Occurred() ? HTTP_INTERNAL_SERVER_ERROR : 0;
    });
}

// Only a script's answer is a refusal. When it cannot answer the result is
// an error: a refusal turns neutral under "Require not" and would let the
// user in.
authz_status check_group_authorization(request_rec *r, const char *require_line, const void *)
{
    if (!r->user)
        return AUTHZ_DENIED_NO_USER;
    RequestSettings *settings = resolve_request_settings(r->pool, r);
    if (!settings->auth_group_script) {
        server_log(APLOG_ERR, 0, nullptr,
                   "Location of WSGI group authorization script not provided.");
        return AUTHZ_GENERAL_ERROR;
    }
    if (refuse_htaccess_script(r, settings->auth_group_script, "WSGIAuthGroupScript"))
        return AUTHZ_GENERAL_ERROR;
    apr_table_t *groups = apr_table_make(r->pool, 8);
    if (run_group_script(r, settings, groups) != 0)
        return AUTHZ_GENERAL_ERROR;
    if (apr_is_empty_table(groups)) {
        server_log(APLOG_ERR, 0, r,
                   "Authorization of user '%s' to access '%s' failed. User is "
                   "not a member of any groups.",
                   r->user, r->uri);
        return AUTHZ_DENIED;
    }
    const char *words = require_line;
    while (*words) {
        if (apr_table_get(groups, ap_getword_conf(r->pool, &words)))
            return AUTHZ_GRANTED;
    }
    server_log(APLOG_ERR, 0, r,
               "Authorization of user '%s' to access '%s' failed. User is not "
               "a member of designated groups.",
               r->user, r->uri);
    return AUTHZ_DENIED;
}

// -- host access ----------------------------------------------------------------

// -1 no opinion, 0 refused (or the script could not be consulted), 1 allowed.
int run_host_access_script(request_rec *r, RequestSettings *settings, const char *host)
{
    const ScriptRef *script = settings->access_script;
    ScriptCall call = {r, settings, script, &AuthType, 0, "allow_access",
                       "Target WSGI host access script '%s' does not provide "
                       "host validator."};
    return call_script_entry(call, [&](PyObject *function, PyObject *, PyObject *environ) {
        PyRef name = host ? PyRef::steal(PyUnicode_DecodeUTF8(
                                host, static_cast<Py_ssize_t>(strlen(host)), nullptr))
                          : PyRef::borrow(Py_None);
        PyRef result = PyRef::steal(
            name ? PyObject_CallFunctionObjArgs(function, environ, name.get(), nullptr)
                 : nullptr);
        if (!result)
            return 0;
        if (result.get() == Py_None)
            return -1;
        if (result.get() == Py_True)
            return 1;
        if (result.get() != Py_False)
            server_log(APLOG_ERR, 0, r,
                       "Indicator of host accessibility returned from '%s' "
                       "must a boolean or None.",
                       script->script);
        return 0;
    });
}

// -- dispatch ---------------------------------------------------------------------

// The name a dispatch function returned as bytes in the request pool, or
// null: None (nothing changes, *failed false) or a wrong value (*failed
// true, TypeError pending).
const char *dispatch_name(request_rec *r, PyObject *result, const char *what, bool *failed)
{
    *failed = false;
    if (result == Py_None)
        return nullptr;
    PyRef bytes;
    switch (latin1_bytes_of(result, &bytes)) {
    case Latin1::bytes:
        break;
    case Latin1::not_latin1:
        PyErr_Format(PyExc_TypeError,
                     "%s must be a byte string, value containing non 'latin-1' characters found",
                     what);
        *failed = true;
        return nullptr;
    case Latin1::neither:
        PyErr_Format(PyExc_TypeError, "%s must be a string object", what);
        *failed = true;
        return nullptr;
    }
    return apr_pstrmemdup(r->pool, PyBytes_AS_STRING(bytes.get()),
                          static_cast<apr_size_t>(PyBytes_GET_SIZE(bytes.get())));
}

// Calls the function of the script named `entry`, when it has one; false
// when it raised or returned a wrong value. *name is set for a new name.
bool ask_dispatch(request_rec *r, PyObject *dict, PyObject *environ, const char *entry,
                  const char *what, const char **name)
{
    *name = nullptr;
    PyRef function = PyRef::borrow(PyDict_GetItemString(dict, entry));
    if (!function)
        return true;
    PyRef result = PyRef::steal(PyObject_CallOneArg(function.get(), environ));
    if (!result)
        return false;
    bool failed = false;
    *name = dispatch_name(r, result.get(), what, &failed);
    return !failed;
}

// Every word of the line is a group to check: an empty one would end the
// list where a reader sees more names, and under "Require not" the names
// not checked would let their members in.
const char *parse_group_require_line(cmd_parms *cmd, const char *require_line, const void **)
{
    const char *words = require_line;
    while (apr_isspace(*words))
        ++words;
    if (!*words)
        return "Require wsgi-group needs at least one group name";
    while (*words) {
        if (!*ap_getword_conf(cmd->temp_pool, &words))
            return "Require wsgi-group: a group name must not be empty";
    }
    return nullptr;
}

}  // namespace

const authn_provider wsgi_authn_provider = {check_password, get_realm_hash};
const authz_provider wsgi_group_provider = {check_group_authorization,
                                            parse_group_require_line};

int check_host_access(request_rec *r)
{
    RequestSettings *settings = resolve_request_settings(r->pool, r);
    if (!settings->access_script)
        return DECLINED;
    if (refuse_htaccess_script(r, settings->access_script, "WSGIAccessScript"))
        return HTTP_INTERNAL_SERVER_ERROR;
    const char *host = ap_get_remote_host(r->connection, r->per_dir_config, REMOTE_HOST, nullptr);
    if (!host)
        host = r->useragent_ip;

    int allowed = run_host_access_script(r, settings, host);
    if (allowed < 0)
        return DECLINED;
    if (allowed > 0)
        return OK;
    if (!(ap_satisfies(r) == SATISFY_ANY && ap_some_auth_required(r)))
        server_log(APLOG_ERR, 0, r,
                   "Client denied by server configuration: '%s'.", r->filename);
    return HTTP_FORBIDDEN;
}

int run_dispatch_script(request_rec *r)
{
    RequestSettings *settings = request_settings_of(r);
    // A script that cannot be loaded fails the request: going on in the
    // configured interpreter would undo the separation it exists for.
    ScriptCall call = {r, settings, settings->dispatch_script, &DispatchType,
                       HTTP_INTERNAL_SERVER_ERROR, nullptr, nullptr};
    return call_script_entry(call, [&](PyObject *, PyObject *dict, PyObject *environ) {
        const char *name = nullptr;
        if (!ask_dispatch(r, dict, environ, "application_group", "Application group", &name))
            return HTTP_INTERNAL_SERVER_ERROR;
        if (name) {
            settings->application_group =
                expand_application_group(r, name, &settings->application_group_origin,
                                         GroupOrigin::request);
            apr_table_setn(r->subprocess_env, "vornel.application_group",
                           settings->application_group);
        }
        if (!ask_dispatch(r, dict, environ, "callable_object", "Callable object", &name))
            return HTTP_INTERNAL_SERVER_ERROR;
        if (name) {
            settings->callable_object = expand_callable_object(r, name);
            apr_table_setn(r->subprocess_env, "vornel.callable_object",
                           settings->callable_object);
        }
        return 0;
    });
}

}  // namespace vornel
