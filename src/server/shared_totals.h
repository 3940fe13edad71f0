// Server-wide request totals in memory shared by the parent and every child,
// with each child's memory, CPU and open connections.
//
// The parent maps it at post-config, sized from the processing model's hard
// limits like the scoreboard, and keeps it across restarts on its process
// pool: children only ever add to it, so the totals never go down while the
// server runs. Each worker position of the scoreboard has a slot of its own,
// written by that worker with relaxed atomic additions and no lock; anyone
// reads. Application groups are numbered in a fixed table shared by all
// children; names beyond it share the overflow row.
#ifndef VORNEL_SHARED_TOTALS_H
#define VORNEL_SHARED_TOTALS_H

#include <apr_pools.h>
#include <apr_time.h>
#include <httpd.h>

#include <cstdint>
#include <sys/types.h>

namespace vornel {

// Request-time buckets of the totals: the upper bounds 0.005 s doubling up
// to 40.96 s, then everything above (time_bucket_index's 0 to 14).
inline constexpr int total_bucket_count = 15;
// Named rows of the group table; one more row takes every other name.
inline constexpr int named_group_capacity = 31;
inline constexpr int group_row_count = named_group_capacity + 1;
// Room for a name and its NUL; a longer name is counted in the overflow row.
inline constexpr int group_name_size = 192;
inline constexpr const char *overflow_group_label = "(other)";

// The scoreboard position of the worker serving `connection`: its process's
// row and its thread within the row. False for a connection without one (a
// secondary connection of a multiplexing protocol).
bool scoreboard_position(const conn_rec *connection, int *process, int *thread);

// Maps the totals, or finds those of the previous reading of the
// configuration when their layout still fits; the parent calls it at every
// post-config. False (logged) when the memory cannot be had: the server then
// runs without server-wide totals.
bool attach_shared_totals(server_rec *server);

// What the request watchdog found of a request.
struct TimeoutOutcome {
    bool timed_out;       // it ran past its WSGIRequestTimeout
    bool found_blocked;   // and was then waiting in a call outside Python
};

// Adds a finished WSGI request to the calling worker's slot: its group, the
// time since it arrived, the bytes sent and what the watchdog found of it.
// No lock; any thread. Returns the
// child's scoreboard position when the calling thread is the one to publish
// the child's memory and CPU now (once a second), else -1.
int record_request_totals(request_rec *request, const char *application_group,
                          apr_time_t duration, uint64_t bytes_sent, TimeoutOutcome timeout);

// Publishes the calling child's memory and CPU figures; reads /proc, so
// callers holding the GIL release it around this.
void publish_process_figures(int process_index);

// One application group's totals, summed over every worker.
struct GroupTotals {
    char name[group_name_size];
    uint64_t requests;
    uint64_t bytes_sent;
    uint64_t duration_micros;
    uint64_t buckets[total_bucket_count];   // per bucket, not cumulative
    uint64_t timeouts;                      // requests that ran past their WSGIRequestTimeout
    uint64_t timeouts_blocked;              // of those, found blocked outside Python
};

// Fills up to group_row_count rows, one per name (the overflow row last,
// when it has counted anything); the number of rows, or -1 when there are
// no shared totals.
int read_group_totals(GroupTotals *rows);

// Resident memory and CPU of a live child, at most a second old: as it
// published them, or as the system gives them (then kept for the next
// second's callers) for an idle child or one that has served no WSGI request.
// May read /proc: call it without the GIL.
struct ChildFigures {
    int64_t rss;
    int64_t max_rss;
    double cpu_user;
    double cpu_system;
};
ChildFigures child_figures(int process_index, pid_t pid);

// The connections a child holds open, as it last published them (a
// relaxed store with each change). A child that has published none, or a
// slot's earlier child, holds none.
void publish_connections(int process_index, int64_t held);
int64_t connections_held(int process_index, pid_t pid);

// Whether the shared totals exist in this process.
bool shared_totals_attached();

}  // namespace vornel

#endif
