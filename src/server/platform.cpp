// Platform layer: conversions and figures whose rules depend on the host.
#include "platform.h"

#include "request_times.h"

#include <apr_strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#ifdef __linux__
#include <sched.h>
#endif

#include <cerrno>

namespace vornel::platform {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool decode_utf8(const unsigned char *&p, const unsigned char *end, uint32_t *code_point)
{
    // The lead byte fixes three things: the sequence length, the first payload bits and the
    // smallest value that length may encode. Each continuation byte then appends six bits: E2 82
    // AC starts as 0x02, becomes 0x82 and ends as 0x20AC. The pointer moves only on success, so
    // after a failure the caller still stands at the first byte of the bad sequence.
    unsigned char lead = *p;
    int length;
    uint32_t value;
    uint32_t minimum;
    if (lead < 0x80) {
        *code_point = lead;
        ++p;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return false;
    }
    // Tested before any continuation byte is read, so a sequence cut off by the end of the input
    // fails without reading past it.
    if (end - p < length)
        return false;
    for (int i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return false;
        value = (value << 6) | (p[i] & 0x3F);
    }
    // The minimum catches overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte form must
    // reach. The upper limit needs its own test because four-byte forms can hold values up to
    // 0x1FFFFF.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return false;
    *code_point = value;
    p += length;
    return true;
}

// Same contract as the server's conversion: converts `*in_bytes` bytes,
// leaving in `*in_bytes` and `*out_words` what was not consumed or not used.
bool utf8_to_utf16(const char *in, size_t *in_bytes, char16_t *out, size_t *out_words)
{
    auto *p = reinterpret_cast<const unsigned char *>(in);
    const unsigned char *end = p + *in_bytes;
    // Both counts are brought up to date after each whole character, so on failure they describe
    // exactly what was converted before it; a surrogate pair is never split for want of room.
    while (p < end) {
        uint32_t c;
        if (!decode_utf8(p, end, &c))
            return false;
        size_t needed = c >= 0x10000 ? 2 : 1;
        if (*out_words < needed)
            return false;
        if (needed == 2) {
            // Twenty bits remain, ten for each surrogate: U+1F600 leaves 0xF600, which gives
            // 0xD83D and then 0xDE00.
            c -= 0x10000;
            *out++ = static_cast<char16_t>(0xD800 | (c >> 10));
            *out++ = static_cast<char16_t>(0xDC00 | (c & 0x3FF));
        } else {
            *out++ = static_cast<char16_t>(c);
        }
        *out_words -= needed;
        *in_bytes = static_cast<size_t>(end - p);
    }
    return true;
}

bool is_slash(char c)
{
    return c == '/' || c == '\\';
}

}  // namespace

char16_t *windows_wide_option(const char *utf8, apr_pool_t *pool)
{
    static const char16_t long_path[] = u"\\\\?\\";
    static const char16_t unc_path[] = u"\\\\?\\UNC\\";

    // The count includes the terminating zero, so the conversion terminates the result as well. It
    // also makes the test below true from 248 characters of text on.
    size_t in_bytes = strlen(utf8) + 1;
    const char16_t *prefix = u"";
    if (in_bytes > 248) {
        if (utf8[1] == ':' && is_slash(utf8[2])) {
            prefix = long_path;
        } else if (is_slash(utf8[0]) && is_slash(utf8[1]) && utf8[2] != '?') {
            // The two leading slashes are dropped because the prefix stands in for them:
            // \\host\share becomes \\?\UNC\host\share. A text that already begins with \\? is left
            // without a second prefix.
            prefix = unc_path;
            utf8 += 2;
            in_bytes -= 2;
        }
    }
    size_t prefix_words = std::char_traits<char16_t>::length(prefix);

    // Every byte gives at most one UTF-16 word.
    size_t capacity = prefix_words + in_bytes;
    auto *wide = static_cast<char16_t *>(apr_palloc(pool, capacity * sizeof(char16_t)));
    memcpy(wide, prefix, prefix_words * sizeof(char16_t));
    char16_t *converted = wide + prefix_words;
    size_t out_words = capacity - prefix_words;
    if (!utf8_to_utf16(utf8, &in_bytes, converted, &out_words) || in_bytes != 0)
        return nullptr;
    // Runs over the converted part only, up to the zero that was converted with it; the prefix has
    // backslashes already.
    for (char16_t *c = converted; *c; ++c) {
        if (*c == u'/')
            *c = u'\\';
    }
    return wide;
}

