// WSGIMaxChildMemory: a child whose resident memory has passed the limit
// leaves the way its processing model lets one child leave on its own,
// finishing what it has, and the server's parent starts a fresh one.
//
// Only prefork gives a child that way. Its children handle AP_SIG_GRACEFUL
// themselves (prefork.c: make_child installs stop_listening), which closes
// the child's listeners, marks the server as stopping and lets the child
// end once the connection in hand is done. The worker and event children
// block every signal but SIGTERM, whose handler does nothing: their main
// thread acts only on the pipe of death, shared by all the children of a
// listener bucket, so a byte written there ends whichever child reads it
// first; and the flags that end one child gracefully (terminate_mode,
// listener_may_exit, the connection count behind MaxConnectionsPerChild)
// are private to the processing model. There the limit is refused.
#include "child_retirement.h"

#include "module_records.h"
#include "platform.h"

#include <apr_strings.h>
#include <http_core.h>
#include <http_log.h>
#include <mpm_common.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include <unistd.h>

namespace vornel {

namespace {

// Set at child start, before any request thread, and only read after.
int64_t memory_limit = 0;
platform::ResidentSizeSource resident_source = {-1, 0};

// Once set, the child has been asked to leave: it is not asked again.
std::atomic<bool> retirement_started{false};

bool retires_by_itself(const char *mpm)
{
    return strcmp(mpm, "prefork") == 0;
}

// MiB to a tenth, rounded up: a size just above the limit never reads as
// the limit itself.
double mebibytes_up(int64_t bytes)
{
    const int64_t tenth = 1024 * 1024 / 10;
    return static_cast<double>((bytes + tenth - 1) / tenth) / 10.0;
}

// prefork's stop_listening, run in this thread before raise() returns: the
// response under way then goes out with "Connection: close" (the server
// reports itself stopping), and the child exits after this connection.
void stop_prefork_child_listening()
{
    raise(AP_SIG_GRACEFUL);
}

// The handler the server installed for the child, taken at child start,
// before any application code ran.
struct sigaction server_graceful_action;

// Whether that handler, a real one, is still in place: the default action
// would end the child at once and cut the request, and a handler an
// application put in its place would not stop the child.
bool server_handles_graceful_signal()
{
    struct sigaction current;
    return sigaction(AP_SIG_GRACEFUL, nullptr, &current) == 0 &&
           current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN &&
           current.sa_handler == server_graceful_action.sa_handler;
}

apr_status_t close_resident_source(void *)
{
    if (resident_source.fd >= 0)
        close(resident_source.fd);
    resident_source.fd = -1;
    return APR_SUCCESS;
}

}  // namespace

const char *set_max_child_memory(cmd_parms *cmd, void *, const char *arg)
{
    if (const char *error = ap_check_cmd_context(cmd, GLOBAL_ONLY))
        return error;
    int64_t bytes = 0;
    if (!parse_memory_size(arg, &bytes))
        return apr_psprintf(cmd->pool,
                            "WSGIMaxChildMemory takes a size above 0 in bytes, or with K, M "
                            "or G for KiB, MiB or GiB: not '%s'",
                            arg);
    ServerSettings *settings = server_settings_of(cmd->server);
    settings->max_child_memory = bytes;
    settings->max_child_memory_text = arg;
    settings->max_child_memory_origin = apr_psprintf(
        cmd->pool, "line %d of %s", cmd->directive->line_num, cmd->directive->filename);
    return nullptr;
}

int check_child_retirement_config(apr_pool_t *, apr_pool_t *, apr_pool_t *, server_rec *server)
{
    const ServerSettings *settings = server_settings_of(server);
    if (!settings->max_child_memory)
        return OK;
    const char *mpm = ap_show_mpm();
    if (retires_by_itself(mpm))
        return OK;
    ap_log_error(APLOG_MARK, APLOG_STARTUP | APLOG_CRIT, 0, nullptr,
                 "vornel (pid=%d): WSGIMaxChildMemory on %s needs the prefork MPM: the %s "
                 "MPM gives a module no way to end one child gracefully.",
                 getpid(), settings->max_child_memory_origin, mpm);
    return HTTP_INTERNAL_SERVER_ERROR;
}

void start_child_retirement(apr_pool_t *pchild)
{
    memory_limit = main_server_settings ? main_server_settings->max_child_memory : 0;
    // httpd -X (DEBUG) serves in the parent itself: leaving would end the
    // server.
    if (!memory_limit || ap_exists_config_define("DEBUG") ||
        ap_exists_config_define("ONE_PROCESS"))
        return;
    sigaction(AP_SIG_GRACEFUL, nullptr, &server_graceful_action);
    resident_source = platform::open_resident_size_source();
    if (resident_source.fd < 0) {
        server_log(APLOG_ERR, 0, nullptr,
                   "Cannot read the resident size of the child: WSGIMaxChildMemory is not "
                   "applied in it.");
        return;
    }
    apr_pool_cleanup_register(pchild, nullptr, close_resident_source,
                              apr_pool_cleanup_null);
}

int retire_child_above_memory_limit(request_rec *request)
{
    // Subrequests and internal redirects belong to a request already checked.
    if (resident_source.fd < 0 || request->main || request->prev ||
        retirement_started.load(std::memory_order_relaxed))
        return DECLINED;
    int64_t resident = platform::resident_bytes(resident_source);
    if (resident <= memory_limit || retirement_started.exchange(true))
        return DECLINED;
    if (!server_handles_graceful_signal()) {
        server_log(APLOG_ERR, 0, request,
                   "Resident memory %.1f MiB is above WSGIMaxChildMemory %s, but the child "
                   "no longer has the server's handler for " AP_SIG_GRACEFUL_STRING
                   ": it goes on serving.",
                   mebibytes_up(resident), main_server_settings->max_child_memory_text);
        return DECLINED;
    }
    server_log(APLOG_WARNING, 0, request,
               "Resident memory %.1f MiB is above WSGIMaxChildMemory %s; the child stops "
               "taking connections and exits when its request in progress is done.",
               mebibytes_up(resident), main_server_settings->max_child_memory_text);
    stop_prefork_child_listening();
    return DECLINED;
}

}  // namespace vornel
