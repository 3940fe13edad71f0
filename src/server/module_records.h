// Records, process-wide values and operations shared by the module's parts;
// free of the Python runtime (python_runtime.h has its side).
#ifndef VORNEL_MODULE_RECORDS_H
#define VORNEL_MODULE_RECORDS_H

#include <httpd.h>
#include <http_config.h>
#include <http_log.h>
#include <ap_regex.h>

#include <apr_hash.h>
#include <apr_tables.h>
#include <apr_thread_mutex.h>
#include <apr_thread_proc.h>
#include <apr_time.h>

#include <cstdint>

#include "vornel_version.h"

extern "C" {
extern module AP_MODULE_DECLARE_DATA vornel_module;
}
APLOG_USE_MODULE(vornel);

namespace vornel {

inline constexpr const char *module_version = VORNEL_VERSION;

// Integer settings hold this until a directive sets them.
inline constexpr int not_set = -1;

// One WSGIScriptAlias or WSGIScriptAliasMatch entry.
struct ScriptMapping {
    const char *location;
    const char *target;
    ap_regex_t *regex;                 // null for the plain form
    const char *process_group;         // always ""
    const char *application_group;     // null when not given; "" for %{GLOBAL}
    const char *callable_object;       // null when not given
    int pass_authorization;            // not_set, 0 or 1
};

// An auxiliary script file with its options.
struct ScriptRef {
    const char *script;
    const char *process_group;
    const char *application_group;
    const char *pass_authorization;    // handler scripts only: "1", "0" or null
    // The directory of the .htaccess file that named the script; null when
    // the server's configuration did. Such a script runs only where Options
    // ExecCGI is in force, in the group htaccess_group_name gives.
    const char *htaccess_directory;
};

// Per-directory settings; also the server-level defaults of the same names.
struct DirSettings {
    apr_pool_t *pool;
    const char *application_group;
    const char *callable_object;
    ScriptRef *dispatch_script;
    int pass_apache_request;
    int pass_authorization;
    int script_reloading;
    int error_override;
    int chunked_request;
    int map_head_to_get;               // 0 Off, 1 On, 2 Auto
    int ignore_activity;
    int request_timeout;               // seconds; 0 Off
    apr_array_header_t *trusted_proxy_headers;   // of const char *
    apr_array_header_t *trusted_proxies;         // of apr_ipsubnet_t *
    ScriptRef *access_script;
    ScriptRef *auth_user_script;
    ScriptRef *auth_group_script;
    int group_authoritative;
    apr_hash_t *handler_scripts;       // handler name -> ScriptRef *
};

// Per-server settings. The main server's copy carries the process-wide
// Python settings; a virtual host's merged copy leaves those at their
// initial values.
struct ServerSettings {
    apr_pool_t *pool;
    apr_array_header_t *script_mappings;         // of ScriptMapping *

    int verbose_debugging;
    apr_array_header_t *python_warnings;         // of const char *
    int python_optimize;
    int dont_write_bytecode;
    const char *python_home;
    const char *python_path;
    const char *python_path_origin;              // "line N of FILE" of its WSGIPythonPath
    const char *python_eggs;
    const char *python_hash_seed;
    int destroy_interpreter;
    int restrict_stdin;
    int restrict_stdout;
    int restrict_signal;
    int case_sensitivity;

    // Server-level defaults for the per-directory settings.
    const char *application_group;
    const char *callable_object;
    ScriptRef *dispatch_script;
    int pass_apache_request;
    int pass_authorization;
    int script_reloading;
    int error_override;
    int chunked_request;
    int map_head_to_get;
    int ignore_activity;
    int request_timeout;
    apr_array_header_t *trusted_proxy_headers;
    apr_array_header_t *trusted_proxies;
    apr_hash_t *handler_scripts;
    // Set when a WSGIRequestTimeout above 0 appears in this server's part of
    // the configuration, its directories included: the child then starts
    // its request watchdog.
    int request_timeouts_configured;

