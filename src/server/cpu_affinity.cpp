// WSGIChildCPUAffinity: the child in scoreboard slot N runs on the
// (N mod count)-th of the CPUs the server was started on.
//
// The threads of a child share one GIL. Spread over several CPUs, each
// hand-over of it is a wake-up from one CPU to another, and the
// interpreter's objects travel between the CPUs' caches with every request;
// on one CPU a hand-over is a switch between two threads there. The parent
// gives a new child the lowest free slot, so the live children stay spread
// evenly over the CPUs; a child given a slot past a gap (another child
// still finishing its connections) takes the CPU with fewest children.
//
// A child learns its slot only from a connection's scoreboard handle, so
// it binds itself at its first connection, threads it has already started
// included; the threads started later inherit the binding.
//
// A bound child uses one CPU at most, and the processing model hands a
// burst of new connections to whichever child's listener wakes first: a
// few long kept-alive connections can gather on one child while the CPUs
// of the others idle. A bound child that holds clearly more than its share
// therefore closes a connection after its response now and then; the
// client's next connection goes to a listener that is free to take it.
#include "cpu_affinity.h"

#include "module_records.h"
#include "platform.h"
#include "shared_totals.h"

#include <http_log.h>
#include <scoreboard.h>

#include <ap_mpm.h>
#include <apr_time.h>

#include <atomic>
#include <cstdint>

#include <unistd.h>

