// Creating and merging the module's configuration records.
#include "configuration.h"

#include "module_records.h"

#include <apr_strings.h>

namespace vornel {

namespace {

// Marks the numeric options as not given. The zero that apr_pcalloc leaves would count as a value
// in inner_or_outer and hide the one set further out. Pointer fields need no line here, because
// null already means not given.
void init_dir_defaults(DirSettings *d)
{
    d->pass_apache_request = not_set;
    d->pass_authorization = not_set;
    d->script_reloading = not_set;
    d->error_override = not_set;
    d->chunked_request = not_set;
    d->map_head_to_get = not_set;
    d->ignore_activity = not_set;
    d->request_timeout = not_set;
    d->group_authoritative = not_set;
}

// Starting point for a fresh record and for a merged one alike, so a field that
// merge_server_settings does not assign falls back to the default given here.
ServerSettings *new_server_settings(apr_pool_t *pool)
{
    // The zeroed memory belongs to the pool: strings, lists and tables start out null, and the
    // record is freed with the pool, not on its own.
    auto *s = static_cast<ServerSettings *>(apr_pcalloc(pool, sizeof(ServerSettings)));
    s->pool = pool;
    s->verbose_debugging = 0;
    s->python_optimize = not_set;
    s->dont_write_bytecode = not_set;
    s->destroy_interpreter = not_set;
    s->restrict_stdin = not_set;
    s->restrict_stdout = not_set;
    s->restrict_signal = not_set;
    s->case_sensitivity = 0;
    s->pass_apache_request = not_set;
    s->pass_authorization = not_set;
    s->script_reloading = not_set;
    s->error_override = not_set;
    s->chunked_request = not_set;
    s->map_head_to_get = not_set;
    s->ignore_activity = not_set;
    s->request_timeout = not_set;
    s->server_metrics = not_set;
    s->server_metrics_scope = not_set;
    return s;
}

// For pointers, null means not given. The chosen pointer is handed on without copying, so what it
// points to must live as long as the merged record.
template <typename T>
T *inner_or_outer(T *inner, T *outer)
{
    return inner ? inner : outer;
}

// For numbers, 0 is a real value: inner 0 over outer 1 gives 0, while inner not_set over outer 1
// gives 1. If neither side was given, not_set stays and the reader of the field has to choose the
// default.
int inner_or_outer(int inner, int outer)
{
    return inner != not_set ? inner : outer;
}

apr_hash_t *overlay_handler_scripts(apr_pool_t *pool, apr_hash_t *base, apr_hash_t *add)
{
    // On a shared key the first table, the inner one, wins: base {a: 1, b: 2} with add {b: 3}
    // gives {a: 1, b: 3} in a new table.
    if (base && add)
        return apr_hash_overlay(pool, add, base);
    // With one table at most, that table itself is returned, so an entry added to it later would
    // show in both records.
    return add ? add : base;
}

apr_array_header_t *copy_mappings(apr_pool_t *pool, const apr_array_header_t *from)
{
    // Only the list is new; its elements are pointers to the same ScriptMapping records. The 20 is
    // initial room, and the array grows beyond it.
    auto *list = apr_array_make(pool, 20, sizeof(ScriptMapping *));
    apr_array_cat(list, from);
    return list;
}

// The per-directory fields that both records carry, merged the same way.
template <typename Record>
void merge_shared_fields(apr_pool_t *pool, Record *to, const Record *base, const Record *add)
{
    // A field present in both records has to be merged here; one left out silently returns to its
    // default after any merge.
    to->application_group = inner_or_outer(add->application_group, base->application_group);
    to->callable_object = inner_or_outer(add->callable_object, base->callable_object);
    to->dispatch_script = inner_or_outer(add->dispatch_script, base->dispatch_script);
    to->pass_apache_request = inner_or_outer(add->pass_apache_request, base->pass_apache_request);
    to->pass_authorization = inner_or_outer(add->pass_authorization, base->pass_authorization);
    to->script_reloading = inner_or_outer(add->script_reloading, base->script_reloading);
    to->error_override = inner_or_outer(add->error_override, base->error_override);
    to->chunked_request = inner_or_outer(add->chunked_request, base->chunked_request);
    to->map_head_to_get = inner_or_outer(add->map_head_to_get, base->map_head_to_get);
    to->ignore_activity = inner_or_outer(add->ignore_activity, base->ignore_activity);
    to->request_timeout = inner_or_outer(add->request_timeout, base->request_timeout);
    to->trusted_proxy_headers =
        inner_or_outer(add->trusted_proxy_headers, base->trusted_proxy_headers);
    // An inner value replaces the outer one whole here, unlike handler_scripts below, which are
    // combined key by key.
    to->trusted_proxies = inner_or_outer(add->trusted_proxies, base->trusted_proxies);
    to->handler_scripts =
        overlay_handler_scripts(pool, base->handler_scripts, add->handler_scripts);
}

}  // namespace

void *create_server_settings(apr_pool_t *pool, server_rec *)
{
    return new_server_settings(pool);
}

// Both inputs stay unchanged. Options such as python_optimize and restrict_stdin are not carried
// over, so the merged record holds their defaults and they must be read from the record they were
// set on.
void *merge_server_settings(apr_pool_t *pool, void *base_conf, void *add_conf)
{
    const auto *base = static_cast<const ServerSettings *>(base_conf);
    const auto *add = static_cast<const ServerSettings *>(add_conf);
    ServerSettings *merged = new_server_settings(pool);

    // A virtual host's own mappings are tried before the main server's.
    if (base->script_mappings && add->script_mappings)
        merged->script_mappings = apr_array_append(pool, add->script_mappings, base->script_mappings);
    else if (base->script_mappings)
        merged->script_mappings = copy_mappings(pool, base->script_mappings);
    else if (add->script_mappings)
        merged->script_mappings = copy_mappings(pool, add->script_mappings);

    merge_shared_fields(pool, merged, base, add);
    // True if either side has it, so an inner section cannot switch it off again.
    merged->request_timeouts_configured =
        base->request_timeouts_configured || add->request_timeouts_configured;
    return merged;
}

void *create_dir_settings(apr_pool_t *pool, char *)
{
    auto *d = static_cast<DirSettings *>(apr_pcalloc(pool, sizeof(DirSettings)));
    d->pool = pool;
    init_dir_defaults(d);
    return d;
}

// Apache applies this repeatedly from the outermost section inwards, so base may itself be the
// result of an earlier merge.
void *merge_dir_settings(apr_pool_t *pool, void *base_conf, void *add_conf)
{
    const auto *base = static_cast<const DirSettings *>(base_conf);
    const auto *add = static_cast<const DirSettings *>(add_conf);
    auto *merged = static_cast<DirSettings *>(create_dir_settings(pool, nullptr));

    merge_shared_fields(pool, merged, base, add);
    // These four fields are merged here because the shared template may only name fields that the
    // server record has too.
    merged->access_script = inner_or_outer(add->access_script, base->access_script);
    merged->auth_user_script = inner_or_outer(add->auth_user_script, base->auth_user_script);
    merged->auth_group_script = inner_or_outer(add->auth_group_script, base->auth_group_script);
    merged->group_authoritative = inner_or_outer(add->group_authoritative, base->group_authoritative);
    return merged;
}

}  // namespace vornel