    int server_metrics;
    int server_metrics_scope;   // 1 (Server): every worker's request fields; else the caller's host's
    const char *newrelic_config_file;
    const char *newrelic_environment;

    int child_cpu_affinity;                      // 1: each child on one CPU

    int64_t max_child_memory;                    // bytes; 0: no limit
    const char *max_child_memory_text;           // as written
    const char *max_child_memory_origin;         // "line N of FILE" of its WSGIMaxChildMemory
};

// Where an application group name comes from. A name the configuration
// fixes or bounds (a literal, %{SERVER}, %{HOST} of a ServerName or plain
// ServerAlias, the resource of a plain script alias or of a script file) is
// always served; one a request chooses (the resource of a
// WSGIScriptAliasMatch or handler script URL, %{HOST} of a wildcard alias, a
// request variable, a dispatch script's result) can vary without bound, so
// such names make no more interpreters once a child has its limit of them.
enum class GroupOrigin { configuration, request };

// The settings in force for one request, resolved once and kept as the
// module's request configuration.
struct RequestSettings {
    apr_pool_t *pool;
    const char *process_group;
    const char *application_group;
    GroupOrigin application_group_origin;
    const char *callable_object;
    ScriptRef *dispatch_script;
    int pass_apache_request;
    int pass_authorization;
    int script_reloading;
    int error_override;
    int chunked_request;
    int map_head_to_get;
    int ignore_activity;
    int request_timeout;               // seconds the application may run; 0 for no limit
    apr_array_header_t *trusted_proxy_headers;
    apr_array_header_t *trusted_proxies;
    int enable_sendfile;
    ScriptRef *access_script;
    ScriptRef *auth_user_script;
    ScriptRef *auth_group_script;
    int group_authoritative;
    apr_hash_t *handler_scripts;
    const char *handler_script;
    int32_t daemon_connects;
    int32_t daemon_restarts;
    apr_time_t request_start;
    apr_time_t queue_start;
    apr_time_t daemon_start;
};

inline RequestSettings *request_settings_of(const request_rec *request)
{
    return static_cast<RequestSettings *>(
        ap_get_module_config(request->request_config, &vornel_module));
}

inline ServerSettings *server_settings_of(const server_rec *server)
{
    return static_cast<ServerSettings *>(
        ap_get_module_config(server->module_config, &vornel_module));
}

// The directive table; terminated by an empty entry.
extern const command_rec directive_table[];

// Process-wide values; each process has its own copy. Those without a lock
// named below are set only while the configuration is read or the child
// starts, before any request thread runs, and read without locking after.
extern server_rec *main_server;                  // set at post-config
extern ServerSettings *main_server_settings;     // set at post-config
extern int config_pid;                           // set at post-config
extern int child_pid;                            // set at child start
extern int multithread_flag;                     // set at post-config
extern int multiprocess_flag;                    // set at post-config
extern apr_time_t process_start_time;            // set at child start

// One message against the request, or the main server when there is none,
// after the prefix "vornel (pid=%d): ". When the calling thread holds the GIL
// it is released around the server call.
void server_log(int level, apr_status_t status, const request_rec *request, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// The same for the script-loading messages, whose prefix also names the
// process and application groups.
void script_log(int level, apr_status_t status, const request_rec *request,
                const char *process_group, const char *application_group, const char *format, ...)
    __attribute__((format(printf, 6, 7)));

// A message against a server (a virtual host; the main server when null)
// rather than a request, for a thread that must not touch another thread's
// request: with the prefix when `prefixed`, else as given.
void host_log(int level, const server_rec *server, bool prefixed, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// The message as given, without a prefix: the lines of the Log streams and
// the content handler's refusals.
void log_message(int level, apr_status_t status, const request_rec *request, const char *format,
                 ...) __attribute__((format(printf, 4, 5)));

}  // namespace vornel

#endif