namespace vornel {

namespace {

// Set at child start, before any connection, and only read after.
constexpr int cpu_capacity = 1024;
int server_cpus[cpu_capacity];
int server_cpu_count = 0;

// The index in server_cpus of each CPU of the machine; -1 for the others.
int cpu_index[cpu_capacity];

// The live children other than the one in `own_slot`, and not leaving,
// that run on each of the server's CPUs.
void count_children_per_cpu(int own_slot, int *children)
{
    for (int i = 0; i < server_cpu_count; ++i)
        children[i] = 0;
    const global_score *global = ap_scoreboard_image->global;
    for (int slot = 0; slot < global->server_limit; ++slot) {
        const process_score &process = ap_scoreboard_image->parent[slot];
        if (slot == own_slot || process.pid <= 0 || process.quiescing)
            continue;
        int cpu = platform::single_cpu_of(process.pid);
        if (cpu >= 0 && cpu < cpu_capacity && cpu_index[cpu] >= 0)
            ++children[cpu_index[cpu]];
    }
}

// From child start until the first connection that shows the child's slot.
std::atomic<bool> binding_due{false};

// Set at child start: whether the child counts the connections it holds (a
// child of a threaded model, to be bound).
bool counting_connections = false;
// The child's open connections, counted from its start: the connections
// accepted while the first one binds the child count too.
std::atomic<long long> connections_open{0};
// Once the child runs on its CPU: it spreads its connections then.
std::atomic<bool> bound{false};

// How often a child looks at its share; a child closes at most one
// connection each time.
constexpr apr_time_t spread_interval = apr_time_from_msec(50);
std::atomic<apr_time_t> last_share_look{0};

// The count as it is now, for the other children to read.
void publish_open_connections(int slot)
{
    publish_connections(slot, connections_open.load(std::memory_order_relaxed));
}

apr_status_t forget_connection(void *slot)
{
    connections_open.fetch_sub(1, std::memory_order_relaxed);
    publish_open_connections(static_cast<int>(reinterpret_cast<intptr_t>(slot)));
    return APR_SUCCESS;
}

// A connection of the client's own; the secondary connections of a
// multiplexing protocol live inside one.
void count_connection(conn_rec *connection)
{
    int process = -1;
    int thread = -1;
    if (!counting_connections || connection->master ||
        !scoreboard_position(connection, &process, &thread))
        return;
    connections_open.fetch_add(1, std::memory_order_relaxed);
    publish_open_connections(process);
    apr_pool_cleanup_register(connection->pool,
                              reinterpret_cast<void *>(static_cast<intptr_t>(process)),
                              forget_connection, apr_pool_cleanup_null);
}

void bind_at_first_connection(conn_rec *connection)
{
    int process = -1;
    int thread = -1;
    if (!scoreboard_position(connection, &process, &thread) || !binding_due.exchange(false))
        return;
    int children[cpu_capacity];
    count_children_per_cpu(process, children);
    int cpu = server_cpus[cpu_index_for_slot(process, children, server_cpu_count)];
    if (int error = platform::bind_process_to_cpu(cpu)) {
        server_log(APLOG_WARNING, error, nullptr,
                   "Cannot bind the child in scoreboard slot %d to CPU %d: it runs on any "
                   "CPU of the server's.",
                   process, cpu);
        return;
    }
    server_log(APLOG_INFO, 0, nullptr, "The child in scoreboard slot %d runs on CPU %d.",
               process, cpu);
    bound.store(true, std::memory_order_relaxed);
}

}  // namespace

void start_child_cpu_affinity(apr_pool_t *)
{
    if (!main_server_settings || main_server_settings->child_cpu_affinity != 1)
        return;
    server_cpu_count = platform::allowed_cpus(server_cpus, cpu_capacity);
    if (server_cpu_count == 0) {
        server_log(APLOG_WARNING, 0, nullptr,
                   "Cannot read the CPUs the server may run on: WSGIChildCPUAffinity is not "
                   "applied in this child.");
        return;
    }
    for (int &index : cpu_index)
        index = -1;
    for (int i = 0; i < server_cpu_count; ++i)
        cpu_index[server_cpus[i]] = i;
    // Spreading needs the other children's counts, in the shared memory.
    int threaded = AP_MPMQ_NOT_SUPPORTED;
    ap_mpm_query(AP_MPMQ_IS_THREADED, &threaded);
    counting_connections = threaded != AP_MPMQ_NOT_SUPPORTED && shared_totals_attached();
    binding_due.store(true, std::memory_order_relaxed);
}

int bind_child_to_its_cpu(conn_rec *connection, void *)
{
    if (binding_due.load(std::memory_order_relaxed))
        bind_at_first_connection(connection);
    count_connection(connection);
    return DECLINED;
}

int spread_connections_over_children(request_rec *request)
{
    conn_rec *connection = request->connection;
    if (!counting_connections || !bound.load(std::memory_order_relaxed) || connection->master ||
        connection->keepalive == AP_CONN_CLOSE)
        return DECLINED;
    apr_time_t last = last_share_look.load(std::memory_order_relaxed);
    if (request->request_time - last < spread_interval ||
        !last_share_look.compare_exchange_strong(last, request->request_time,
                                                 std::memory_order_relaxed))
        return DECLINED;
    int own_slot = -1;
    int thread = -1;
    // A child leaving after a graceful restart closes its connections anyway.
    if (!scoreboard_position(connection, &own_slot, &thread) ||
        ap_scoreboard_image->parent[own_slot].quiescing)
        return DECLINED;
    long long own = connections_open.load(std::memory_order_relaxed);
    long long total = 0;
    int children = 0;
    const global_score *global = ap_scoreboard_image->global;
    for (int slot = 0; slot < global->server_limit; ++slot) {
        const process_score &process = ap_scoreboard_image->parent[slot];
        if (process.pid <= 0 || process.quiescing)
            continue;
        ++children;
        total += slot == own_slot ? own : connections_held(slot, process.pid);
    }
    if (!holds_more_than_its_share(own, total, children))
        return DECLINED;
    connection->keepalive = AP_CONN_CLOSE;
    server_log(APLOG_DEBUG, 0, request,
               "The child in scoreboard slot %d holds %lld of the %lld connections of %d "
               "children: this one closes after its response.",
               own_slot, own, total, children);
    return DECLINED;
}

}  // namespace vornel
