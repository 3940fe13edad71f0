// The settings in force for one request and the expansion of group names
// such as %{GLOBAL}, %{SERVER}, %{RESOURCE} and %{ENV:name}.
#include "request_settings.h"

#include "directive_words.h"
#include "module_records.h"

#include <http_core.h>
#include <httpd.h>

#include <strings.h>

#include <apr_strings.h>

#include <cstdlib>
#include <cstring>

namespace vornel {

namespace {

// The port of a group name is the server's own: the port its ServerName or
// <VirtualHost> address gives, else the one the connection came in on. The
// port of the Host header (which ap_get_server_port takes under
// UseCanonicalName Off) would give a client an interpreter per port it sends.
const char *with_port(request_rec *r, const char *host)
{
    unsigned port = r->server->port ? r->server->port : r->connection->local_addr->port;
    if (port == 80 || port == 443)
        return host;
    return apr_psprintf(r->pool, "%s:%u", host, port);
}

const char *server_form(request_rec *r)
{
    return with_port(r, r->server->server_hostname);
}

bool is_literal_name(const server_rec *s, const char *host)
{
    if (s->server_hostname && strcasecmp(host, s->server_hostname) == 0)
        return true;
    for (int i = 0; s->names && i < s->names->nelts; ++i) {
        if (strcasecmp(host, APR_ARRAY_IDX(s->names, i, const char *)) == 0)
            return true;
    }
    return false;
}

bool is_wildcard_name(const server_rec *s, const char *host)
{
    for (int i = 0; s->wild_names && i < s->wild_names->nelts; ++i) {
        if (ap_strcasecmp_match(host, APR_ARRAY_IDX(s->wild_names, i, const char *)) == 0)
            return true;
    }
    return false;
}

// A group name, hence an interpreter, per host name the client cares to send
// would be without bound: a name the server does not answer to (as its
// ServerName or a ServerAlias; the server keeps host names lower-cased)
// stands for the server's own. A wildcard alias still lets the client choose.
const char *host_form(request_rec *r, GroupOrigin *origin)
{
    const char *host = r->server->server_hostname;
    *origin = GroupOrigin::configuration;
    if (r->hostname && *r->hostname) {
        if (is_literal_name(r->server, r->hostname)) {
            host = r->hostname;
        } else if (is_wildcard_name(r->server, r->hostname)) {
            host = r->hostname;
            *origin = GroupOrigin::request;
        }
    }
    return with_port(r, host);
}

// The resource is one per plain script alias or script file on disk, but one
// per URL where the URL alone picks what runs: a WSGIScriptAliasMatch entry,
// or a handler script, which serves any file of its handler name.
GroupOrigin resource_origin(request_rec *r)
{
    if (apr_table_get(r->notes, "vornel.script_alias_match"))
        return GroupOrigin::request;
    bool script_handler = r->handler && (strcmp(r->handler, "wsgi-script") == 0 ||
                                         strcmp(r->handler, "application/x-httpd-wsgi") == 0);
    return script_handler ? GroupOrigin::configuration : GroupOrigin::request;
}

const char *resource_form(request_rec *r, GroupOrigin *origin)
{
    *origin = resource_origin(r);
    return apr_pstrcat(r->pool, server_form(r), "|", request_resource(r), nullptr);
}

// The name inside %{ENV:name}, or null when the value has another shape.
const char *env_form_name(apr_pool_t *pool, const char *value)
{
    size_t length = 0;
    if (!env_form_name_length(value, &length))
        return nullptr;
    return apr_pstrmemdup(pool, value + sizeof(env_form_prefix) - 1, length);
}

// The request's notes and environment can hold what the request sent
// (SetEnvIf and mod_rewrite copy headers there); the process environment is
// the server's own.
const char *lookup_variable(request_rec *r, const char *name, GroupOrigin *origin)
{
    *origin = GroupOrigin::request;
    if (const char *found = apr_table_get(r->notes, name))
        return found;
    if (const char *found = apr_table_get(r->subprocess_env, name))
        return found;
    *origin = GroupOrigin::configuration;
    return getenv(name);
}

// *origin: on entry where value comes from, on return where the name does.
const char *expand_group(request_rec *r, const char *value, GroupOrigin *origin)
{
    while (true) {
        if (value[0] != '%' || value[1] == '\0')
            return value;
        if (strcmp(value, "%{GLOBAL}") == 0) {
            *origin = GroupOrigin::configuration;
            return "";
        }
        if (strcmp(value, "%{RESOURCE}") == 0)
            return resource_form(r, origin);
        if (strcmp(value, "%{SERVER}") == 0) {
            *origin = GroupOrigin::configuration;
            return server_form(r);
        }
        if (strcmp(value, "%{HOST}") == 0)
            return host_form(r, origin);
        const char *name = env_form_name(r->pool, value);
        if (!name)
            return value;
        GroupOrigin found_origin;
        const char *found = lookup_variable(r, name, &found_origin);
        if (!found)
            return value;
        *origin = found_origin;
        if (found[0] != '%' || strncmp(found, env_form_prefix, sizeof(env_form_prefix) - 1) == 0)
            return found;
        value = found;
    }
}

int chosen(int in_dir, int in_server, int fallback)
{
    if (in_dir >= 0)
        return in_dir;
    return in_server >= 0 ? in_server : fallback;
}

template <typename T>
T *chosen(T *in_dir, T *in_server)
{
    return in_dir ? in_dir : in_server;
}

}  // namespace

const char *expand_application_group(request_rec *r, const char *value, GroupOrigin *origin,
                                     GroupOrigin value_origin)
{
    GroupOrigin ignored;
    GroupOrigin *from = origin ? origin : &ignored;
    *from = value_origin;
    return configured_group_name(r->pool,
                                 value ? expand_group(r, value, from) : resource_form(r, from));
}

const char *expand_process_group(request_rec *r, const char *value)
{
    GroupOrigin ignored = GroupOrigin::configuration;
    return value ? expand_group(r, value, &ignored) : "";
}

const char *expand_script_group(request_rec *r, const char *value, GroupOrigin *origin)
{
    GroupOrigin ignored;
    GroupOrigin *from = origin ? origin : &ignored;
    *from = GroupOrigin::configuration;
    if (!value)
        return "";
    if (value[0] != '%' || value[1] == '\0')
        return value;
    if (strcmp(value, "%{GLOBAL}") == 0)
        return "";
    if (strcmp(value, "%{SERVER}") == 0)
        return server_form(r);
    if (strcmp(value, "%{HOST}") == 0)
        return host_form(r, from);
    return configured_group_name(r->pool, value);
}

const char *auxiliary_script_group(request_rec *r, const ScriptRef *script, GroupOrigin *origin)
{
    // Named when the .htaccess file was read: one per directory.
    if (script->htaccess_directory) {
        if (origin)
            *origin = GroupOrigin::configuration;
        return script->application_group;
    }
    return expand_script_group(r, script->application_group, origin);
}

const char *htaccess_group_name(apr_pool_t *pool, const char *directory)
{
    return apr_pstrcat(pool, htaccess_group_prefix, directory, nullptr);
}

const char *configured_group_name(apr_pool_t *pool, const char *name)
{
    if (!has_htaccess_group_form(name))
        return name;
    return apr_pstrcat(pool, "%", name, nullptr);
}

const char *expand_callable_object(request_rec *r, const char *value)
{
    if (!value)
        return "application";
    if (value[0] != '%')
        return value;
    if (const char *name = env_form_name(r->pool, value)) {
        GroupOrigin ignored;
        if (const char *found = lookup_variable(r, name, &ignored))
            return found;
    }
    return "application";
}

const char *request_resource(request_rec *r)
{
    const char *uri = r->uri ? r->uri : "";
    char *resource;
    if (r->path_info && *r->path_info) {
        size_t i = strlen(uri);
        size_t j = strlen(r->path_info);
        while (i > 0 && j > 0 && uri[i - 1] == r->path_info[j - 1]) {
            --i;
            --j;
            if (uri[i] == '/') {
                while (i > 0 && uri[i - 1] == '/')
                    --i;
            }
        }
        size_t end = i > 0 ? i - 1 : 0;
        while (uri[end] && uri[end] != '/')
            ++end;
        resource = apr_pstrmemdup(r->pool, uri, end);
    } else {
        resource = apr_pstrdup(r->pool, uri);
    }
    if (*resource) {
        while (resource[0] && resource[1] == '/')
            ++resource;
        ap_no2slash(resource);
    }
    ap_str_tolower(resource);
    return resource;
}

RequestSettings *resolve_request_settings(apr_pool_t *pool, request_rec *r)
{
    auto *s = static_cast<RequestSettings *>(apr_pcalloc(pool, sizeof(RequestSettings)));
    const auto *dir = static_cast<const DirSettings *>(
        ap_get_module_config(r->per_dir_config, &vornel_module));
    const ServerSettings *server = server_settings_of(r->server);

    s->pool = pool;
    s->process_group = "";
    s->application_group =
        expand_application_group(r, chosen(dir->application_group, server->application_group),
                                 &s->application_group_origin);
    s->callable_object =
        expand_callable_object(r, chosen(dir->callable_object, server->callable_object));
    s->dispatch_script = chosen(dir->dispatch_script, server->dispatch_script);
    s->pass_apache_request = chosen(dir->pass_apache_request, server->pass_apache_request, 0);
    s->pass_authorization = chosen(dir->pass_authorization, server->pass_authorization, 0);
    s->script_reloading = chosen(dir->script_reloading, server->script_reloading, 1);
    s->error_override = chosen(dir->error_override, server->error_override, 0);
    s->chunked_request = chosen(dir->chunked_request, server->chunked_request, 0);
    s->map_head_to_get = chosen(dir->map_head_to_get, server->map_head_to_get, 2);
    s->ignore_activity = chosen(dir->ignore_activity, server->ignore_activity, 0);
    s->request_timeout = chosen(dir->request_timeout, server->request_timeout, 0);
    s->trusted_proxy_headers = chosen(dir->trusted_proxy_headers, server->trusted_proxy_headers);
    s->trusted_proxies = chosen(dir->trusted_proxies, server->trusted_proxies);
    s->enable_sendfile = 0;
    s->access_script = dir->access_script;
    s->auth_user_script = dir->auth_user_script;
    s->auth_group_script = dir->auth_group_script;
    s->group_authoritative = dir->group_authoritative != not_set ? dir->group_authoritative : 1;
    if (dir->handler_scripts && server->handler_scripts)
        s->handler_scripts = apr_hash_overlay(pool, dir->handler_scripts, server->handler_scripts);
    else
        s->handler_scripts = chosen(dir->handler_scripts, server->handler_scripts);
    s->handler_script = "";
    return s;
}

}  // namespace vornel