wchar_t *posix_wide_option(const char *utf8, apr_pool_t *pool)
{
    size_t length = strlen(utf8);
    // Each code point takes at least one byte of UTF-8, so one wide character per byte plus the
    // terminator is always enough.
    auto *wide = static_cast<wchar_t *>(apr_palloc(pool, (length + 1) * sizeof(wchar_t)));
    auto *p = reinterpret_cast<const unsigned char *>(utf8);
    const unsigned char *end = p + length;
    size_t n = 0;
    while (p < end) {
        uint32_t c;
        if (!decode_utf8(p, end, &c))
            return nullptr;
        wide[n++] = static_cast<wchar_t>(c);
    }
    wide[n] = L'\0';
    return wide;
}

const char *python_home_site_directory(apr_pool_t *pool, const char *home, int major,
                                       int minor)
{
#ifdef _WIN32
    (void)major, (void)minor;
    return apr_pstrcat(pool, home, "/Lib/site-packages", nullptr);
#else
    // A home of /opt/env with 3 and 12 gives /opt/env/lib/python3.12/site-packages. The path is
    // only composed; whether it exists is not looked at.
    return apr_psprintf(pool, "%s/lib/python%d.%d/site-packages", home, major, minor);
#endif
}

const char *python_path_separators()
{
#ifdef _WIN32
    // A colon cannot separate here, since it is part of a drive such as C:.
    return ";";
#else
    return ";:";
#endif
}

wchar_t *warning_option_to_wide(const char *utf8, apr_pool_t *pool)
{
#ifdef _WIN32
    static_assert(sizeof(wchar_t) == sizeof(char16_t), "wide strings are UTF-16 here");
    return reinterpret_cast<wchar_t *>(windows_wide_option(utf8, pool));
#else
    return posix_wide_option(utf8, pool);
#endif
}

int64_t statm_resident_bytes(const char *text, long page_size)
{
    char *end = nullptr;
    // The first number is parsed only to find where it ends; the resident count is the second.
    // With 4096-byte pages, "5000 1200 300" gives 1200 * 4096 = 4915200.
    strtoll(text, &end, 10);
    if (end == text)
        return 0;
    const char *resident = end;
    long long pages = strtoll(resident, &end, 10);
    if (end == resident || pages < 0 || page_size <= 0)
        return 0;
    return static_cast<int64_t>(pages) * page_size;
}

int64_t max_rss_bytes(long ru_maxrss)
{
    if (ru_maxrss < 0)
        return 0;
#ifdef __APPLE__
    return ru_maxrss;
#else
    // Widened before the multiplication, so that a 32-bit long cannot overflow: 2048 KiB gives
    // 2097152.
    return static_cast<int64_t>(ru_maxrss) * 1024;
#endif
}

double timeval_seconds(long seconds, long microseconds)
{
    return static_cast<double>(seconds) + seconds_from_micros(microseconds);
}

#ifndef _WIN32
ProcessMemory process_memory()
{
    // Both figures start at 0 and are filled independently, so a system without /proc still
    // reports its peak.
    ProcessMemory memory = {0, 0};
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) == 0)
        memory.max_rss = max_rss_bytes(usage.ru_maxrss);
    // A plain read(2): stdio would allocate, and this runs in request threads.
    int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[128];
        // One byte is held back for the terminator, which read does not supply and the number
        // parsing needs.
        ssize_t n = read(fd, text, sizeof(text) - 1);
        close(fd);
        if (n > 0) {
            text[n] = '\0';
            memory.rss = statm_resident_bytes(text, sysconf(_SC_PAGESIZE));
        }
    }
    // The kernel updates the peak lazily; it is never below what is resident now.
    if (memory.max_rss < memory.rss)
        memory.max_rss = memory.rss;
    return memory;
}

