// The request's CGI variables: what the application sees as its environ.
#include "vornel.h"

#include <http_core.h>
#include <http_protocol.h>
#include <mod_ssl.h>
#include <util_filter.h>
#include <util_script.h>

#include <apr_lib.h>
#include <apr_optional.h>
#include <apr_strings.h>

#include <cstring>
#include <vector>

namespace vornel {

namespace {

// Looked up on first use, without a lock: threads that race store the same
// pointer.
APR_OPTIONAL_FN_TYPE(ssl_is_https) *ssl_is_https_function = nullptr;

bool is_plain_header_name(const char *name)
{
    for (const char *c = name; *c; ++c) {
        if (!apr_isalnum(*c) && *c != '-')
            return false;
    }
    return true;
}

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

bool connection_is_ssl(request_rec *r)
{
    if (!ssl_is_https_function)
        ssl_is_https_function = APR_RETRIEVE_OPTIONAL_FN(ssl_is_https);
    return ssl_is_https_function && ssl_is_https_function(r->connection);
}

}  // namespace

void build_cgi_environment(request_rec *r)
{
    const RequestSettings *settings = request_settings_of(r);
    apr_table_t *env = r->subprocess_env;

    remove_ambiguous_headers(r);
    ap_add_cgi_vars(r);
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
    apr_table_setn(env, "vornel.script_name", apr_table_get(env, "SCRIPT_NAME"));
    apr_table_setn(env, "vornel.path_info", apr_table_get(env, "PATH_INFO"));

    apply_trusted_proxy_headers(r);

    if (connection_is_ssl(r))
        apr_table_set(env, "HTTPS", "1");

    apr_table_setn(env, "vornel.process_group", settings->process_group);
    apr_table_setn(env, "vornel.application_group", settings->application_group);
    apr_table_setn(env, "vornel.callable_object", settings->callable_object);
    apr_table_setn(env, "vornel.request_handler", r->handler);
    apr_table_setn(env, "vornel.handler_script", settings->handler_script);
    apr_table_setn(env, "vornel.script_reloading",
                   apr_psprintf(r->pool, "%d", settings->script_reloading));
    apr_table_setn(env, "vornel.enable_sendfile",
                   apr_psprintf(r->pool, "%d", settings->enable_sendfile));
    apr_table_setn(env, "vornel.ignore_activity",
                   apr_psprintf(r->pool, "%d", settings->ignore_activity));
    apr_table_setn(env, "vornel.request_start",
                   apr_psprintf(r->pool, "%" APR_INT64_T_FMT, r->request_time));

    if (!r->log_id)
        ap_run_generate_log_id(r->connection, r, &r->log_id);
    if (r->log_id)
        apr_table_setn(env, "vornel.request_id", r->log_id);
    if (r->connection->log_id)
        apr_table_setn(env, "vornel.connection_id", r->connection->log_id);
}

}  // namespace vornel
