// Server-wide request totals in shared memory (see shared_totals.h).
#include "shared_totals.h"

#include "platform.h"
#include "request_times.h"
#include "module_records.h"

#include <ap_mpm.h>
#include <apr_shm.h>
#include <http_log.h>
#include <scoreboard.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace vornel {

namespace {

using Counter = std::atomic<uint64_t>;
static_assert(Counter::is_always_lock_free, "counters shared between processes must be lock-free");
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<int64_t>::is_always_lock_free);

// Pool user data of the parent's process pool: the segment outlives the
// module's own memory, which the server unloads at every restart.
constexpr const char *segment_key = "vornel_shared_totals";
constexpr uint64_t segment_magic = 0x31544c4e524f56ULL;   // "VORNLT1"
// Changed with any change below; a segment of another layout is replaced.
constexpr uint32_t segment_layout = 4;

struct SegmentHeader {
    uint64_t magic;
    uint32_t layout;
    int32_t server_limit;
    int32_t thread_limit;
    int32_t group_rows;
    int32_t name_size;
    int32_t bucket_count;
    uint64_t size;
};

enum GroupState : uint32_t { group_free = 0, group_writing = 1, group_ready = 2 };

struct GroupName {
    std::atomic<uint32_t> state;
    char name[group_name_size];
};

// Memory and CPU of the child in that scoreboard position, at most a second
// old: its request threads publish them, and a scrape that finds them older
// (an idle child) reads them from the system and keeps them here.
struct ProcessRecord {
    std::atomic<int64_t> pid;
    std::atomic<int64_t> rss;
    std::atomic<int64_t> max_rss;
    std::atomic<int64_t> cpu_user_micros;
    std::atomic<int64_t> cpu_system_micros;
    std::atomic<int64_t> updated;   // apr time; the thread that moves it publishes
    // The connections the child `connections_pid` holds open: published by
    // a child with WSGIChildCPUAffinity on, which spreads them over the
    // children.
    std::atomic<int64_t> connections_pid;
    std::atomic<int64_t> connections;
};

struct RowCounts {
    Counter requests;
    Counter bytes_sent;
    Counter duration_micros;
    Counter buckets[total_bucket_count];
    Counter timeouts;
    Counter timeouts_blocked;
};

// A worker's counts, one row per group table row.
struct WorkerSlot {
    RowCounts rows[group_row_count];
};

constexpr size_t aligned(size_t n)
{
    return (n + 63) & ~size_t(63);
}

// Where each part of the segment lies, for the limits it was made for.
struct Layout {
    int server_limit = 0;
    int thread_limit = 0;
    size_t slot_count = 0;      // thread_limit + 1 per process, and one for strays
    size_t groups_offset = 0;
    size_t processes_offset = 0;
    size_t used_offset = 0;
    size_t slots_offset = 0;
    size_t size = 0;
};

Layout layout_for(int server_limit, int thread_limit)
{
    Layout l;
    l.server_limit = server_limit;
    l.thread_limit = thread_limit;
    l.slot_count = static_cast<size_t>(server_limit) * (thread_limit + 1) + 1;
    l.groups_offset = aligned(sizeof(SegmentHeader));
    l.processes_offset = l.groups_offset + aligned(sizeof(GroupName) * group_row_count);
    l.used_offset = l.processes_offset + aligned(sizeof(ProcessRecord) * server_limit);
    l.slots_offset = l.used_offset + aligned(sizeof(Counter) * l.slot_count);
    l.size = l.slots_offset + sizeof(WorkerSlot) * l.slot_count;
    return l;
}

// The segment as this process sees it; set at post-config in the parent and
// inherited by the children. Read-only after that, so read without a lock.
struct Segment {
    char *base = nullptr;
    Layout layout;

