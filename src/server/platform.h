// What differs between the operating systems the module runs on.
#ifndef VORNEL_PLATFORM_H
#define VORNEL_PLATFORM_H

#include <apr_pools.h>

#include <cstddef>
#include <cstdint>

namespace vornel::platform {

// Windows rule: the server's long-path-aware UTF-8 to UTF-16 conversion.
// Texts of 248 bytes or more that start with a drive or a UNC host gain the
// "\\?\" or "\\?\UNC\" prefix, and every "/" becomes "\". Null when the text
// is not valid UTF-8.
char16_t *windows_wide_option(const char *utf8, apr_pool_t *pool);

// POSIX rule: plain UTF-8 to wchar_t (UTF-32), text unchanged. Null when the
// text is not valid UTF-8.
wchar_t *posix_wide_option(const char *utf8, apr_pool_t *pool);

// The rule of the platform the module is built for.
wchar_t *warning_option_to_wide(const char *utf8, apr_pool_t *pool);

// The site-packages directory of a Python home: on Windows HOME/Lib/site-packages,
// elsewhere HOME/lib/pythonX.Y/site-packages for the embedded Python's X.Y.
const char *python_home_site_directory(apr_pool_t *pool, const char *home, int major,
                                       int minor);

// Characters that separate directories in a Python path setting: ";" on
// Windows; ";" and ":" elsewhere, where ":" is the usual separator.
const char *python_path_separators();

// Memory of the calling process in bytes: the current resident size and its
// peak. 0 for a figure the system will not give.
struct ProcessMemory {
    int64_t rss;
    int64_t max_rss;
};
ProcessMemory process_memory();

// The resident size of the calling process, read through a descriptor kept
// open: one pread per reading, no allocation, safe from any thread. Open it
// in the process it measures (after fork).
struct ResidentSizeSource {
    int fd;
    long page_size;
};
// A source whose fd is -1 when the system has no such file.
ResidentSizeSource open_resident_size_source();
// Resident bytes now; 0 when the source is closed or the read fails.
int64_t resident_bytes(const ResidentSizeSource &source);

// CPU seconds the calling process has used, in user and in system mode.
struct CpuTimes {
    double user;
    double system;
};
CpuTimes process_cpu_times();

// Resident bytes from the text of /proc/self/statm ("size resident ..." in
// pages); 0 when the text does not have both numbers.
int64_t statm_resident_bytes(const char *text, long page_size);

// getrusage's ru_maxrss in bytes: Linux gives KiB, macOS bytes.
int64_t max_rss_bytes(long ru_maxrss);

// A struct timeval's two fields as seconds.
double timeval_seconds(long seconds, long microseconds);

// The CPUs the calling thread may run on, lowest first, at most `capacity`
// of them; 0 when the system will not say.
int allowed_cpus(int *cpus, int capacity);

// The one CPU process `pid` is bound to; -1 when it may run on more, or
// when the system will not say (the process has ended).
int single_cpu_of(int pid);

// Binds every thread of the calling process to `cpu`, threads started while
// it runs included: each thread a thread bound starts is bound too. 0, or
// the errno of the first binding refused (ENOSYS where the system has no
// such binding); threads that ended meanwhile are passed over.
int bind_process_to_cpu(int cpu);

}  // namespace vornel::platform

#endif
