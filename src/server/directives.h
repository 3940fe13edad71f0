// Directive functions and the helpers they share.
#ifndef VORNEL_DIRECTIVES_H
#define VORNEL_DIRECTIVES_H

#include "module_records.h"

namespace vornel {

// Parses On/Off without regard to case; -1 for any other word.
int parse_on_off(const char *word);

// "<directive> must be one of: Off | On"
const char *on_off_error(cmd_parms *cmd);

// Server-wide directives.
const char *set_verbose_debugging(cmd_parms *cmd, void *, const char *arg);
// Apache takes a null return as success and a returned string as the error message to report, so
// that string has to outlive the call.
const char *set_dont_write_bytecode(cmd_parms *cmd, void *, const char *arg);
const char *add_python_warnings(cmd_parms *cmd, void *, const char *arg);
// python_optimize begins as not_set, and merge_server_settings does not carry it over: a virtual
// host's merged record shows not_set whatever the main server was given.
const char *set_python_optimize(cmd_parms *cmd, void *, const char *arg);
const char *set_python_home(cmd_parms *cmd, void *, const char *arg);
const char *set_python_path(cmd_parms *cmd, void *, const char *arg);
const char *set_python_eggs(cmd_parms *cmd, void *, const char *arg);
const char *set_python_hash_seed(cmd_parms *cmd, void *, const char *arg);
const char *set_destroy_interpreter(cmd_parms *cmd, void *, const char *arg);
const char *set_restrict_stdin(cmd_parms *cmd, void *, const char *arg);
const char *set_restrict_stdout(cmd_parms *cmd, void *, const char *arg);
const char *set_restrict_signal(cmd_parms *cmd, void *, const char *arg);
// case_sensitivity begins at 0 and not at not_set, so its default cannot be told from an explicit
// 0.
const char *set_case_sensitivity(cmd_parms *cmd, void *, const char *arg);
const char *set_server_metrics(cmd_parms *cmd, void *, const char *arg);
const char *set_server_metrics_scope(cmd_parms *cmd, void *, const char *arg);
const char *set_newrelic_config_file(cmd_parms *cmd, void *, const char *arg);
const char *set_newrelic_environment(cmd_parms *cmd, void *, const char *arg);

// Script mapping, auxiliary script and per-directory directives.
const char *add_script_alias(cmd_parms *cmd, void *, const char *args);
// From here on, a named dir is the per-directory record that Apache passes for the section being
// read, as made by create_dir_settings.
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
// In a merge a request_timeout of 0 counts as given and overrides an outer one; only not_set lets
// the outer value through.
const char *set_request_timeout(cmd_parms *cmd, void *dir, const char *arg);
const char *add_trusted_proxy_headers(cmd_parms *cmd, void *dir, const char *args);
// The merge keeps the innermost trusted_proxies alone, so a section that sets its own must repeat
// any outer entries it still needs.
const char *add_trusted_proxies(cmd_parms *cmd, void *dir, const char *args);
const char *set_access_script(cmd_parms *cmd, void *dir, const char *args);
const char *set_auth_user_script(cmd_parms *cmd, void *dir, const char *args);
const char *set_auth_group_script(cmd_parms *cmd, void *dir, const char *args);
const char *set_group_authoritative(cmd_parms *cmd, void *dir, const char *arg);
// handler_scripts are merged by key: an inner section replaces the entries it names and inherits
// the others.
const char *set_handler_script(cmd_parms *cmd, void *dir, const char *args);

}  // namespace vornel

#endif