    SegmentHeader *header() const { return reinterpret_cast<SegmentHeader *>(base); }
    GroupName *groups() const { return reinterpret_cast<GroupName *>(base + layout.groups_offset); }
    ProcessRecord *processes() const
    {
        return reinterpret_cast<ProcessRecord *>(base + layout.processes_offset);
    }
    // Bit g set once the slot has counted anything in row g.
    Counter *rows_used() const { return reinterpret_cast<Counter *>(base + layout.used_offset); }
    WorkerSlot *slots() const { return reinterpret_cast<WorkerSlot *>(base + layout.slots_offset); }
};
Segment segment;

bool header_fits(const SegmentHeader *h, const Layout &l)
{
    return h->magic == segment_magic && h->layout == segment_layout &&
           h->server_limit == l.server_limit && h->thread_limit == l.thread_limit &&
           h->group_rows == group_row_count && h->name_size == group_name_size &&
           h->bucket_count == total_bucket_count && h->size == l.size;
}

// The scoreboard's limits: the processing model's hard limits.
bool hard_limits(int *server_limit, int *thread_limit)
{
    *server_limit = 0;
    *thread_limit = 0;
    ap_mpm_query(AP_MPMQ_HARD_LIMIT_DAEMONS, server_limit);
    ap_mpm_query(AP_MPMQ_HARD_LIMIT_THREADS, thread_limit);
    return *server_limit > 0 && *thread_limit > 0;
}

// The row of a group name, claiming a free one for a name not yet in the
// table. Two children that claim the same name at once get two rows; the
// readers add rows of one name together.
int group_row(const char *name)
{
    size_t length = strlen(name);
    if (length >= static_cast<size_t>(group_name_size))
        return named_group_capacity;
    GroupName *groups = segment.groups();
    for (int i = 0; i < named_group_capacity; ++i) {
        uint32_t state = groups[i].state.load(std::memory_order_acquire);
        if (state == group_free) {
            if (groups[i].state.compare_exchange_strong(state, group_writing,
                                                        std::memory_order_acquire)) {
                memcpy(groups[i].name, name, length + 1);
                groups[i].state.store(group_ready, std::memory_order_release);
                return i;
            }
        }
        if (state == group_ready && strcmp(groups[i].name, name) == 0)
            return i;
    }
    return named_group_capacity;
}

// Each thread looks up the group of its previous request only by comparing
// the name.
thread_local char last_group_name[group_name_size];
thread_local int last_group_index = -1;

int cached_group_row(const char *name)
{
    if (last_group_index >= 0 && strncmp(last_group_name, name, group_name_size) == 0)
        return last_group_index;
    int row = group_row(name);
    if (strlen(name) < static_cast<size_t>(group_name_size)) {
        strcpy(last_group_name, name);
        last_group_index = row;
    }
    return row;
}

}  // namespace

bool scoreboard_position(const conn_rec *connection, int *process, int *thread)
{
    worker_score *w = connection && connection->sbh
                          ? ap_get_scoreboard_worker(static_cast<ap_sb_handle_t *>(connection->sbh))
                          : nullptr;
    if (!w || !ap_scoreboard_image || !ap_scoreboard_image->servers)
        return false;
    // The workers of all processes lie in one array, row after row.
    const global_score *global = ap_scoreboard_image->global;
    ptrdiff_t position = w - ap_scoreboard_image->servers[0];
    if (position < 0 ||
        position >= static_cast<ptrdiff_t>(global->server_limit) * global->thread_limit)
        return false;
    *process = static_cast<int>(position / global->thread_limit);
    *thread = static_cast<int>(position % global->thread_limit);
    return true;
}

