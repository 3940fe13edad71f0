// Directives that map URLs to scripts, name auxiliary scripts and set the
// per-request switches.
#ifndef VORNEL_SCRIPT_DIRECTIVES_H
#define VORNEL_SCRIPT_DIRECTIVES_H

#include <httpd.h>
#include <http_config.h>

#include <apr_hash.h>
#include <apr_tables.h>

namespace vornel {

// Each process has its own copy; read without locking once the
// configuration is read.
extern apr_array_header_t *import_scripts;       // of ScriptRef *; set while reading directives
extern apr_hash_t *group_python_paths;          // group -> "dir:dir"; set while reading directives

// Script mapping, auxiliary script and per-directory directives.
const char *add_script_alias(cmd_parms *cmd, void *, const char *args);
const char *set_application_group(cmd_parms *cmd, void *dir, const char *arg);
const char *set_callable_object(cmd_parms *cmd, void *dir, const char *arg);
const char *add_import_script(cmd_parms *cmd, void *, const char *args);
const char *set_dispatch_script(cmd_parms *cmd, void *dir, const char *args);
const char *set_pass_apache_request(cmd_parms *cmd, void *dir, const char *arg);
const char *set_pass_authorization(cmd_parms *cmd, void *dir, const char *arg);
const char *set_script_reloading(cmd_parms *cmd, void *dir, const char *arg);
const char *set_error_override(cmd_parms *cmd, void *dir, const char *arg);
const char *set_chunked_request(cmd_parms *cmd, void *dir, const char *arg);
const char *set_map_head_to_get(cmd_parms *cmd, void *dir, const char *arg);
const char *set_ignore_activity(cmd_parms *cmd, void *dir, const char *arg);
const char *set_request_timeout(cmd_parms *cmd, void *dir, const char *arg);
const char *add_trusted_proxy_headers(cmd_parms *cmd, void *dir, const char *args);
const char *add_trusted_proxies(cmd_parms *cmd, void *dir, const char *args);
const char *set_access_script(cmd_parms *cmd, void *dir, const char *args);
const char *set_auth_user_script(cmd_parms *cmd, void *dir, const char *args);
const char *set_auth_group_script(cmd_parms *cmd, void *dir, const char *args);
const char *set_group_authoritative(cmd_parms *cmd, void *dir, const char *arg);
const char *set_handler_script(cmd_parms *cmd, void *dir, const char *args);

}  // namespace vornel

#endif
