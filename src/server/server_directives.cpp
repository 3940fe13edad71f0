// Directives that configure the Python runtime and other process-wide
// behaviour. They are accepted only in the main server's context.
#include <Python.h>

#include "server_directives.h"

#include "module_records.h"

#include <apr_strings.h>
#include <http_core.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace vornel {

// The result doubles as the value stored in a settings field, so failure has to be negative: "oN"
// gives 1, "off" gives 0, and "yes" or "1" gives -1. Callers test for a value below 0 before they
// store anything.
int parse_on_off(const char *word)
{
    if (strcasecmp(word, "Off") == 0)
        return 0;
    if (strcasecmp(word, "On") == 0)
        return 1;
    return -1;
}

// Takes the directive's name from the command record, so one helper serves every On/Off directive.
// The text is allocated in cmd->pool and needs no freeing.
const char *on_off_error(cmd_parms *cmd)
{
    return apr_pstrcat(cmd->pool, cmd->cmd->name, " must be one of: Off | On", nullptr);
}

namespace {

// Checks the context and returns the record to write, or null with *error set.
ServerSettings *main_settings_for(cmd_parms *cmd, const char **error)
{
    *error = ap_check_cmd_context(cmd, GLOBAL_ONLY);
    // GLOBAL_ONLY refuses virtual host and per-directory contexts, so cmd->server is the main
    // server whenever a record is returned.
    return *error ? nullptr : server_settings_of(cmd->server);
}

// The member pointer picks which int field to write, which lets each On/Off directive be a single
// call. The field is written only after both the context and the word have passed, so a refused
// directive leaves the earlier value in place.
const char *set_server_flag(cmd_parms *cmd, const char *arg, int ServerSettings::*field)
{
    const char *error;
    ServerSettings *settings = main_settings_for(cmd, &error);
    if (!settings)
        return error;
    int value = parse_on_off(arg);
    if (value < 0)
        return on_off_error(cmd);
    settings->*field = value;
    return nullptr;
}

// Text counterpart of set_server_flag, without a check of the content. The pointer itself is
// stored, not a copy, so the argument must live as long as the settings record.
const char *set_server_text(cmd_parms *cmd, const char *arg, const char *ServerSettings::*field)
{
    const char *error;
    ServerSettings *settings = main_settings_for(cmd, &error);
    if (!settings)
        return error;
    settings->*field = arg;
    return nullptr;
}

// Accepts empty text, the exact lower-case word "random", or a decimal number that fits in 32
// bits.
bool is_valid_hash_seed(const char *text)
{
    if (*text == '\0' || strcmp(text, "random") == 0)
        return true;
    char *end = nullptr;
    // Cleared first because the conversion sets errno only on overflow; a stale ERANGE would
    // otherwise reject a good number.
    errno = 0;
    unsigned long seed = PyOS_strtoul(text, &end, 10);
    // The end test refuses trailing characters: "12x" stops at the x. Where unsigned long has 64
    // bits, 4294967296 converts without ERANGE and is caught by the comparison; where it has 32,
    // ERANGE catches it.
    return *end == '\0' && errno != ERANGE && seed <= 4294967295UL;
}

}  // namespace

// The unnamed second parameter, the per-directory record, goes unused here and in the directives
// below, since these values belong to the server record.
const char *set_verbose_debugging(cmd_parms *cmd, void *, const char *arg)
{
    return set_server_flag(cmd, arg, &ServerSettings::verbose_debugging);
}

const char *set_child_cpu_affinity(cmd_parms *cmd, void *, const char *arg)
{
    return set_server_flag(cmd, arg, &ServerSettings::child_cpu_affinity);
}

const char *set_dont_write_bytecode(cmd_parms *cmd, void *, const char *arg)
{
    return set_server_flag(cmd, arg, &ServerSettings::dont_write_bytecode);
}

const char *set_destroy_interpreter(cmd_parms *cmd, void *, const char *arg)
{
    return set_server_flag(cmd, arg, &ServerSettings::destroy_interpreter);
}

const char *set_restrict_stdin(cmd_parms *cmd, void *, const char *arg)
{
    return set_server_flag(cmd, arg, &ServerSettings::restrict_stdin);
}

const char *set_restrict_stdout(cmd_parms *cmd, void *, const char *arg)
{
    return set_server_flag(cmd, arg, &ServerSettings::restrict_stdout);
}

const char *set_restrict_signal(cmd_parms *cmd, void *, const char *arg)
{
    return set_server_flag(cmd, arg, &ServerSettings::restrict_signal);
}