namespace {

// The calling child's scoreboard position, once a request has shown it.
std::atomic<int> own_process_index{-1};

// The slot of the request's worker position; a request without one (a
// secondary connection of a multiplexing protocol) counts in its process's
// spare slot, or in the last slot when not even the process is known.
size_t worker_slot_index(request_rec *request, int *process_index)
{
    const Layout &l = segment.layout;
    int process = -1;
    int thread = -1;
    if (scoreboard_position(request->connection, &process, &thread) &&
        ap_scoreboard_image->global->thread_limit == l.thread_limit &&
        process < static_cast<int>(l.server_limit)) {
        own_process_index.store(process, std::memory_order_relaxed);
        *process_index = process;
        return static_cast<size_t>(process) * (l.thread_limit + 1) + thread;
    }
    int known = own_process_index.load(std::memory_order_relaxed);
    *process_index = known;
    if (known >= 0)
        return static_cast<size_t>(known) * (l.thread_limit + 1) + l.thread_limit;
    return l.slot_count - 1;
}

constexpr apr_time_t publish_interval = APR_USEC_PER_SEC;

// Whether the calling thread is the one to refresh the child's memory and
// CPU: the first to find them a second old moves their time.
bool elected_to_publish(int process_index, apr_time_t now)
{
    ProcessRecord &record = segment.processes()[process_index];
    int64_t updated = record.updated.load(std::memory_order_relaxed);
    bool own = record.pid.load(std::memory_order_relaxed) == getpid();
    if (own && now - updated < publish_interval)
        return false;
    return record.updated.compare_exchange_strong(updated, now, std::memory_order_relaxed);
}

// A whole small file from /proc into `text`; its length, or -1.
ssize_t read_small_file(const char *path, char *text, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, text, size - 1);
    close(fd);
    if (n >= 0)
        text[n] = '\0';
    return n;
}

int64_t status_kib(const char *text, const char *field)
{
    const char *at = strstr(text, field);
    return at ? strtoll(at + strlen(field), nullptr, 10) * 1024 : 0;
}

// A child that has not yet served a WSGI request: what the system says.
ChildFigures figures_from_system(pid_t pid)
{
    ChildFigures f{};
    char path[64];
    char text[2048];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    if (read_small_file(path, text, sizeof text) > 0) {
        f.rss = status_kib(text, "\nVmRSS:");
        f.max_rss = status_kib(text, "\nVmHWM:");
    }
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    if (read_small_file(path, text, sizeof text) > 0) {
        // The fields after the command's closing parenthesis: state is the
        // 3rd field, utime and stime the 14th and 15th.
        const char *rest = strrchr(text, ')');
        unsigned long user = 0, system = 0;
        if (rest &&
            sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
                   &system) == 2) {
            double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
            f.cpu_user = user / ticks;
            f.cpu_system = system / ticks;
        }
    }
    return f;
}

}  // namespace

bool attach_shared_totals(server_rec *server)
{
    segment = Segment{};
    int server_limit, thread_limit;
    if (!hard_limits(&server_limit, &thread_limit))
        return false;
    Layout layout = layout_for(server_limit, thread_limit);
    apr_pool_t *process_pool = server->process->pool;

    void *kept = nullptr;
    apr_pool_userdata_get(&kept, segment_key, process_pool);
    auto *shm = static_cast<apr_shm_t *>(kept);
    if (shm) {
        auto *header = static_cast<SegmentHeader *>(apr_shm_baseaddr_get(shm));
        if (apr_shm_size_get(shm) >= layout.size && header_fits(header, layout)) {
            segment.base = static_cast<char *>(apr_shm_baseaddr_get(shm));
            segment.layout = layout;
            return true;
        }
        // Another layout (limits or module changed at a full restart): start afresh.
        apr_pool_userdata_set(nullptr, segment_key, nullptr, process_pool);
        apr_shm_destroy(shm);
        shm = nullptr;
    }

    // Anonymous, like the scoreboard: the children inherit the mapping.
    apr_status_t status = apr_shm_create(&shm, layout.size, nullptr, process_pool);
    if (status != APR_SUCCESS) {
        ap_log_error(APLOG_MARK, APLOG_ERR, status, server,
                     "vornel (pid=%d): Cannot create the shared memory of the server-wide "
                     "request totals (%lu bytes); they are not kept.",
                     static_cast<int>(getpid()), static_cast<unsigned long>(layout.size));
        return false;
    }
    char *base = static_cast<char *>(apr_shm_baseaddr_get(shm));
    memset(base, 0, layout.size);
    auto *header = reinterpret_cast<SegmentHeader *>(base);
    header->layout = segment_layout;
    header->server_limit = server_limit;
    header->thread_limit = thread_limit;
    header->group_rows = group_row_count;
    header->name_size = group_name_size;
    header->bucket_count = total_bucket_count;
    header->size = layout.size;
    header->magic = segment_magic;
    GroupName &overflow = reinterpret_cast<GroupName *>(base + layout.groups_offset)[named_group_capacity];
    strcpy(overflow.name, overflow_group_label);
    overflow.state.store(group_ready, std::memory_order_release);
    apr_pool_userdata_set(shm, segment_key, nullptr, process_pool);
    segment.base = base;
    segment.layout = layout;
    return true;
}

