// Python scripts that decide for the server: who a user is (Basic and
// Digest), which groups the user is in, which hosts may come in, and which
// interpreter and callable serve a request. Every call of a script's entry
// point goes through call_script_entry, which brackets it the same way.
#include <Python.h>

#include "access_control.h"
#include "header_names.h"
#include "htaccess_scripts.h"
#include "python_holders.h"
#include "wsgi_interp.h"
#include "wsgi_logger.h"

#include <http_core.h>
#include <http_protocol.h>
#include <http_request.h>
#include <mod_ssl.h>
#include <util_script.h>

#include <apr_lib.h>
#include <apr_optional.h>
#include <apr_strings.h>

#include <cstring>
#include <unistd.h>

namespace vornel {

PyTypeObject AuthType{};
PyTypeObject DispatchType{};

namespace {

// One object for the three auth scripts ("vornel.Auth") and one for the
// dispatch script ("vornel.Dispatch"); both carry the request only while
// the entry point runs.
struct AuthObject {
    PyObject_HEAD
    request_rec *request;
    RequestSettings *settings;
    PyObject *errors;
};

void auth_dealloc(PyObject *self)
{
    Py_XDECREF(reinterpret_cast<AuthObject *>(self)->errors);
    PyObject_Free(self);
}

bool expired(const AuthObject *auth)
{
    if (auth->request)
        return false;
    PyErr_SetString(PyExc_RuntimeError, "request object has expired");
    return true;
}

PyObject *auth_ssl_is_https(PyObject *self, PyObject *args)
{
    auto *auth = reinterpret_cast<AuthObject *>(self);
    if (expired(auth) || !PyArg_ParseTuple(args, ":ssl_is_https"))
        return nullptr;
    auto *is_https = APR_RETRIEVE_OPTIONAL_FN(ssl_is_https);
    return PyLong_FromLong(is_https ? is_https(auth->request->connection) : 0);
}

PyObject *auth_ssl_var_lookup(PyObject *self, PyObject *args)
{
    auto *auth = reinterpret_cast<AuthObject *>(self);
    PyObject *name = nullptr;
    if (expired(auth) || !PyArg_ParseTuple(args, "O:ssl_var_lookup", &name))
        return nullptr;
    PyRef encoded;
    if (PyUnicode_Check(name)) {
        encoded = PyRef::steal(PyUnicode_AsLatin1String(name));
        if (!encoded) {
            PyErr_SetString(PyExc_TypeError, "byte string value expected, value containing "
                                             "non 'latin-1' characters found");
            return nullptr;
        }
        name = encoded.get();
    }
    if (!PyBytes_Check(name)) {
        PyErr_Format(PyExc_TypeError, "byte string value expected, value of type %.200s found",
                     Py_TYPE(name)->tp_name);
        return nullptr;
    }
    request_rec *r = auth->request;
    auto *lookup = APR_RETRIEVE_OPTIONAL_FN(ssl_var_lookup);
    const char *value = lookup ? lookup(r->pool, r->server, r->connection, r,
                                        PyBytes_AS_STRING(name))
                               : nullptr;
    if (!value)
        Py_RETURN_NONE;
    return PyUnicode_DecodeLatin1(value, static_cast<Py_ssize_t>(strlen(value)), nullptr);
}

PyMethodDef auth_methods[] = {
    {"ssl_is_https", auth_ssl_is_https, METH_VARARGS, nullptr},
    {"ssl_var_lookup", auth_ssl_var_lookup, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Null with an error pending when the object or its stream cannot be made.
PyRef new_auth_object(PyTypeObject *type, request_rec *r, RequestSettings *settings)
{
    AuthObject *auth = PyObject_New(AuthObject, type);
    if (!auth)
        return PyRef();
    auth->request = r;
    auth->settings = settings;
    auth->errors = nullptr;
    PyRef held = PyRef::steal(reinterpret_cast<PyObject *>(auth));
    auth->errors = make_log_stream(r, error_stream_level).release();
    if (!auth->errors)
        return PyRef();
    return held;
}

// -- environ ------------------------------------------------------------------

PyRef latin1(const char *text)
{
    return PyRef::steal(
        PyUnicode_DecodeLatin1(text, static_cast<Py_ssize_t>(strlen(text)), nullptr));
}

// False (error pending) when the value could not be made or stored.
bool put(PyObject *dict, const char *key, PyRef value)
{
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

bool put_text(PyObject *dict, const char *key, const char *text)
{
    return !text || put(dict, key, latin1(text));
}

void set_text(apr_table_t *variables, const char *key, const char *text)
{
    if (text)
        apr_table_setn(variables, key, text);
}

// "HTTP_" and the header name upper-cased with "-" as "_"; null for a name
// with any other character, which could pose as another variable.
const char *header_to_cgi_name(apr_pool_t *pool, const char *name)
{
    size_t length = strlen(name);
    char *cgi = static_cast<char *>(apr_palloc(pool, length + 6));
    return header_variable_name(name, length, cgi) ? cgi : nullptr;
}

void set_headers(apr_table_t *variables, request_rec *r)
{
    const apr_array_header_t *headers = apr_table_elts(r->headers_in);
    const auto *items = reinterpret_cast<const apr_table_entry_t *>(headers->elts);
    for (int i = 0; i < headers->nelts; ++i) {
        const char *name = items[i].key;
        if (!name || !items[i].val)
            continue;
        const char *key;
        if (strcasecmp(name, "Content-type") == 0)
            key = "CONTENT_TYPE";
        else if (strcasecmp(name, "Content-length") == 0)
            key = "CONTENT_LENGTH";
        else if (strcasecmp(name, "Authorization") == 0 ||
                 strcasecmp(name, "Proxy-Authorization") == 0)
            continue;
        else if (!(key = header_to_cgi_name(r->pool, name)))
            continue;
        apr_table_setn(variables, key, items[i].val);
    }
}

// The second word of the request line, as the client sent it.
const char *request_line_uri(request_rec *r)
{
    const char *line = r->the_request;
    if (!line)
        return "";
    while (*line && !apr_isspace(*line))
        ++line;
    while (*line && apr_isspace(*line))
        ++line;
    const char *end = line;
    while (*end && !apr_isspace(*end))
        ++end;
    return apr_pstrmemdup(r->pool, line, static_cast<apr_size_t>(end - line));
}

void set_script_path(apr_table_t *variables, request_rec *r)
{
    const char *uri = r->uri ? r->uri : "";
    const char *script_name = uri;
    const char *path_info = "";
    if (r->protocol && strcmp(r->protocol, "INCLUDED") == 0) {
        path_info = r->path_info ? r->path_info : "";
    } else if (r->path_info && *r->path_info) {
        int length = ap_find_path_info(uri, r->path_info);
        script_name = apr_pstrndup(r->pool, uri, static_cast<apr_size_t>(length));
        path_info = r->path_info;
    }
    apr_table_setn(variables, "SCRIPT_NAME", script_name);
    apr_table_setn(variables, "PATH_INFO", path_info);
}

// The text entries of the auth environ, in their order, gathered before the
// GIL is taken: the host look-up may block. A client's proxy headers count
// here only as they count in the WSGI environ of the same request.
apr_table_t *auth_variables(request_rec *r, const RequestSettings *settings)
{
    conn_rec *c = r->connection;
    apr_table_t *v = apr_table_make(r->pool, 32);
    set_headers(v, r);
    apr_table_setn(v, "SERVER_SIGNATURE", ap_psignature("", r));
    apr_table_setn(v, "SERVER_SOFTWARE", ap_get_server_banner());
    apr_table_setn(v, "SERVER_NAME", ap_escape_html2(r->pool, ap_get_server_name(r), 0));
    set_text(v, "SERVER_ADDR", c->local_ip);
    apr_table_setn(v, "SERVER_PORT", apr_psprintf(r->pool, "%u", ap_get_server_port(r)));
    set_text(v, "REMOTE_HOST", ap_get_remote_host(c, r->per_dir_config, REMOTE_HOST, nullptr));
    set_text(v, "REMOTE_ADDR", r->useragent_ip);
    const char *document_root = ap_document_root(r);
    apr_table_setn(v, "DOCUMENT_ROOT", document_root ? document_root : "");
    set_text(v, "SERVER_ADMIN", r->server->server_admin);
    apr_table_setn(v, "REMOTE_PORT",
                   apr_psprintf(r->pool, "%d", c->client_addr ? c->client_addr->port : 0));
    set_text(v, "SERVER_PROTOCOL", r->protocol);
    set_text(v, "REQUEST_METHOD", r->method);
    apr_table_setn(v, "QUERY_STRING", r->args ? r->args : "");
    apr_table_setn(v, "REQUEST_URI", request_line_uri(r));
    set_script_path(v, r);
    apply_trusted_proxy_headers(r, settings, v);
    return v;
}

// The part of the environ that auth and dispatch scripts share.
bool put_script_entries(PyObject *environ, AuthObject *auth)
{
    if (PyDict_SetItemString(environ, "wsgi.errors", auth->errors) < 0)
        return false;
    return !auth->settings->pass_apache_request ||
           put(environ, "apache.request_rec",
               PyRef::steal(PyCapsule_New(auth->request, nullptr, nullptr)));
}

PyRef build_auth_environ(AuthObject *auth, const char *group, const apr_table_t *variables)
{
    PyRef environ = PyRef::steal(PyDict_New());
    if (!environ)
        return PyRef();
    PyObject *e = environ.get();

    const apr_array_header_t *entries = apr_table_elts(variables);
    const auto *items = reinterpret_cast<const apr_table_entry_t *>(entries->elts);
    for (int i = 0; i < entries->nelts; ++i) {
        // The document root names a file, so it is decoded as file names are.
        PyRef value = strcmp(items[i].key, "DOCUMENT_ROOT") == 0
                          ? PyRef::steal(PyUnicode_DecodeFSDefault(items[i].val))
                          : latin1(items[i].val);
        if (!put(e, items[i].key, std::move(value)))
            return PyRef();
    }
    bool built =
        put(e, "apache.version", PyRef::steal(Py_BuildValue("(iii)", AP_SERVER_PATCHLEVEL_CSV))) &&
        put(e, "vornel.version", PyRef::steal(Py_BuildValue("(iii)", 5, 0, 2))) &&
        put_text(e, "vornel.process_group", "") &&
        put_text(e, "vornel.application_group", group) &&
        put(e, "vornel.script_reloading",
            PyRef::steal(PyLong_FromLong(auth->settings->script_reloading))) &&
        put_script_entries(e, auth) &&
        put(e, "mod_ssl.is_https",
            PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject *>(auth),
                                                "ssl_is_https"))) &&
        put(e, "mod_ssl.var_lookup",
            PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject *>(auth),
                                                "ssl_var_lookup")));
    return built ? std::move(environ) : PyRef();
}

// The request's CGI variables, seen from the dispatch script's own group.
PyRef build_dispatch_environ(AuthObject *dispatch, const char *group)
{
    request_rec *r = dispatch->request;
    PyRef environ = PyRef::steal(PyDict_New());
    if (!environ)
        return PyRef();
    PyObject *e = environ.get();
    const apr_array_header_t *variables = apr_table_elts(r->subprocess_env);
    const auto *items = reinterpret_cast<const apr_table_entry_t *>(variables->elts);
    for (int i = 0; i < variables->nelts; ++i) {
        if (!items[i].key)
            continue;
        PyRef value = items[i].val ? latin1(items[i].val) : PyRef::borrow(Py_None);
        if (!put(e, items[i].key, std::move(value)))
            return PyRef();
    }
    if (!put_text(e, "vornel.process_group", "") ||
        !put_text(e, "vornel.application_group", group))
        return PyRef();
    if (PyDict_GetItemString(e, "vornel.callable_object") &&
        PyDict_DelItemString(e, "vornel.callable_object") < 0)
        return PyRef();
    if (!put_script_entries(e, dispatch))
        return PyRef();
    return environ;
}

// -- the call of one entry point -------------------------------------------------

void report(request_rec *r, const ScriptRef *script)
{
    if (PyErr_Occurred())
        report_exception(r, nullptr, script->script, 0);
}

// Whether the module was loaded from the file as a look taken before
// entering the interpreter saw it. Only ever used to keep a module: a stale
// look may not decide a reload, so a change is examined again under the lock.
bool loaded_as_seen(PyObject *module, apr_time_t seen)
{
    if (seen < 0)
        return false;
    PyRef recorded = module_attribute(module, "__mtime__");
    if (!recorded || !PyLong_Check(recorded.get()))
        return false;
    long long loaded = PyLong_AsLongLong(recorded.get());
    if (loaded == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return loaded == static_cast<long long>(seen);
}

// The script's module in the current interpreter, loaded or reloaded as
// its file says; null (reported) when it cannot be loaded. seen is the
// file's time as looked at before the GIL was taken, or -1.
PyRef get_auxiliary_module(request_rec *r, RequestSettings *settings, const ScriptRef *script,
                           const char *group, apr_time_t seen)
{
    const char *name = script_module_name(r->pool, script->script);
    ScriptLoadLock loading;
    PyObject *modules = PyImport_GetModuleDict();
    PyRef module = PyRef::borrow(PyDict_GetItemString(modules, name));
    bool found = bool(module);
    if (found && settings->script_reloading && !loaded_as_seen(module.get(), seen) &&
        script_needs_reload(r->pool, r, script->script, module.get(), nullptr)) {
        module.reset();
        PyDict_DelItemString(modules, name);
        PyErr_Clear();
    }
    if (!module)
        module = PyRef::steal(
            load_script_module(r->pool, r, name, found, script->script, "", group));
    loading.unlock();
    report(r, script);
    return module;
}

// False when closing the error stream failed (reported): the script's
// answer is then not trusted.
bool finish_auth_object(AuthObject *auth, const ScriptRef *script)
{
    request_rec *r = auth->request;
    auth->request = nullptr;
    report(r, script);
    PyRef close = optional_attribute(auth->errors, "close");
    PyRef closed = PyRef::steal(close ? PyObject_CallNoArgs(close.get()) : nullptr);
    if (!close && !PyErr_Occurred())
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute 'close'",
                     Py_TYPE(auth->errors)->tp_name);
    bool clean = !PyErr_Occurred();
    report(r, script);
    return clean;
}

struct ScriptCall {
    request_rec *request;
    RequestSettings *settings;
    const ScriptRef *script;
    PyTypeObject *type;        // &AuthType or &DispatchType
    int failure;               // the result when the script cannot be consulted
    const char *entry;         // looked up first; null when the body looks itself
    const char *missing;       // message when entry is missing, with the path
};

// Enters the script's interpreter, finds the module and the entry point,
// makes the object and the environ, runs body(entry, module dict, object,
// environ), finishes the object and leaves. body may leave a Python error
// pending: it is reported here with the script's path.
template <typename Body>
int call_script_entry(const ScriptCall &call, Body body)
{
    request_rec *r = call.request;
    GroupOrigin origin;
    const char *group = auxiliary_script_group(r, call.script, &origin);
    // What may block is looked up before the GIL is taken: a release of the
    // GIL under load costs a thread switch each way.
    const apr_table_t *variables =
        call.type == &AuthType ? auth_variables(r, call.settings) : nullptr;
    apr_finfo_t info;
    apr_time_t seen = call.settings->script_reloading &&
                              apr_stat(&info, call.script->script, APR_FINFO_MTIME, r->pool) ==
                                  APR_SUCCESS
                          ? info.mtime
                          : -1;
    InterpreterEntry interp(group, origin);
    if (!interp) {
        // A refusal by the interpreter limit the registry has logged.
        if (!interpreter_limit_reached(group, origin))
            server_log(APLOG_CRIT, 0, r, "Cannot acquire interpreter '%s'.", group);
        return call.failure;
    }

    int result = call.failure;
    if (PyRef module = get_auxiliary_module(r, call.settings, call.script, group, seen)) {
        PyObject *dict = PyModule_GetDict(module.get());
        PyRef entry = PyRef::borrow(call.entry ? PyDict_GetItemString(dict, call.entry)
                                               : nullptr);
        if (call.entry && !entry) {
            server_log(APLOG_ERR, 0, r, call.missing, call.script->script);
        } else if (PyRef object = new_auth_object(call.type, r, call.settings)) {
            auto *auth = reinterpret_cast<AuthObject *>(object.get());
            PyRef environ = call.type == &AuthType
                                ? build_auth_environ(auth, group, variables)
                                : build_dispatch_environ(auth, group);
            if (environ)
                result = body(entry.get(), dict, environ.get());
            if (!finish_auth_object(auth, call.script))
                result = call.failure;
        }
        report(r, call.script);
    }
    return result;
}

PyRef call_with(PyObject *function, PyObject *environ, const char *first, const char *second)
{
    PyRef one = latin1(first);
    PyRef two = second ? latin1(second) : PyRef();
    if (!one || (second && !two))
        return PyRef();
    if (second)
        return PyRef::steal(
            PyObject_CallFunctionObjArgs(function, environ, one.get(), two.get(), nullptr));
    return PyRef::steal(PyObject_CallFunctionObjArgs(function, environ, one.get(), nullptr));
}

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
    PyRef bytes = PyRef::steal(PyUnicode_AsLatin1String(name));
    if (!bytes) {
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
            if (PyUnicode_Check(result.get())) {
                bytes = PyRef::steal(PyUnicode_AsLatin1String(result.get()));
                if (!bytes) {
                    PyErr_SetString(PyExc_TypeError,
                                    "Digest auth provider must return None or string object, "
                                    "value containing non 'latin-1' characters found");
                    return AUTH_GENERAL_ERROR;
                }
            } else if (PyBytes_Check(result.get())) {
                bytes = std::move(result);
            } else {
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
            if (PyUnicode_Check(item.get())) {
                item = PyRef::steal(PyUnicode_AsLatin1String(item.get()));
                if (!item) {
                    PyErr_Clear();
                    server_log(APLOG_ERR, 0, r,
                               "Groups for user returned from '%s' must be an "
                               "iterable sequence of byte strings, value containing non "
                               "'latin-1' characters found",
                               script->script);
                    return HTTP_INTERNAL_SERVER_ERROR;
                }
            }
            if (!PyBytes_Check(item.get())) {
                server_log(APLOG_ERR, 0, r, not_group_names, script->script);
                return HTTP_INTERNAL_SERVER_ERROR;
            }
            apr_table_setn(groups,
                           apr_pstrmemdup(r->pool, PyBytes_AS_STRING(item.get()),
                                          static_cast<apr_size_t>(PyBytes_GET_SIZE(item.get()))),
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
    if (PyUnicode_Check(result)) {
        bytes = PyRef::steal(PyUnicode_AsLatin1String(result));
        if (!bytes) {
            PyErr_Format(PyExc_TypeError,
                         "%s must be a byte string, value containing non 'latin-1' characters "
                         "found",
                         what);
            *failed = true;
            return nullptr;
        }
    } else if (PyBytes_Check(result)) {
        bytes = PyRef::borrow(result);
    } else {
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

void init_auth_types()
{
    init_static_type(AuthType, "vornel.Auth", sizeof(AuthObject), auth_dealloc);
    AuthType.tp_methods = auth_methods;
    init_static_type(DispatchType, "vornel.Dispatch", sizeof(AuthObject), auth_dealloc);
    DispatchType.tp_methods = auth_methods;
}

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
