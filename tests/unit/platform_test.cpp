/*
 * Checks the platform layer on three subjects: turning warning options into wide text, reading
 * process memory and CPU time, and binding to CPUs. The Windows and POSIX text rules are both
 * called directly, whatever the build, and a further test checks which one the build picks. Memory
 * figures are tested first on fixed input and then on the running process. The Linux CPU tests
 * compare the results with the kernel's own affinity sets, and the one binding expected to succeed
 * is made in a forked child.
 */
#include "platform.h"

#include "fixtures.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sched.h>
#endif

using namespace vornel::platform;

namespace {

class WideOptionTest : public PoolTest {};

// Turns a null result into the text "<null>", so refused input can stand in the same table as
// converted text.
std::u16string utf16(const char16_t *wide)
{
    return wide ? std::u16string(wide) : std::u16string(u"<null>");
}

std::wstring utf32(const wchar_t *wide)
{
    return wide ? std::wstring(wide) : std::wstring(L"<null>");
}

// Pads the head to an exact total length, which lets the tests sit right at a path length limit.
std::string filled(std::string head, size_t length, char fill = 'x')
{
    head.resize(length, fill);
    return head;
}

// Copies one byte to one unit, which is right for ASCII alone; rows with other characters spell
// out their UTF-16 text.
std::u16string widened(const std::string &ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

std::u16string backslashed(std::u16string text)
{
    for (auto &c : text)
        if (c == u'/')
            c = u'\\';
    return text;
}

TEST_F(WideOptionTest, WindowsRule)
{
    const std::string drive = filled("C:/logs/", 300);
    const std::string unc = filled("//server/share/", 300);
    const std::string device = filled("//?/C:/", 300);
    // 247 bytes plus the terminator is not long enough for a prefix; 248 is.
    const std::string short_drive = filled("D:/", 247);
    const std::string long_drive = filled("D:/", 248);
    // Begins with a backslash and then a slash: a mixed pair must still be recognised as the start
    // of a share path.
    const std::string mixed_unc = filled("\\/host/", 300);

    struct Case {
        std::string input;
        std::u16string expected;
    } cases[] = {
        {"ignore::DeprecationWarning", u"ignore::DeprecationWarning"},
        {"error:::mod/sub", u"error:::mod\\sub"},
        {"", u""},
        {"caf\xc3\xa9 \xf0\x9f\x90\x8d/", u"caf\u00e9 \U0001F40D\\"},
        {drive, u"\\\\?\\" + backslashed(widened(drive))},
        {unc, u"\\\\?\\UNC\\" + backslashed(widened(unc.substr(2)))},
        {mixed_unc, u"\\\\?\\UNC\\" + backslashed(widened(mixed_unc.substr(2)))},
        {device, backslashed(widened(device))},
        {short_drive, backslashed(widened(short_drive))},
        {long_drive, u"\\\\?\\" + backslashed(widened(long_drive))},
        {"bad \xc3(", u"<null>"},
        {"overlong \xc0\xaf", u"<null>"},
        {"surrogate \xed\xa0\x80", u"<null>"},
        {"cut \xe2\x82", u"<null>"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(utf16(windows_wide_option(c.input.c_str(), pool)), c.expected)
            << "input: " << c.input.substr(0, 40);
}

// The same 300-character drive path that gets a prefix under the Windows rule passes unchanged
// here. Invalid UTF-8 is still refused with null.
TEST_F(WideOptionTest, PosixRuleKeepsTheTextAsItIs)
{
    const std::string drive = filled("C:/logs/", 300);
    struct Case {
        std::string input;
        std::wstring expected;
    } cases[] = {
        {"ignore::DeprecationWarning", L"ignore::DeprecationWarning"},
        {"error:::mod/sub", L"error:::mod/sub"},
        {"", L""},
        {"caf\xc3\xa9 \xf0\x9f\x90\x8d", L"caf\u00e9 \U0001F40D"},
        {drive, std::wstring(drive.begin(), drive.end())},
        {"bad \xff", L"<null>"},
        {"surrogate \xed\xb0\x80", L"<null>"},
        {"cut \xf0\x9f\x90", L"<null>"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(utf32(posix_wide_option(c.input.c_str(), pool)), c.expected)
            << "input: " << c.input.substr(0, 40);
}

TEST_F(WideOptionTest, BuildUsesItsOwnPlatformsRule)
{
#ifdef _WIN32
    EXPECT_EQ(std::wstring(warning_option_to_wide("a/b", pool)), L"a\\b");
#else
    EXPECT_EQ(std::wstring(warning_option_to_wide("a/b", pool)), L"a/b");
#endif
}

}  // namespace

namespace {

// The POSIX directory carries the version, with the minor number written as it is: 3.9 and 3.13,
// without padding. A colon cannot separate paths on Windows because it follows the drive letter.
TEST_F(WideOptionTest, PythonHomeSiteDirectoryAndPathSeparators)
{
#ifdef _WIN32
    EXPECT_STREQ(python_home_site_directory(pool, "C:/Python", 3, 13), "C:/Python/Lib/site-packages");
    EXPECT_STREQ(python_path_separators(), ";");
#else
    EXPECT_STREQ(python_home_site_directory(pool, "/opt/venv", 3, 13),
                 "/opt/venv/lib/python3.13/site-packages");
    EXPECT_STREQ(python_home_site_directory(pool, "/opt/venv", 3, 9),
                 "/opt/venv/lib/python3.9/site-packages");
    EXPECT_STREQ(python_path_separators(), ";:");
#endif
}

}  // namespace

namespace {

// The second field of statm counts resident pages, so 300 pages of 4096 bytes give 1228800. A
// missing or unreadable field, or a page size of zero, gives 0.
TEST(ProcessFiguresTest, ResidentBytesFromStatm)
{
    EXPECT_EQ(statm_resident_bytes("2000 300 100 10 0 500 0\n", 4096), 300 * 4096);
    EXPECT_EQ(statm_resident_bytes("2000 0 0 0 0 0 0", 4096), 0);
    EXPECT_EQ(statm_resident_bytes("2000", 4096), 0);
    EXPECT_EQ(statm_resident_bytes("", 4096), 0);
    EXPECT_EQ(statm_resident_bytes("x 12", 4096), 0);
    EXPECT_EQ(statm_resident_bytes("10 12", 0), 0);
    // Large processes overflow 32 bits.
    EXPECT_EQ(statm_resident_bytes("9000000 3000000", 4096), int64_t{3000000} * 4096);
}

// The system reports the peak in bytes on macOS and in kilobytes on Linux. The second Linux value
// comes to 5120000000 bytes, beyond 32 bits, and a negative figure becomes 0.
TEST(ProcessFiguresTest, MaxRssAndTimes)
{
#ifdef __APPLE__
    EXPECT_EQ(max_rss_bytes(2048), 2048);
#else
    EXPECT_EQ(max_rss_bytes(2048), 2048 * 1024);
    EXPECT_EQ(max_rss_bytes(5000000), int64_t{5000000} * 1024);
#endif
    EXPECT_EQ(max_rss_bytes(-1), 0);
    EXPECT_DOUBLE_EQ(timeval_seconds(3, 250000), 3.25);
    EXPECT_DOUBLE_EQ(timeval_seconds(0, 1), 0.000001);
}

TEST(ProcessFiguresTest, OwnProcessHasRealFigures)
{
    ProcessMemory memory = process_memory();
    EXPECT_GT(memory.rss, 1024 * 1024);
    EXPECT_GE(memory.max_rss, memory.rss);
    // Volatile keeps the loop from being optimised away; it burns enough user time for the figure
    // below to be above zero.
    volatile double x = 0;
    for (int i = 0; i < 20000000; ++i)
        x = x + i;
    EXPECT_GT(process_cpu_times().user, 0.0);
}

#ifdef __linux__
TEST(ProcessFiguresTest, ResidentSizeSourceSeesGrowth)
{
    ResidentSizeSource source = open_resident_size_source();
    ASSERT_GE(source.fd, 0);
    int64_t before = resident_bytes(source);
    EXPECT_GT(before, 1024 * 1024);
    // Read again at offset 0 each time: 16 MiB touched shows at once.
    std::string block(16 * 1024 * 1024, 'x');
    // Asks for 15 of the 16 MiB, leaving room for other pages to be released between the two
    // readings.
    EXPECT_GE(resident_bytes(source), before + 15 * 1024 * 1024);
    // Uses the block after the reading, so it has to stay alive while it is measured.
    EXPECT_EQ(block[12345], 'x');
    close(source.fd);
    EXPECT_EQ(resident_bytes({-1, source.page_size}), 0);
}

// The CPUs thread `tid` of this process may run on, as a list.
std::string cpus_of_thread(pid_t tid)
{
    // A tid of 0 means the calling thread. On failure the text "error" is returned, which can
    // never equal a list of CPU numbers.
    cpu_set_t set;
    if (sched_getaffinity(tid, sizeof(set), &set) != 0)
        return "error";
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set))
            list += (list.empty() ? "" : ",") + std::to_string(cpu);
    }
    return list;
}

// A buffer with room for one CPU yields a count of 1, not the full number. The single CPU is
// reported when there is exactly one, otherwise -1.
TEST(CpuAffinityTest, AllowedCpusAreTheThreadsOwnInOrder)
{
    int cpus[1024];
    int count = allowed_cpus(cpus, 1024);
    ASSERT_GT(count, 0);
    std::string listed;
    for (int i = 0; i < count; ++i) {
        listed += (listed.empty() ? "" : ",") + std::to_string(cpus[i]);
        if (i > 0) {
            EXPECT_LT(cpus[i - 1], cpus[i]);
        }
    }
    EXPECT_EQ(listed, cpus_of_thread(0));
    EXPECT_EQ(allowed_cpus(cpus, 1), 1);
    EXPECT_EQ(single_cpu_of(getpid()), count == 1 ? cpus[0] : -1);
}

// Affinity belongs to a thread on Linux, so a process-wide binding has to reach threads already
// running; later ones inherit it from their creator.
TEST(CpuAffinityTest, BindingTakesThreadsStartedBeforeAndAfter)
{
    int cpus[1024];
    int count = allowed_cpus(cpus, 1024);
    ASSERT_GT(count, 0);
    int cpu = cpus[count - 1];
    // In a child process: the binding would stay on the test runner.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Failures are gathered as bits, since the parent sees just the exit status: 6 would mean
        // that both the earlier and the later thread were wrong.
        int code = 0;
        pid_t earlier_tid = 0;
        std::atomic<bool> stop{false};
        std::thread earlier([&] {
            earlier_tid = static_cast<pid_t>(syscall(SYS_gettid));
            while (!stop.load())
                std::this_thread::yield();
        });
        while (!earlier_tid)
            std::this_thread::yield();
        if (bind_process_to_cpu(cpu) != 0)
            code |= 1;
        std::string later_cpus;
        std::thread later([&] { later_cpus = cpus_of_thread(0); });
        later.join();
        if (cpus_of_thread(earlier_tid) != std::to_string(cpu))
            code |= 2;
        if (later_cpus != std::to_string(cpu))
            code |= 4;
        if (cpus_of_thread(0) != std::to_string(cpu) || single_cpu_of(getpid()) != cpu)
            code |= 8;
        // Has to come before the join, because the earlier thread spins until it sees the flag.
        stop = true;
        earlier.join();
        // Leaves without running exit handlers or the rest of the test program, which belong to
        // the parent.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Tells a child killed by a signal from one that returned a code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: refused, 2: a thread from before, "
                                         "4: a thread from after, 8: the calling thread";
}

// CPU numbers outside the set's range and one inside it that the machine lacks end in the same
// error.
TEST(CpuAffinityTest, BindingToACpuNotThereIsRefusedAndChangesNothing)
{
    std::string before = cpus_of_thread(0);
    EXPECT_EQ(bind_process_to_cpu(-1), EINVAL);
    EXPECT_EQ(bind_process_to_cpu(CPU_SETSIZE), EINVAL);
    // No machine here has a thousand CPUs: the system refuses it.
    EXPECT_EQ(bind_process_to_cpu(CPU_SETSIZE - 1), EINVAL);
    EXPECT_EQ(cpus_of_thread(0), before);
    // Far above the largest process id Linux hands out, so no such process can exist.
    EXPECT_EQ(single_cpu_of(999999999), -1);
}
#endif

}  // namespace