bool shared_totals_attached()
{
    return segment.base != nullptr;
}

int record_request_totals(request_rec *request, const char *application_group,
                          apr_time_t duration, uint64_t bytes_sent, TimeoutOutcome timeout)
{
    if (!segment.base)
        return -1;
    int process_index = -1;
    size_t slot_index = worker_slot_index(request, &process_index);
    int row = cached_group_row(application_group ? application_group : "");
    RowCounts &counts = segment.slots()[slot_index].rows[row];
    double seconds = seconds_from_micros(duration < 0 ? 0 : duration);
    // Counts first, the used bit last: a reader that sees the bit finds the
    // row's name ready (it was claimed before) and counts that only grow.
    counts.buckets[time_bucket_index(seconds)].fetch_add(1, std::memory_order_relaxed);
    counts.duration_micros.fetch_add(static_cast<uint64_t>(duration < 0 ? 0 : duration),
                                     std::memory_order_relaxed);
    counts.bytes_sent.fetch_add(bytes_sent, std::memory_order_relaxed);
    if (timeout.timed_out)
        counts.timeouts.fetch_add(1, std::memory_order_relaxed);
    if (timeout.found_blocked)
        counts.timeouts_blocked.fetch_add(1, std::memory_order_relaxed);
    counts.requests.fetch_add(1, std::memory_order_relaxed);
    Counter &used = segment.rows_used()[slot_index];
    uint64_t bit = uint64_t(1) << row;
    if (!(used.load(std::memory_order_relaxed) & bit))
        used.fetch_or(bit, std::memory_order_release);
    if (process_index >= 0 && elected_to_publish(process_index, apr_time_now()))
        return process_index;
    return -1;
}

void publish_process_figures(int process_index)
{
    if (!segment.base || process_index < 0 || process_index >= segment.layout.server_limit)
        return;
    ProcessRecord &record = segment.processes()[process_index];
    platform::ProcessMemory memory = platform::process_memory();
    platform::CpuTimes cpu = platform::process_cpu_times();
    record.rss.store(memory.rss, std::memory_order_relaxed);
    record.max_rss.store(memory.max_rss, std::memory_order_relaxed);
    record.cpu_user_micros.store(micros_from_seconds(cpu.user), std::memory_order_relaxed);
    record.cpu_system_micros.store(micros_from_seconds(cpu.system),
                                   std::memory_order_relaxed);
    record.pid.store(getpid(), std::memory_order_release);
}

