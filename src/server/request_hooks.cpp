// URL translation for script aliases and the content handler that accepts
// or refuses script requests before they reach Python.
#include "request_hooks.h"

#include "access_control.h"
#include "application_run.h"
#include "cgi_environment.h"
#include "content_length.h"
#include "module_records.h"
#include "request_settings.h"

#include <http_core.h>
#include <http_protocol.h>
#include <http_request.h>

#include <apr_strings.h>

#include <cstring>

namespace vornel {

namespace {

// Characters of the URI that the plain location matches, or 0. A run of
// slashes in the URI matches one slash of the location, and a location
// without a trailing slash matches only at a segment boundary.
size_t match_location(const char *location, const char *uri)
{
    // The two pointers advance separately because slash runs may differ in length, and the result
    // counts URI characters. Location "/app" gives 5 for "//app/x", and 0 for "/apple", where the
    // next character is neither a slash nor the end.
    const char *a = location;
    const char *u = uri;
    while (*a) {
        if (*a == '/') {
            if (*u != '/')
                return 0;
            while (*a == '/')
                ++a;
            while (*u == '/')
                ++u;
        } else {
            // This also stops at the end of the URI, whose terminating null never equals a
            // location character, so `u` cannot run past it.
            if (*u != *a)
                return 0;
            ++a;
            ++u;
        }
    }
    // The first test keeps an empty location from reading before its own start.
    bool ends_with_slash = a > location && a[-1] == '/';
    // After a trailing slash the boundary is already passed: "/static/" matches "/static/x.css"
    // with 8.
    if (ends_with_slash || *u == '\0' || *u == '/')
        return static_cast<size_t>(u - uri);
    return 0;
}

void log_script_error(request_rec *r, const char *message)
{
    log_message(APLOG_ERR, 0, r, "%s: %s", message, r->filename);
}

// translate_name_hook leaves this note when a mapping matches. The server's own alias module uses
// the same note name for other handlers, so its value is compared and not just its presence.
bool forced_by_alias(request_rec *r)
{
    const char *forced = apr_table_get(r->notes, "alias-forced-type");
    return forced && strcasecmp(forced, "wsgi-script") == 0;
}

// A handler script serves any file of its handler name, existing or not.
bool use_handler_script(request_rec *r, RequestSettings *settings)
{
    if (!settings->handler_scripts)
        return false;
    auto *ref = static_cast<ScriptRef *>(
        apr_hash_get(settings->handler_scripts, r->handler, APR_HASH_KEY_STRING));
    if (!ref)
        return false;
    // From here on the handler script replaces the requested file as the code to run. Its optional
    // fields below override a setting only when they are given.
    settings->handler_script = ref->script;
    settings->callable_object = "handle_request";
    if (ref->process_group)
        settings->process_group = expand_process_group(r, ref->process_group);
    if (ref->application_group)
        settings->application_group = expand_application_group(
            r, ref->application_group, &settings->application_group_origin);
    // Any text other than "1" switches this off; a null leaves the resolved setting alone.
    if (ref->pass_authorization)
        settings->pass_authorization = strcmp(ref->pass_authorization, "1") == 0;
    return true;
}

// Carries the matched mapping's options from the notes into the settings. It has to run after the
// settings are resolved, since it writes over them; an absent note leaves the resolved value
// standing.
void apply_alias_notes(request_rec *r, RequestSettings *settings)
{
    if (const char *group = apr_table_get(r->notes, "vornel.process_group"))
        settings->process_group = expand_process_group(r, group);
    if (const char *group = apr_table_get(r->notes, "vornel.application_group"))
        settings->application_group =
            expand_application_group(r, group, &settings->application_group_origin);
    if (const char *callable = apr_table_get(r->notes, "vornel.callable_object"))
        settings->callable_object = callable;
    if (const char *flag = apr_table_get(r->notes, "vornel.pass_authorization"))
        settings->pass_authorization = strcmp(flag, "1") == 0;
}

// Refusals of a script request that the script itself never sees.
int check_script_request(request_rec *r, RequestSettings *settings)
{
    // A script picked by an alias needs no ExecCGI, because the server configuration named it; one
    // reached through its handler name does.
    if (!(ap_allow_options(r) & OPT_EXECCGI) && !forced_by_alias(r)) {
        log_script_error(r, "Options ExecCGI is off in this directory");
        return HTTP_FORBIDDEN;
    }
    if (r->finfo.filetype == APR_NOFILE) {
        log_script_error(r, "Target WSGI script not found or unable to stat");
        return HTTP_NOT_FOUND;
    }
    if (r->finfo.filetype == APR_DIR) {
        log_script_error(r, "Attempt to invoke directory as WSGI application");
        return HTTP_FORBIDDEN;
    }
    if (forced_by_alias(r))
        apply_alias_notes(r, settings);
    return OK;
}

// Returns OK to go on, an HTTP status to refuse, or DONE when the server's input handling has
// dealt with the request. content_handler treats DONE apart from the statuses.
int check_request_body(request_rec *r, const RequestSettings *settings)
{
    if (const char *coding = apr_table_get(r->headers_in, "Transfer-Encoding")) {
        if (strcasecmp(coding, "chunked") != 0) {
            log_script_error(r, apr_psprintf(r->pool,
                                             "Unexpected value for Transfer-Encoding of '%s' "
                                             "supplied. Only 'chunked' supported.",
                                             coding));
            return HTTP_NOT_IMPLEMENTED;
        }
        // Only an explicit 0 refuses chunked bodies; other values let them through.
        if (settings->chunked_request == 0) {
            log_script_error(r, "Received request requiring chunked transfer encoding, but "
                                "optional support for chunked transfer encoding has not been "
                                "enabled.");
            return HTTP_LENGTH_REQUIRED;
        }
    }
    if (const char *declared = apr_table_get(r->headers_in, "Content-Length")) {
        apr_int64_t length = 0;
        if (!parse_content_length(declared, &length)) {
            log_script_error(r, apr_psprintf(r->pool,
                                             "Invalid Content-Length header value of '%s' was "
                                             "supplied.",
                                             declared));
            return HTTP_BAD_REQUEST;
        }
        apr_off_t limit = ap_get_limit_req_body(r);
        // A limit of 0 means unlimited, and a body of exactly the limit passes: with 1000, a
        // length of 1000 goes on and 1001 does not. A chunked body without a declared length is
        // not measured here.
        if (limit != 0 && limit < length) {
            // The server's own input handling refuses the body and answers.
            ap_discard_request_body(r);
            return DONE;
        }
    }
    return OK;
}

}  // namespace

// Maps the URI to a script by the first mapping that matches, so the order of the array decides
// between overlapping ones. The mapping's options travel as request notes, which apply_alias_notes
// reads when the content handler runs.
int translate_name_hook(request_rec *r)
{
    const ServerSettings *server = server_settings_of(r->server);
    apr_array_header_t *mappings = server->script_mappings;
    if (!mappings)
        return DECLINED;
    const char *uri = r->uri;
    // Leaves alone a URI that is not a path, such as the "*" of an OPTIONS request.
    if (*uri && *uri != '/')
        return DECLINED;

    for (int i = 0; i < mappings->nelts; ++i) {
        const ScriptMapping *mapping = APR_ARRAY_IDX(mappings, i, const ScriptMapping *);
        const char *base = mapping->target;
        const char *prefix = mapping->location;
        size_t matched;
        if (mapping->regex) {
            ap_regmatch_t slots[10];
            if (ap_regexec(mapping->regex, uri, 10, slots, 0) != 0)
                continue;
            // A match that ends at offset 0 has consumed nothing of the URI and would give an
            // empty prefix.
            if (slots[0].rm_eo <= 0)
                continue;
            matched = static_cast<size_t>(slots[0].rm_eo);
            prefix = apr_pstrmemdup(r->pool, uri, matched);
            // The target may refer to groups of the match. With pattern "^/([a-z]+)" and target
            // "/srv/$1.wsgi", "/shop/cart" gives a match of 5 characters, base "/srv/shop.wsgi"
            // and the rest "/cart".
            base = ap_pregsub(r->pool, mapping->target, uri, 10, slots);
            if (!base)
                continue;
        } else {
            matched = match_location(mapping->location, uri);
            if (matched == 0)
                continue;
        }

        // For the prefix "/" the slash stays in the rest, as it must separate script and path:
        // "/x" becomes "/srv/app.wsgi/x" and not "/srv/app.wsgix".
        const char *rest = strcmp(prefix, "/") == 0 ? uri : uri + matched;
        r->filename = apr_pstrcat(r->pool, base, rest, nullptr);
        r->handler = "wsgi-script";
        apr_table_setn(r->notes, "alias-forced-type", "wsgi-script");
        // apr_table_setn keeps the pointer without copying, so the mapping's strings must outlive
        // the request.
        if (mapping->process_group)
            apr_table_setn(r->notes, "vornel.process_group", mapping->process_group);
        if (mapping->application_group)
            apr_table_setn(r->notes, "vornel.application_group", mapping->application_group);
        if (mapping->callable_object)
            apr_table_setn(r->notes, "vornel.callable_object", mapping->callable_object);
        // Tells the group expansion that the URL picked the script.
        if (mapping->regex)
            apr_table_setn(r->notes, "vornel.script_alias_match", "1");
        // A value other than 0 or 1 leaves no note, and the resolved setting then stands.
        if (mapping->pass_authorization == 1)
            apr_table_setn(r->notes, "vornel.pass_authorization", "1");
        else if (mapping->pass_authorization == 0)
            apr_table_setn(r->notes, "vornel.pass_authorization", "0");
        return OK;
    }
    return DECLINED;
}

int content_handler(request_rec *r)
{
    if (!r->handler)
        return DECLINED;

    RequestSettings *settings = resolve_request_settings(r->pool, r);
    // The request holds this same pointer, so changes made to the settings below are seen by code
    // that is given only `r`.
    ap_set_module_config(r->request_config, &vornel_module, settings);

    bool script_handler =
        strcmp(r->handler, "wsgi-script") == 0 || strcmp(r->handler, "application/x-httpd-wsgi") == 0;
    // Another handler name is served only if a handler script is registered for it. That path
    // skips check_script_request, so the requested file need not exist.
    if (!script_handler) {
        if (!use_handler_script(r, settings))
            return DECLINED;
    } else if (int refused = check_script_request(r, settings)) {
        return refused;
    }

    // Only an explicit rejection counts here; with the server's default, extra path after the
    // script is accepted.
    if (r->used_path_info == AP_REQ_REJECT_PATH_INFO && r->path_info && *r->path_info) {
        log_script_error(r, "AcceptPathInfo off disallows user's path");
        return HTTP_NOT_FOUND;
    }
    // DONE becomes OK so that the server does not add an error response of its own.
    if (int refused = check_request_body(r, settings))
        return refused == DONE ? OK : refused;

    settings->request_start = r->request_time;
    build_cgi_environment(r);
    // A nonzero status from the dispatch script ends the request before the application runs; zero
    // lets it go on.
    if (settings->dispatch_script) {
        if (int status = run_dispatch_script(r))
            return status;
    }
    return execute_wsgi_request(r);
}

}  // namespace vornel
