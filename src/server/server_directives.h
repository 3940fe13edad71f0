// Directives that configure the Python runtime and other process-wide
// behaviour, and the On/Off parsing every directive shares.
#ifndef VORNEL_SERVER_DIRECTIVES_H
#define VORNEL_SERVER_DIRECTIVES_H

#include <httpd.h>
#include <http_config.h>

namespace vornel {

// Parses On/Off without regard to case; -1 for any other word.
int parse_on_off(const char *word);

// "<directive> must be one of: Off | On"
const char *on_off_error(cmd_parms *cmd);

// Server-wide directives.
const char *set_verbose_debugging(cmd_parms *cmd, void *, const char *arg);
const char *set_dont_write_bytecode(cmd_parms *cmd, void *, const char *arg);
const char *add_python_warnings(cmd_parms *cmd, void *, const char *arg);
const char *set_python_optimize(cmd_parms *cmd, void *, const char *arg);
const char *set_python_home(cmd_parms *cmd, void *, const char *arg);
const char *set_python_path(cmd_parms *cmd, void *, const char *arg);
const char *set_python_eggs(cmd_parms *cmd, void *, const char *arg);
const char *set_python_hash_seed(cmd_parms *cmd, void *, const char *arg);
const char *set_destroy_interpreter(cmd_parms *cmd, void *, const char *arg);
const char *set_restrict_stdin(cmd_parms *cmd, void *, const char *arg);
const char *set_restrict_stdout(cmd_parms *cmd, void *, const char *arg);
const char *set_restrict_signal(cmd_parms *cmd, void *, const char *arg);
const char *set_case_sensitivity(cmd_parms *cmd, void *, const char *arg);
const char *set_child_cpu_affinity(cmd_parms *cmd, void *, const char *arg);
const char *set_server_metrics(cmd_parms *cmd, void *, const char *arg);
const char *set_server_metrics_scope(cmd_parms *cmd, void *, const char *arg);
const char *set_newrelic_config_file(cmd_parms *cmd, void *, const char *arg);
const char *set_newrelic_environment(cmd_parms *cmd, void *, const char *arg);

}  // namespace vornel

#endif
