// The request's CGI variables: what the application sees as its environ.
#include "cgi_environment.h"

#include "header_names.h"
#include "module_records.h"
#include "proxy_headers.h"

#include <http_core.h>
#include <http_protocol.h>
#include <http_request.h>
#include <mod_ssl.h>
#include <util_filter.h>
#include <util_script.h>

#include <apr_lib.h>
#include <apr_optional.h>
#include <apr_strings.h>

#include <atomic>
#include <cstring>
#include <strings.h>
#include <vector>

namespace vornel {

namespace {

// Looked up on first use, without a lock: threads that race store the same
// pointer.
APR_OPTIONAL_FN_TYPE(ssl_is_https) *ssl_is_https_function = nullptr;

// Names with "_" or "." could pose as other headers once turned into CGI
// variables, so they never get that far.
void remove_ambiguous_headers(request_rec *r)
{
    const apr_array_header_t *entries = apr_table_elts(r->headers_in);
    const auto *items = reinterpret_cast<const apr_table_entry_t *>(entries->elts);
    apr_array_header_t *doomed = nullptr;
    for (int i = 0; i < entries->nelts; ++i) {
        const char *name = items[i].key;
        if (!name || !*name || is_plain_header_name(name))
            continue;
        if (!doomed)
            doomed = apr_array_make(r->pool, 4, sizeof(const char *));
        APR_ARRAY_PUSH(doomed, const char *) = name;
    }
    for (int i = 0; doomed && i < doomed->nelts; ++i)
        apr_table_unset(r->headers_in, APR_ARRAY_IDX(doomed, i, const char *));
}

void map_head_to_get(request_rec *r, const RequestSettings *settings)
{
    if (r->method_number != M_GET)
        return;
    bool content_filter_first = r->output_filters && r->output_filters->frec &&
                                r->output_filters->frec->ftype < AP_FTYPE_PROTOCOL;
    if (settings->map_head_to_get == 1 ||
        (settings->map_head_to_get == 2 && r->header_only && content_filter_first))
        apr_table_setn(r->subprocess_env, "REQUEST_METHOD", "GET");
}

// Leading slashes shrink to one and inner runs collapse.
void normalise_slashes(request_rec *r, const char *name)
{
    const char *value = apr_table_get(r->subprocess_env, name);
    if (!value || *value != '/')
        return;
    while (value[1] == '/')
        ++value;
    char *copy = apr_pstrdup(r->pool, value);
    ap_no2slash(copy);
    apr_table_setn(r->subprocess_env, name, copy);
}

// Modules whose hooks in the phases of a URI lookup set the file name from
// the URI and the server's configuration alone, or leave it as they find it
// (mod_dir and mod_negotiation act only on directories and missing files).
constexpr const char *lookup_neutral_modules[] = {
    "core.c", "http_core.c", "mod_so.c", "mod_unixd.c", "mod_watchdog.c", "event.c",
    "worker.c", "prefork.c", "mod_log_config.c", "mod_logio.c", "mod_version.c",
    "mod_alias.c", "mod_mime.c", "mod_env.c", "mod_setenvif.c", "mod_headers.c",
    "mod_expires.c", "mod_authz_core.c", "mod_authn_core.c", "mod_auth_basic.c",
    "mod_auth_digest.c", "mod_authn_file.c", "mod_authz_host.c", "mod_authz_user.c",
    "mod_authz_groupfile.c", "mod_access_compat.c", "mod_reqtimeout.c", "mod_filter.c",
    "mod_deflate.c", "mod_status.c", "mod_autoindex.c", "mod_dir.c", "mod_negotiation.c",
    "mod_ssl.c", "mod_http2.c",
};

bool is_lookup_neutral(const char *name)
{
    if (!name)
        return false;
    if (strcmp(name, vornel_module.name) == 0)
        return true;
    for (const char *neutral : lookup_neutral_modules) {
        if (strcmp(name, neutral) == 0)
            return true;
    }
    return false;
}

template <typename Link>
bool hooked_by_neutral_modules(apr_array_header_t *hooks)
{
    const auto *links = hooks ? reinterpret_cast<const Link *>(hooks->elts) : nullptr;
    for (int i = 0; links && i < hooks->nelts; ++i) {
        if (!is_lookup_neutral(links[i].szName))
            return false;
    }
    return true;
}

// Whether every hook a URI lookup runs belongs to a neutral module. The
// hooks are sorted before any request is read and stay so; threads that
// race store the same answer.
bool lookups_are_neutral()
{
    static std::atomic<int> known{-1};
    int answer = known.load(std::memory_order_relaxed);
    if (answer >= 0)
        return answer == 1;
    bool neutral =
        hooked_by_neutral_modules<ap_LINK_create_request_t>(ap_hook_get_create_request()) &&
        hooked_by_neutral_modules<ap_LINK_pre_translate_name_t>(
            ap_hook_get_pre_translate_name()) &&
        hooked_by_neutral_modules<ap_LINK_translate_name_t>(ap_hook_get_translate_name()) &&
        hooked_by_neutral_modules<ap_LINK_map_to_storage_t>(ap_hook_get_map_to_storage()) &&
        hooked_by_neutral_modules<ap_LINK_dirwalk_stat_t>(ap_hook_get_dirwalk_stat()) &&
        hooked_by_neutral_modules<ap_LINK_open_htaccess_t>(ap_hook_get_open_htaccess()) &&
        hooked_by_neutral_modules<ap_LINK_post_perdir_config_t>(
            ap_hook_get_post_perdir_config()) &&
        hooked_by_neutral_modules<ap_LINK_header_parser_t>(ap_hook_get_header_parser()) &&
        hooked_by_neutral_modules<ap_LINK_access_checker_t>(ap_hook_get_access_checker()) &&
        hooked_by_neutral_modules<ap_LINK_access_checker_ex_t>(
            ap_hook_get_access_checker_ex()) &&
        hooked_by_neutral_modules<ap_LINK_force_authn_t>(ap_hook_get_force_authn()) &&
        hooked_by_neutral_modules<ap_LINK_check_user_id_t>(ap_hook_get_check_user_id()) &&
        hooked_by_neutral_modules<ap_LINK_auth_checker_t>(ap_hook_get_auth_checker()) &&
        hooked_by_neutral_modules<ap_LINK_type_checker_t>(ap_hook_get_type_checker()) &&
        hooked_by_neutral_modules<ap_LINK_fixups_t>(ap_hook_get_fixups());
    known.store(neutral ? 1 : 0, std::memory_order_relaxed);
    return neutral;
}

// The server's CGI variables. For PATH_TRANSLATED the server looks
// PATH_INFO up as a URI of its own, in a sub-request. When PATH_INFO is the
// request's whole URI (a script mounted at "/"), that lookup is the one the
// request itself went through: same URI, server and headers, and with
// neutral modules nothing that tells a lookup from the request. Its file
// name and path information are then the request's own, which stand in
// for the sub-request.
void add_cgi_variables(request_rec *r)
{
    char *path_info = r->path_info;
    bool own_lookup = path_info && *path_info && !r->main && !r->prev &&
                      strcmp(r->protocol, "INCLUDED") != 0 && r->filename &&
                      r->finfo.filetype == APR_REG && strcmp(r->uri, path_info) == 0 &&
                      lookups_are_neutral();
    if (!own_lookup) {
        ap_add_cgi_vars(r);
        return;
    }
    // Without path information the server sets everything up to
    // SCRIPT_NAME, in its order; the rest follows as it would set it.
    r->path_info = nullptr;
    ap_add_cgi_vars(r);
    r->path_info = path_info;
    apr_table_t *env = r->subprocess_env;
    apr_table_setn(env, "SCRIPT_NAME",
                   apr_pstrndup(r->pool, r->uri, ap_find_path_info(r->uri, path_info)));
    apr_table_setn(env, "PATH_INFO", path_info);
    apr_table_setn(env, "PATH_TRANSLATED", apr_pstrcat(r->pool, r->filename, path_info, nullptr));
}

// Switches are 0 or 1: their texts need no formatting.
const char *decimal(apr_pool_t *pool, int value)
{
    if (value == 0)
        return "0";
    if (value == 1)
        return "1";
    return apr_psprintf(pool, "%d", value);
}

bool connection_is_ssl(request_rec *r)
{
    if (!ssl_is_https_function)
        ssl_is_https_function = APR_RETRIEVE_OPTIONAL_FN(ssl_is_https);
    return ssl_is_https_function && ssl_is_https_function(r->connection);
}

// Whether a directive or another module has set a variable with the
// module's "vornel." prefix. Where none has, the module's own ones, each
// set once, are added without a search of the table for an earlier one:
// all those names share the table's key checksum, so each search would
// compare the name with every other one of them.
bool has_prefixed_variable(const apr_table_t *env)
{
    const apr_array_header_t *entries = apr_table_elts(env);
    const auto *items = reinterpret_cast<const apr_table_entry_t *>(entries->elts);
    for (int i = 0; i < entries->nelts; ++i) {
        if (items[i].key && strncasecmp(items[i].key, "vornel.", 7) == 0)
            return true;
    }
    return false;
}

}  // namespace

void build_cgi_environment(request_rec *r)
{
    const RequestSettings *settings = request_settings_of(r);
    apr_table_t *env = r->subprocess_env;

    remove_ambiguous_headers(r);
    add_cgi_variables(r);
    ap_add_common_vars(r);
    map_head_to_get(r, settings);

    if (settings->pass_authorization) {
        if (const char *credentials = apr_table_get(r->headers_in, "Authorization"))
            apr_table_setn(env, "HTTP_AUTHORIZATION", credentials);
    }
    if (!apr_table_get(env, "PATH_INFO"))
        apr_table_setn(env, "PATH_INFO", "");
    normalise_slashes(r, "SCRIPT_NAME");
    normalise_slashes(r, "PATH_INFO");
    auto put = has_prefixed_variable(env) ? apr_table_setn : apr_table_addn;
    put(env, "vornel.script_name", apr_table_get(env, "SCRIPT_NAME"));
    put(env, "vornel.path_info", apr_table_get(env, "PATH_INFO"));

    apply_trusted_proxy_headers(r, settings, env);

    if (connection_is_ssl(r))
        apr_table_set(env, "HTTPS", "1");

    put(env, "vornel.process_group", settings->process_group);
    put(env, "vornel.application_group", settings->application_group);
    put(env, "vornel.callable_object", settings->callable_object);
    put(env, "vornel.request_handler", r->handler);
    put(env, "vornel.handler_script", settings->handler_script);
    put(env, "vornel.script_reloading", decimal(r->pool, settings->script_reloading));
    put(env, "vornel.enable_sendfile", decimal(r->pool, settings->enable_sendfile));
    put(env, "vornel.ignore_activity", decimal(r->pool, settings->ignore_activity));
    put(env, "vornel.request_start",
        apr_psprintf(r->pool, "%" APR_INT64_T_FMT, r->request_time));

    if (!r->log_id)
        ap_run_generate_log_id(r->connection, r, &r->log_id);
    if (r->log_id)
        put(env, "vornel.request_id", r->log_id);
    if (r->connection->log_id)
        put(env, "vornel.connection_id", r->connection->log_id);
}

}  // namespace vornel
