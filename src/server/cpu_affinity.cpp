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
#include "cpu_affinity.h"

#include "module_records.h"
#include "platform.h"
#include "shared_totals.h"

#include <http_log.h>
#include <scoreboard.h>

#include <atomic>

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
    binding_due.store(true, std::memory_order_relaxed);
}

int bind_child_to_its_cpu(conn_rec *connection, void *)
{
    if (!binding_due.load(std::memory_order_relaxed))
        return DECLINED;
    int process = -1;
    int thread = -1;
    if (!scoreboard_position(connection, &process, &thread) || !binding_due.exchange(false))
        return DECLINED;
    int children[cpu_capacity];
    count_children_per_cpu(process, children);
    int cpu = server_cpus[cpu_index_for_slot(process, children, server_cpu_count)];
    if (int error = platform::bind_process_to_cpu(cpu))
        server_log(APLOG_WARNING, error, nullptr,
                   "Cannot bind the child in scoreboard slot %d to CPU %d: it runs on any "
                   "CPU of the server's.",
                   process, cpu);
    else
        server_log(APLOG_INFO, 0, nullptr, "The child in scoreboard slot %d runs on CPU %d.",
                   process, cpu);
    return DECLINED;
}

}  // namespace vornel
