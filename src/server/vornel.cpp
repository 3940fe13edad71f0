// The module record, its directive table, and the hooks that run once per
// configuration reading and once per child process.
#include <Python.h>

#include "access_control.h"
#include "child_retirement.h"
#include "configuration.h"
#include "cpu_affinity.h"
#include "python_runtime.h"
#include "request_hooks.h"
#include "request_timeout.h"
#include "script_directives.h"
#include "server_directives.h"
#include "shared_totals.h"

#include <ap_mpm.h>
#include <ap_provider.h>
#include <http_connection.h>
#include <http_protocol.h>
#include <http_request.h>
#include <scoreboard.h>

#include <apr_strings.h>

#include <cstdio>
#include <unistd.h>

namespace vornel {

// Process-wide state, written only by the two hooks below. post_config_hook fills the server, its
// settings, config_pid and the two flags in the process that reads the configuration, and forked
// children inherit them; child_init_hook then sets child_pid and the start time. start_python
// relies on main_server_settings, so a child must not start before a reading has got past the
// hook's early return.
server_rec *main_server = nullptr;
ServerSettings *main_server_settings = nullptr;
// stop_python_with_pool ends Python only where getpid() equals this value. In a forked child the
// two differ, and child_stopping_cleanup does that work instead.
int config_pid = 0;
// end_forked_copy compares this with getpid(): a copy made by os.fork() inherits the value but has
// a pid of its own, so the mismatch gives it away.
int child_pid = 0;
// Both flags end as 0 or 1 and become "wsgi.multithread" and "wsgi.multiprocess" when an
// interpreter's request cache is made, so they must be final before then.
int multithread_flag = 1;
int multiprocess_flag = 1;
apr_time_t process_start_time = 0;

namespace {

// The server's C headers declare directive functions without parameters in
// C++; the cast through void(*)() keeps the compiler quiet about it.
template <typename F>
cmd_func as_cmd_func(F function)
{
    // The cast drops the function's type, so the compiler cannot tell when a handler does not fit
    // its entry. A handler for TAKE1 or RAW_ARGS must take the command parameters, the directory
    // settings and one string, as the server calls it that way.
    return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(function));
}

// The server splits off the single argument itself and rejects the line when there is not exactly
// one, so these handlers need no count check.
template <typename F>
command_rec take1(const char *name, F function, int where, const char *help)
{
    return {name, as_cmd_func(function), nullptr, where, TAKE1, help};
}

// The handler gets the rest of the line unsplit and has to take the words and options apart
// itself. `data` reaches it as the `info` of its command parameters.
template <typename F>
command_rec raw_args(const char *name, F function, void *data, int where, const char *help)
{
    return {name, as_cmd_func(function), data, where, RAW_ARGS, help};
}

// Lets the two alias directives share add_script_alias: the Match form arrives with this as its
// data, the plain one with null. The array is not const because the data field is a plain void
// pointer.
char match_form_marker[] = "*";

int post_config_hook(apr_pool_t *pconf, apr_pool_t *, apr_pool_t *, server_rec *server)
{
    // Unlike pconf, which is cleared for each reading, this pool lasts as long as the process, so
    // a mark left here is still found at the next reading.
    apr_pool_t *process_pool = server->process->pool;
    void *mark = nullptr;

    apr_pool_userdata_get(&mark, "python_init", process_pool);
    if (mark) {
        // Not server_log: main_server is not set for this reading yet.
        ap_log_error(APLOG_MARK, APLOG_CRIT, 0, nullptr,
                     "vornel (pid=%d): The mod_python module can not be used in conjunction "
                     "with vornel 4.0+. Remove the mod_python module from the Apache "
                     "configuration.",
                     getpid());
        // No request is involved here: a result other than OK or DECLINED makes the server give up
        // on this configuration.
        return HTTP_INTERNAL_SERVER_ERROR;
    }

    // The first reading of the configuration in a fresh server only leaves
    // the mark; the values below are recorded from the next reading on.
    mark = nullptr;
    apr_pool_userdata_get(&mark, "wsgi_init", process_pool);
    if (!mark) {
        // The 1 is only a non-null pointer to test for and is never followed; with no cleanup
        // given, nothing tries to free it.
        apr_pool_userdata_set(reinterpret_cast<const void *>(1), "wsgi_init", nullptr,
                              process_pool);
        // A fresh start has no scoreboard yet, or generation 0, and a second reading will follow.
        // When the module is first loaded by a restart, the generation is already 1 or more and no
        // second reading comes, so the hook must go on at once although it found no mark.
        if (!ap_scoreboard_image || ap_scoreboard_image->global->running_generation == 0)
            return OK;
    }

    // One buffer serves both components because the server copies each into pconf; snprintf cuts a
    // version text that is too long.
    char component[128];
    snprintf(component, sizeof(component), "vornel/%s", module_version);
    ap_add_version_component(pconf, component);
    snprintf(component, sizeof(component), "Python/%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    ap_add_version_component(pconf, component);

    main_server = server;
    config_pid = getpid();

    // The flag doubles as the output of both queries. A threaded MPM with at most 25 threads goes
    // from non-zero to 25 to 1; one limited to a single thread ends as 0, and an unthreaded one
    // stays 0 after the first query.
    ap_mpm_query(AP_MPMQ_IS_THREADED, &multithread_flag);
    if (multithread_flag) {
        ap_mpm_query(AP_MPMQ_MAX_THREADS, &multithread_flag);
        multithread_flag = multithread_flag != 1;
    }
    // The same for processes: a limit of 16 children gives 1, and a limit of one gives 0 even
    // though the MPM forks.
    ap_mpm_query(AP_MPMQ_IS_FORKED, &multiprocess_flag);
    if (multiprocess_flag) {
        ap_mpm_query(AP_MPMQ_MAX_DAEMONS, &multiprocess_flag);
        multiprocess_flag = multiprocess_flag != 1;
    }

    main_server_settings = server_settings_of(server);
    attach_shared_totals(server);
    return OK;
}

// Runs in each new child before it takes connections. The hook returns nothing, so a failure can
// only be logged and the child still serves. Cleanups on pchild run in reverse order of
// registration, so the order of the calls below also decides what is stopped first.
void child_init_hook(apr_pool_t *pchild, server_rec *)
{
    child_pid = getpid();
    process_start_time = apr_time_now();

    // Every request takes metrics_lock; without it the child runs no Python
    // and answers 500, as when Python cannot start.
    if (!start_request_accounting(pchild)) {
        server_log(APLOG_CRIT, 0, nullptr,
                   "Cannot create the metrics lock, Python is not started.");
        return;
    }

    // Before Python and any import script: the graceful-stop handler it
    // keeps must be the server's own.
    start_child_retirement(pchild);
    start_child_cpu_affinity(pchild);
    // No result to check: on failure python_started stays 0, and start_child_python returns at
    // once when it sees that.
    start_python(pchild);
    // Import scripts run inside this call, so a slow one delays the child's first request.
    start_child_python(pchild);
    // Stopped by a pre-cleanup of the pool: before Python stops.
    start_request_watchdog(pchild);
}

// These lists hold module source file names and end with a null. The server sorts a phase's hooks
// by them before it looks at the APR_HOOK_ position, and a name whose module is not loaded has no
// effect.
const char *const run_after_mod_python[] = {"mod_python.c", nullptr};
// The first translate_name hook that does not decline settles the URL, so an Alias that matches
// wins over a script alias.
const char *const run_after_mod_alias[] = {"mod_alias.c", nullptr};
const char *const run_before_user_dirs[] = {"mod_userdir.c", "mod_vhost_alias.c", nullptr};
const char *const run_after_mod_ssl[] = {"mod_ssl.c", nullptr};
const char *const run_before_authz_host[] = {"mod_authz_host.c", nullptr};

void register_module_hooks(apr_pool_t *pool)
{
    // Running after mod_python is what lets the hook find that module's mark within the same
    // reading.
    ap_hook_post_config(post_config_hook, run_after_mod_python, nullptr, APR_HOOK_MIDDLE);
    ap_hook_child_init(child_init_hook, run_after_mod_python, nullptr, APR_HOOK_MIDDLE);
    ap_hook_check_config(check_child_retirement_config, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_pre_connection(bind_child_to_its_cpu, nullptr, nullptr, APR_HOOK_REALLY_FIRST);
    ap_hook_post_read_request(spread_connections_over_children, nullptr, nullptr,
                              APR_HOOK_MIDDLE);
    // Last before the handler: the response still goes out after it.
    ap_hook_fixups(retire_child_above_memory_limit, nullptr, nullptr, APR_HOOK_REALLY_LAST);
    ap_hook_translate_name(translate_name_hook, run_after_mod_alias, run_before_user_dirs,
                           APR_HOOK_MIDDLE);
    ap_hook_handler(content_handler, nullptr, nullptr, APR_HOOK_MIDDLE);
    // A provider is looked up by group, name and version together. "wsgi" is the name
    // AuthBasicProvider takes, and "wsgi-group" below is the one used after Require.
    ap_register_provider(pool, AUTHN_PROVIDER_GROUP, "wsgi", AUTHN_PROVIDER_VERSION,
                         &wsgi_authn_provider);
    ap_register_provider(pool, AUTHZ_PROVIDER_GROUP, "wsgi-group", AUTHZ_PROVIDER_VERSION,
                         &wsgi_group_provider);
    ap_hook_access_checker(check_host_access, run_after_mod_ssl, run_before_authz_host,
                           APR_HOOK_MIDDLE);
}

}  // namespace

// The third value of a take1 entry, and the fourth of a raw_args one, says where the directive may
// stand. RSRC_CONF alone keeps it out of directory sections, ACCESS_CONF adds those, and
// OR_FILEINFO or OR_AUTHCFG also admits .htaccess files where AllowOverride permits. The server
// walks the table until it meets a null name, so new entries go before the last one.
const command_rec directive_table[] = {
    raw_args("WSGIScriptAlias", add_script_alias, nullptr, RSRC_CONF,
             "Map location to target WSGI script file."),
    raw_args("WSGIScriptAliasMatch", add_script_alias, match_form_marker, RSRC_CONF,
             "Map location pattern to target WSGI script file."),
    take1("WSGIVerboseDebugging", set_verbose_debugging, RSRC_CONF,
          "Enable/Disable verbose debugging messages."),
    take1("WSGIDontWriteBytecode", set_dont_write_bytecode, RSRC_CONF,
          "Enable/Disable writing of byte code."),
    take1("WSGIPythonWarnings", add_python_warnings, RSRC_CONF,
          "Control Python warning messages."),
    take1("WSGIPythonOptimize", set_python_optimize, RSRC_CONF,
          "Set level of Python compiler optimisations."),
    take1("WSGIPythonHome", set_python_home, RSRC_CONF,
          "Python prefix/exec_prefix absolute path names."),
    take1("WSGIPythonPath", set_python_path, RSRC_CONF, "Python module search path."),
    take1("WSGIPythonEggs", set_python_eggs, RSRC_CONF, "Python eggs cache directory."),
    take1("WSGIPythonHashSeed", set_python_hash_seed, RSRC_CONF, "Python hash seed."),
    take1("WSGIDestroyInterpreter", set_destroy_interpreter, RSRC_CONF,
          "Enable/Disable destruction of Python interpreter."),
    take1("WSGIRestrictStdin", set_restrict_stdin, RSRC_CONF,
          "Enable/Disable restrictions on use of STDIN."),
    take1("WSGIRestrictStdout", set_restrict_stdout, RSRC_CONF,
          "Enable/Disable restrictions on use of STDOUT."),
    take1("WSGIRestrictSignal", set_restrict_signal, RSRC_CONF,
          "Enable/Disable restrictions on use of signal()."),
    take1("WSGICaseSensitivity", set_case_sensitivity, RSRC_CONF,
          "Define whether file system is case sensitive."),
    take1("WSGIApplicationGroup", set_application_group, ACCESS_CONF | RSRC_CONF,
          "Application interpreter group."),
    take1("WSGICallableObject", set_callable_object, OR_FILEINFO,
          "Name of entry point in WSGI script file."),
    raw_args("WSGIImportScript", add_import_script, nullptr, RSRC_CONF,
             "Location of WSGI import script."),
    raw_args("WSGIDispatchScript", set_dispatch_script, nullptr, ACCESS_CONF | RSRC_CONF,
             "Location of WSGI dispatch script."),
    take1("WSGIPassApacheRequest", set_pass_apache_request, ACCESS_CONF | RSRC_CONF,
          "Enable/Disable Apache request object."),
    take1("WSGIPassAuthorization", set_pass_authorization, OR_FILEINFO,
          "Enable/Disable WSGI authorization."),
    take1("WSGIScriptReloading", set_script_reloading, OR_FILEINFO,
          "Enable/Disable script reloading mechanism."),
    take1("WSGIErrorOverride", set_error_override, OR_FILEINFO,
          "Enable/Disable overriding of error pages."),
    take1("WSGIChunkedRequest", set_chunked_request, OR_FILEINFO,
          "Enable/Disable support for chunked requests."),
    take1("WSGIMapHEADToGET", set_map_head_to_get, OR_FILEINFO,
          "Enable/Disable mapping of HEAD to GET."),
    take1("WSGIIgnoreActivity", set_ignore_activity, OR_FILEINFO,
          "Enable/Disable reset of inactvity timeout."),
    take1("WSGIRequestTimeout", set_request_timeout, ACCESS_CONF | RSRC_CONF,
          "Seconds a request may spend in the application, or Off."),
    raw_args("WSGITrustedProxyHeaders", add_trusted_proxy_headers, nullptr, OR_FILEINFO,
             "Specify a list of trusted proxy headers."),
    raw_args("WSGITrustedProxies", add_trusted_proxies, nullptr, OR_FILEINFO,
             "Specify a list of trusted proxies."),
    raw_args("WSGIAccessScript", set_access_script, nullptr, OR_AUTHCFG,
             "Location of WSGI host access script file."),
    raw_args("WSGIAuthUserScript", set_auth_user_script, nullptr, OR_AUTHCFG,
             "Location of WSGI user auth script file."),
    raw_args("WSGIAuthGroupScript", set_auth_group_script, nullptr, OR_AUTHCFG,
             "Location of WSGI group auth script file."),
    take1("WSGIGroupAuthoritative", set_group_authoritative, OR_AUTHCFG,
          "Enable/Disable as being authoritative on groups."),
    raw_args("WSGIHandlerScript", set_handler_script, nullptr, ACCESS_CONF | RSRC_CONF,
             "Location of WSGI handler script file."),
    take1("WSGIServerMetrics", set_server_metrics, RSRC_CONF,
          "Enabled/Disable access to server metrics."),
    take1("WSGIServerMetricsScope", set_server_metrics_scope, RSRC_CONF,
          "Workers whose request details server metrics show: VirtualHost or Server."),
    take1("WSGIMaxChildMemory", set_max_child_memory, RSRC_CONF,
          "Resident size past which a child stops taking connections and exits."),
    take1("WSGIChildCPUAffinity", set_child_cpu_affinity, RSRC_CONF,
          "Enable/Disable running each child on one of the server's CPUs."),
    take1("WSGINewRelicConfigFile", set_newrelic_config_file, RSRC_CONF,
          "New Relic monitoring agent configuration file."),
    take1("WSGINewRelicEnvironment", set_newrelic_environment, RSRC_CONF,
          "New Relic monitoring agent environment."),
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

}  // namespace vornel

extern "C" {

// LoadModule finds this record by its symbol name, hence the C linkage and the default visibility.
// The server refuses to load it when the magic number differs from its own. The fields are
// positional: the create and merge functions for directories come before those for servers, and
// swapping them would compile as long as the types agree.
__attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA vornel_module = {
    20120211,                        // module magic number
    129,                             // minor version
    -1,                              // index, assigned by the server
    __FILE__,                        // the server keeps the part after the last '/'
    nullptr,                         // dynamic load handle
    nullptr,                         // next module
    0x41503234UL,                    // "AP24"
    nullptr,                         // argument rewriter
    vornel::create_dir_settings,
    vornel::merge_dir_settings,
    vornel::create_server_settings,
    vornel::merge_server_settings,
    vornel::directive_table,
    vornel::register_module_hooks,
    0,                               // flags
};

}  // extern "C"

// Named like a Python extension, but not importable outside the server.
PyMODINIT_FUNC PyInit_vornel(void)
{
    // Null with no exception set makes an import fail with SystemError.
    return nullptr;
}