ResidentSizeSource open_resident_size_source()
{
    // The descriptor stays open for the caller, who owns it. A failed open is not reported here:
    // the -1 is stored and resident_bytes turns it into 0.
    return {open("/proc/self/statm", O_RDONLY | O_CLOEXEC), sysconf(_SC_PAGESIZE)};
}

int64_t resident_bytes(const ResidentSizeSource &source)
{
    if (source.fd < 0)
        return 0;
    // The file is made afresh for a read at offset 0.
    char text[128];
    // Unlike read, pread neither uses nor moves the descriptor's offset, so threads sharing the
    // source do not disturb each other and no seek is needed between readings.
    ssize_t n = pread(source.fd, text, sizeof(text) - 1, 0);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    return statm_resident_bytes(text, source.page_size);
}

CpuTimes process_cpu_times()
{
    // RUSAGE_SELF sums over all threads of the process, so a difference between two readings is
    // not the cost of one request when others run beside it.
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return {0.0, 0.0};
    return {timeval_seconds(usage.ru_utime.tv_sec, usage.ru_utime.tv_usec),
            timeval_seconds(usage.ru_stime.tv_sec, usage.ru_stime.tv_usec)};
}
#endif

#ifdef __linux__
int allowed_cpus(int *cpus, int capacity)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return 0;
    int count = 0;
    // Stops at the capacity, so a result equal to it may mean that more CPUs are allowed than were
    // stored.
    for (int cpu = 0; cpu < CPU_SETSIZE && count < capacity; ++cpu) {
        if (CPU_ISSET(cpu, &set))
            cpus[count++] = cpu;
    }
    return count;
}

int single_cpu_of(int pid)
{
    cpu_set_t set;
    // The mask read is that of the thread whose id is pid, the process's main thread. A mask of
    // CPU 3 alone gives 3; one of CPUs 2 and 3 gives -1.
    if (sched_getaffinity(static_cast<pid_t>(pid), sizeof(set), &set) != 0 || CPU_COUNT(&set) != 1)
        return -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set))
            return cpu;
    }
    return -1;
}

namespace {

// Binds the threads of /proc/self/task that `only` does not yet bind;
// *bound counts the ones this pass bound.
int bind_listed_threads(const cpu_set_t &only, int *bound)
{
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return errno;
    int error = 0;
    while (struct dirent *entry = readdir(tasks)) {
        char *end = nullptr;
        long tid = strtol(entry->d_name, &end, 10);
        // Passes over "." and "..", and any name that is not wholly a number.
        if (entry->d_name[0] == '.' || *end != '\0')
            continue;
        cpu_set_t current;
        // Threads already bound must not be counted, or the caller would never see a pass with
        // nothing left to do. If the mask cannot be read, the binding is tried anyway and its
        // result decides.
        if (sched_getaffinity(static_cast<pid_t>(tid), sizeof(current), &current) == 0 &&
            CPU_EQUAL(&current, &only))
            continue;
        if (sched_setaffinity(static_cast<pid_t>(tid), sizeof(only), &only) == 0) {
            ++*bound;
        } else if (errno != ESRCH) {
            // Saved before closedir, which may change errno; leaving by break rather than return
            // makes sure the directory is closed.
            error = errno;
            break;
        }
    }
    closedir(tasks);
    return error;
}

}  // namespace

int bind_process_to_cpu(int cpu)
{
    if (cpu < 0 || cpu >= CPU_SETSIZE)
        return EINVAL;
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(cpu, &only);
    // A thread not yet bound may start another while the list is read; once
    // a pass finds every thread bound, any thread started later is a bound
    // one's and starts bound.
    for (int pass = 0; pass < 100; ++pass) {
        int bound = 0;
        if (int error = bind_listed_threads(only, &bound))
            return error;
        // Success needs a pass that binds nothing, so a process with unbound threads takes at
        // least two: the first may bind five, the second one that was started meanwhile, and the
        // third confirms.
        if (bound == 0)
            return 0;
    }
    // Every pass still found threads to bind, so there is no assurance that all are bound, though
    // those reached so far stay so.
    return EAGAIN;
}
#else
int allowed_cpus(int *, int)
{
    return 0;
}

int single_cpu_of(int)
{
    return -1;
}

int bind_process_to_cpu(int)
{
    return ENOSYS;
}
#endif

}  // namespace vornel::platform