const char *set_case_sensitivity(cmd_parms *cmd, void *, const char *arg)
{
    return set_server_flag(cmd, arg, &ServerSettings::case_sensitivity);
}

const char *set_server_metrics(cmd_parms *cmd, void *, const char *arg)
{
    return set_server_flag(cmd, arg, &ServerSettings::server_metrics);
}

// Has its own word pair instead of On/Off, matched without regard to case and stored as 0 or 1.
// Any other word returns the error before the field is touched.
const char *set_server_metrics_scope(cmd_parms *cmd, void *, const char *arg)
{
    const char *error;
    ServerSettings *settings = main_settings_for(cmd, &error);
    if (!settings)
        return error;
    if (strcasecmp(arg, "VirtualHost") == 0)
        settings->server_metrics_scope = 0;
    else if (strcasecmp(arg, "Server") == 0)
        settings->server_metrics_scope = 1;
    else
        return "WSGIServerMetricsScope must be one of: VirtualHost | Server";
    return nullptr;
}

const char *add_python_warnings(cmd_parms *cmd, void *, const char *arg)
{
    const char *error;
    ServerSettings *settings = main_settings_for(cmd, &error);
    if (!settings)
        return error;
    // Created by the first directive; later ones append in the order they are read. Five is only
    // the initial capacity, as APR arrays grow when pushed to.
    if (!settings->python_warnings)
        settings->python_warnings = apr_array_make(settings->pool, 5, sizeof(const char *));
    // Copied into the pool that also holds the array, so the entries last as long as the array
    // does.
    APR_ARRAY_PUSH(settings->python_warnings, const char *) = apr_pstrdup(settings->pool, arg);
    return nullptr;
}

const char *set_python_optimize(cmd_parms *cmd, void *, const char *arg)
{
    const char *error;
    ServerSettings *settings = main_settings_for(cmd, &error);
    if (!settings)
        return error;
    // atoi reports no errors: "2" gives 2, while a word without leading digits gives 0.
    settings->python_optimize = atoi(arg);
    return nullptr;
}

const char *set_python_home(cmd_parms *cmd, void *, const char *arg)
{
    return set_server_text(cmd, arg, &ServerSettings::python_home);
}

const char *set_python_path(cmd_parms *cmd, void *, const char *arg)
{
    const char *error;
    ServerSettings *settings = main_settings_for(cmd, &error);
    if (!settings)
        return error;
    // Built on each call, because the next WSGIPythonPath directive may need it to name the place
    // it replaces.
    const char *origin = apr_psprintf(cmd->pool, "line %d of %s", cmd->directive->line_num,
                                      cmd->directive->filename);
    // Two sites' lines pasted into one server: the later path alone is used.
    // Said once per start (the first reading, or apache2 -t) and at restarts.
    if (settings->python_path && ap_state_query(AP_SQ_CONFIG_GEN) != 1)
        ap_log_error(APLOG_MARK, APLOG_WARNING, 0, nullptr,
                     "vornel (pid=%d): WSGIPythonPath on %s replaces the one on %s: the server "
                     "has one search path; give each site its own with python-path= on its "
                     "WSGIScriptAlias.",
                     getpid(), origin, settings->python_path_origin);
    // Path and origin change together, and only after the warning, which still needs the previous
    // origin.
    settings->python_path = arg;
    settings->python_path_origin = origin;
    return nullptr;
}

const char *set_python_eggs(cmd_parms *cmd, void *, const char *arg)
{
    return set_server_text(cmd, arg, &ServerSettings::python_eggs);
}

const char *set_newrelic_config_file(cmd_parms *cmd, void *, const char *arg)
{
    return set_server_text(cmd, arg, &ServerSettings::newrelic_config_file);
}

const char *set_newrelic_environment(cmd_parms *cmd, void *, const char *arg)
{
    return set_server_text(cmd, arg, &ServerSettings::newrelic_environment);
}

const char *set_python_hash_seed(cmd_parms *cmd, void *, const char *arg)
{
    const char *error;
    ServerSettings *settings = main_settings_for(cmd, &error);
    if (!settings)
        return error;
    if (!is_valid_hash_seed(arg))
        return "WSGIPythonHashSeed must be \"random\" or an integer in range [0; 4294967295]";
    // Kept as text rather than as a number, since "random" has no numeric form; the check above
    // has already limited what can be stored.
    settings->python_hash_seed = arg;
    return nullptr;
}

}  // namespace vornel