int read_group_totals(GroupTotals *rows)
{
    if (!segment.base)
        return -1;
    // Sums by table row first, then rows of one name together.
    struct RowSum {
        uint64_t requests, bytes_sent, duration_micros, timeouts, timeouts_blocked;
        uint64_t buckets[total_bucket_count];
    };
    RowSum sums[group_row_count] = {};
    const Counter *used = segment.rows_used();
    const WorkerSlot *slots = segment.slots();
    for (size_t s = 0; s < segment.layout.slot_count; ++s) {
        uint64_t bits = used[s].load(std::memory_order_acquire);
        while (bits) {
            int row = __builtin_ctzll(bits);
            bits &= bits - 1;
            const RowCounts &c = slots[s].rows[row];
            RowSum &sum = sums[row];
            sum.requests += c.requests.load(std::memory_order_relaxed);
            sum.bytes_sent += c.bytes_sent.load(std::memory_order_relaxed);
            sum.duration_micros += c.duration_micros.load(std::memory_order_relaxed);
            sum.timeouts += c.timeouts.load(std::memory_order_relaxed);
            sum.timeouts_blocked += c.timeouts_blocked.load(std::memory_order_relaxed);
            for (int b = 0; b < total_bucket_count; ++b)
                sum.buckets[b] += c.buckets[b].load(std::memory_order_relaxed);
        }
    }
    const GroupName *groups = segment.groups();
    int count = 0;
    for (int row = 0; row < group_row_count; ++row) {
        if (groups[row].state.load(std::memory_order_acquire) != group_ready)
            continue;
        if (row == named_group_capacity && sums[row].requests == 0)
            continue;
        GroupTotals *out = nullptr;
        for (int i = 0; i < count && !out; ++i)
            if (strcmp(rows[i].name, groups[row].name) == 0)
                out = &rows[i];
        if (!out) {
            out = &rows[count++];
            memset(out, 0, sizeof *out);
            memcpy(out->name, groups[row].name, sizeof out->name);
            out->name[group_name_size - 1] = '\0';
        }
        out->requests += sums[row].requests;
        out->bytes_sent += sums[row].bytes_sent;
        out->duration_micros += sums[row].duration_micros;
        out->timeouts += sums[row].timeouts;
        out->timeouts_blocked += sums[row].timeouts_blocked;
        for (int b = 0; b < total_bucket_count; ++b)
            out->buckets[b] += sums[row].buckets[b];
    }
    return count;
}

void publish_connections(int process_index, int64_t held)
{
    if (!segment.base || process_index < 0 || process_index >= segment.layout.server_limit)
        return;
    ProcessRecord &record = segment.processes()[process_index];
    // The count first: a reader that sees the pid finds the count its own.
    record.connections.store(held, std::memory_order_relaxed);
    record.connections_pid.store(getpid(), std::memory_order_release);
}

int64_t connections_held(int process_index, pid_t pid)
{
    if (!segment.base || process_index < 0 || process_index >= segment.layout.server_limit)
        return 0;
    ProcessRecord &record = segment.processes()[process_index];
    if (record.connections_pid.load(std::memory_order_acquire) != pid)
        return 0;
    int64_t held = record.connections.load(std::memory_order_relaxed);
    return held > 0 ? held : 0;
}

ChildFigures child_figures(int process_index, pid_t pid)
{
    if (!segment.base || process_index < 0 || process_index >= segment.layout.server_limit)
        return figures_from_system(pid);
    ProcessRecord &record = segment.processes()[process_index];
    apr_time_t now = apr_time_now();
    int64_t updated = record.updated.load(std::memory_order_relaxed);
    bool known = record.pid.load(std::memory_order_acquire) == pid;
    ChildFigures f;
    if (known && now - updated < publish_interval) {
        f.rss = record.rss.load(std::memory_order_relaxed);
        f.max_rss = record.max_rss.load(std::memory_order_relaxed);
        f.cpu_user = seconds_from_micros(record.cpu_user_micros.load(std::memory_order_relaxed));
        f.cpu_system = seconds_from_micros(record.cpu_system_micros.load(std::memory_order_relaxed));
        return f;
    }
    // An idle child, or one that has served no WSGI request yet: read what
    // the system says and keep it there for the next second's scrapes.
    f = figures_from_system(pid);
    if (record.updated.compare_exchange_strong(updated, now, std::memory_order_relaxed)) {
        record.rss.store(f.rss, std::memory_order_relaxed);
        record.max_rss.store(f.max_rss, std::memory_order_relaxed);
        record.cpu_user_micros.store(micros_from_seconds(f.cpu_user),
                                     std::memory_order_relaxed);
        record.cpu_system_micros.store(micros_from_seconds(f.cpu_system),
                                       std::memory_order_relaxed);
        record.pid.store(pid, std::memory_order_release);
    }
    return f;
}

}  // namespace vornel
