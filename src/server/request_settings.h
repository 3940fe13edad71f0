// The settings in force for one request and the expansion of group names
// such as %{GLOBAL}, %{SERVER}, %{RESOURCE} and %{ENV:name}.
#ifndef VORNEL_REQUEST_SETTINGS_H
#define VORNEL_REQUEST_SETTINGS_H

#include "module_records.h"

namespace vornel {

RequestSettings *resolve_request_settings(apr_pool_t *pool, request_rec *request);
// The group expansions set *origin, when given, to where the name they return
// comes from; value_origin is where `value` itself came from.
const char *expand_application_group(request_rec *request, const char *value,
                                     GroupOrigin *origin = nullptr,
                                     GroupOrigin value_origin = GroupOrigin::configuration);
const char *expand_process_group(request_rec *request, const char *value);
const char *expand_script_group(request_rec *request, const char *value,
                                GroupOrigin *origin = nullptr);
// The group an auxiliary script runs in: its expanded application group, or
// the group of its .htaccess directory.
const char *auxiliary_script_group(request_rec *request, const ScriptRef *script,
                                   GroupOrigin *origin = nullptr);
// "%{HTACCESS}" followed by the directory: the group of the scripts an
// .htaccess file names. No name the server's configuration gives can be one:
// configured_group_name puts a "%" before such a name.
const char *htaccess_group_name(apr_pool_t *pool, const char *directory);
const char *configured_group_name(apr_pool_t *pool, const char *name);
const char *expand_callable_object(request_rec *request, const char *value);
const char *request_resource(request_rec *request);

}  // namespace vornel

#endif
