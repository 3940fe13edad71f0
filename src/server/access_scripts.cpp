// The objects handed to the scripts that decide for the server, the environ
// they see, and call_script_entry, which brackets every call of their entry
// points the same way.
#include "access_scripts.h"

#include "dict_entries.h"
#include "header_names.h"
#include "htaccess_scripts.h"
#include "proxy_headers.h"
#include "python_objects.h"
#include "request_settings.h"
#include "script_loader.h"
#include "ssl_methods.h"
#include "wsgi_interp.h"
#include "wsgi_interp_registry.h"
#include "wsgi_logger.h"

#include <http_core.h>
#include <http_protocol.h>
#include <http_request.h>
#include <util_script.h>

#include <apr_lib.h>
#include <apr_strings.h>

#include <cstring>

namespace vornel {

PyTypeObject AuthType{};
PyTypeObject DispatchType{};

namespace {

// One object for the three auth scripts ("vornel.Auth") and one for the
// dispatch script ("vornel.Dispatch"); both carry the request only while
// the entry point runs.
struct AuthObject {
    PyObject_HEAD
    request_rec *request = nullptr;
    RequestSettings *settings = nullptr;
    PyRef errors;
};

bool expired(const AuthObject *auth)
{
    if (auth->request)
        return false;
    request_expired();
    return true;
}

PyObject *auth_ssl_is_https(PyObject *self, PyObject *args)
{
    auto *auth = reinterpret_cast<AuthObject *>(self);
    return expired(auth) ? nullptr : ssl_is_https_of(auth->request, args);
}

PyObject *auth_ssl_var_lookup(PyObject *self, PyObject *args)
{
    auto *auth = reinterpret_cast<AuthObject *>(self);
    return expired(auth) ? nullptr : ssl_var_lookup_of(auth->request, args);
}

PyMethodDef auth_methods[] = {
    {"ssl_is_https", auth_ssl_is_https, METH_VARARGS, nullptr},
    {"ssl_var_lookup", auth_ssl_var_lookup, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Null with an error pending when the object or its stream cannot be made.
ObjectRef<AuthObject> new_auth_object(PyTypeObject *type, request_rec *r,
                                      RequestSettings *settings)
{
    ObjectRef<AuthObject> auth = new_object<AuthObject>(type);
    if (!auth)
        return auth;
    auth->request = r;
    auth->settings = settings;
    auth->errors = make_log_stream(r, error_stream_level);
    if (!auth->errors)
        return ObjectRef<AuthObject>();
    return auth;
}

// -- environ ------------------------------------------------------------------

bool put_text(PyObject *dict, const char *key, const char *text)
{
    return !text || put(dict, key, decode_latin1(text));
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
    if (!put(environ, "wsgi.errors", auth->errors))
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
                          : decode_latin1(items[i].val);
        if (!put(e, items[i].key, std::move(value)))
            return PyRef();
    }
    bool built =
        put(e, "apache.version", PyRef::steal(Py_BuildValue("(iii)", AP_SERVER_PATCHLEVEL_CSV))) &&
        put(e, "vornel.version", PyRef::steal(Py_BuildValue("(iii)", VORNEL_VERSION_CSV))) &&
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
        PyRef value = items[i].val ? decode_latin1(items[i].val) : PyRef::borrow(Py_None);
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
        module = load_script_module(r->pool, r, name, found, script->script, "", group);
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
    PyRef close = optional_attribute(auth->errors.get(), "close");
    PyRef closed = PyRef::steal(close ? PyObject_CallNoArgs(close.get()) : nullptr);
    if (!close && !PyErr_Occurred())
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute 'close'",
                     Py_TYPE(auth->errors.get())->tp_name);
    bool clean = !PyErr_Occurred();
    report(r, script);
    return clean;
}

}  // namespace

int call_script_entry(const ScriptCall &call, ScriptBody body)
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
        } else if (ObjectRef<AuthObject> object = new_auth_object(call.type, r, call.settings)) {
            AuthObject *auth = object.get();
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
    PyRef one = decode_latin1(first);
    PyRef two = second ? decode_latin1(second) : PyRef();
    if (!one || (second && !two))
        return PyRef();
    if (second)
        return PyRef::steal(
            PyObject_CallFunctionObjArgs(function, environ, one.get(), two.get(), nullptr));
    return PyRef::steal(PyObject_CallFunctionObjArgs(function, environ, one.get(), nullptr));
}

void init_auth_types()
{
    init_static_type(AuthType, "vornel.Auth", sizeof(AuthObject), delete_object<AuthObject>);
    AuthType.tp_methods = auth_methods;
    init_static_type(DispatchType, "vornel.Dispatch", sizeof(AuthObject),
                     delete_object<AuthObject>);
    DispatchType.tp_methods = auth_methods;
}

}  // namespace vornel
