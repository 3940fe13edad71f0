/*
 * Checks how server settings are carried over into a PyConfig. A test changes fields of the
 * settings, runs configure_python and then reads the config's fields; the tests themselves start
 * no interpreter. Messages go through a callback into a list, so their level and wording can be
 * checked as well as the result. Defaults are noted before anything is configured, which keeps the
 * expectations independent of the Python version built against.
 */
#include "python_config.h"

#include "configuration.h"

#include "fixtures.h"

#include <string>
#include <utility>
#include <vector>

using namespace vornel;

namespace {

// Level and text of the messages, in the order they were reported.
struct Reported {
    std::vector<std::pair<int, std::string>> messages;
};

// A plain function, since the reporter is passed as a function with a separate context pointer.
// The text is copied into a string, so it need not outlive the call.
void collect(void *context, int level, const char *message)
{
    static_cast<Reported *>(context)->messages.emplace_back(level, message);
}

class PythonConfigTest : public PoolTest {
protected:
    void SetUp() override
    {
        // The pool has to exist first, as the settings are created in it.
        PoolTest::SetUp();
        settings = static_cast<ServerSettings *>(create_server_settings(pool, nullptr));
        PyConfig_InitPythonConfig(&config);
        // Read straight after initialisation, before a test can change the config.
        defaults_write_bytecode = config.write_bytecode;
        defaults_use_hash_seed = config.use_hash_seed;
    }
    void TearDown() override
    {
        // Frees the strings Python allocated for the config; destroying the pool would not release
        // them.
        PyConfig_Clear(&config);
        PoolTest::TearDown();
    }

    void configure() { configure_python(&config, settings, pool, collect, &reported); }

    // The array is made on first use, so a test that adds nothing leaves the setting null. The
    // pointer is stored without a copy and the text must outlive the test, as the literals used
    // here do.
    void add_warning(const char *option)
    {
        if (!settings->python_warnings)
            settings->python_warnings = apr_array_make(pool, 5, sizeof(const char *));
        APR_ARRAY_PUSH(settings->python_warnings, const char *) = option;
    }

    std::vector<std::wstring> warnoptions() const
    {
        std::vector<std::wstring> out;
        for (Py_ssize_t i = 0; i < config.warnoptions.length; ++i)
            out.emplace_back(config.warnoptions.items[i]);
        return out;
    }

    ServerSettings *settings = nullptr;
    PyConfig config;
    Reported reported;
    int defaults_write_bytecode = 0;
    int defaults_use_hash_seed = 0;
};

TEST_F(PythonConfigTest, NothingConfiguredKeepsTheDefaults)
{
    configure();
    EXPECT_EQ(config.write_bytecode, defaults_write_bytecode);
    EXPECT_EQ(config.optimization_level, 0);
    EXPECT_TRUE(warnoptions().empty());
    EXPECT_EQ(config.use_hash_seed, defaults_use_hash_seed);
    EXPECT_TRUE(reported.messages.empty());
}

// Being unset and being switched off both leave writing enabled; a setting of 1 is what turns it
// off.
TEST_F(PythonConfigTest, OnlyOnStopsBytecodeWriting)
{
    struct Case {
        int setting;
        int expected;
    } cases[] = {{not_set, 1}, {0, 1}, {1, 0}};
    for (const Case &c : cases) {
        // A new config for each row, so that a value written for one setting cannot make the next
        // row pass.
        PyConfig fresh;
        PyConfig_InitPythonConfig(&fresh);
        settings->dont_write_bytecode = c.setting;
        configure_python(&fresh, settings, pool, collect, &reported);
        EXPECT_EQ(fresh.write_bytecode, c.expected) << "setting " << c.setting;
        PyConfig_Clear(&fresh);
    }
}

// Unset and negative settings both come out as 0, while 1 and 2 pass through unchanged.
TEST_F(PythonConfigTest, OptimisationLevelIsNeverNegative)
{
    struct Case {
        int setting;
        int expected;
    } cases[] = {{not_set, 0}, {-5, 0}, {0, 0}, {1, 1}, {2, 2}};
    for (const Case &c : cases) {
        settings->python_optimize = c.setting;
        configure();
        EXPECT_EQ(config.optimization_level, c.expected) << "setting " << c.setting;
    }
}

// Order matters because Python lets later warning options take precedence over earlier ones. The
// third option contains a slash to show that the platform's text rule is applied on the way.
TEST_F(PythonConfigTest, WarningOptionsKeepTheirOrder)
{
    add_warning("ignore::DeprecationWarning");
    add_warning("error::UserWarning");
    add_warning("default:::mod/sub");
    configure();
#ifdef _WIN32
    const wchar_t *third = L"default:::mod\\sub";
#else
    const wchar_t *third = L"default:::mod/sub";
#endif
    EXPECT_EQ(warnoptions(),
              (std::vector<std::wstring>{L"ignore::DeprecationWarning", L"error::UserWarning",
                                         third}));
    EXPECT_TRUE(reported.messages.empty());
}

// The bad option comes first, so the test also proves that processing goes on after it: "ignore"
// still arrives, with one critical message for the other.
TEST_F(PythonConfigTest, WarningOptionThatIsNotUtf8IsReportedAndSkipped)
{
    add_warning("bad\xff");
    add_warning("ignore");
    configure();
    EXPECT_EQ(warnoptions(), std::vector<std::wstring>{L"ignore"});
    ASSERT_EQ(reported.messages.size(), 1u);
    EXPECT_EQ(reported.messages[0].first, APLOG_CRIT);
    EXPECT_EQ(reported.messages[0].second,
              "Initializing Python failed: warning option 'bad\xff' is not valid UTF-8");
}

// A numeric seed switches fixed seeding on, and 0 is a seed like the others, not a request for the
// default. "random" leaves the flag untouched. The last number is 2^32 - 1, the largest seed
// Python accepts.
TEST_F(PythonConfigTest, HashSeed)
{
    struct Case {
        const char *seed;
        int use_hash_seed;  // -1: the runtime's default
        unsigned long hash_seed;
    } cases[] = {
        {"random", -1, 0},
        {"0", 1, 0},
        {"12345", 1, 12345},
        {"4294967295", 1, 4294967295UL},
    };
    for (const Case &c : cases) {
        PyConfig fresh;
        PyConfig_InitPythonConfig(&fresh);
        // Separate from the fixture's list, so that exactly one message per row can be required.
        Reported seen;
        settings->python_hash_seed = c.seed;
        configure_python(&fresh, settings, pool, collect, &seen);
        if (c.use_hash_seed < 0) {
            EXPECT_EQ(fresh.use_hash_seed, defaults_use_hash_seed) << c.seed;
        } else {
            EXPECT_EQ(fresh.use_hash_seed, 1) << c.seed;
            EXPECT_EQ(fresh.hash_seed, c.hash_seed) << c.seed;
        }
        ASSERT_EQ(seen.messages.size(), 1u) << c.seed;
        // The seed is reported at debug level in every row, "random" included.
        EXPECT_EQ(seen.messages[0].first, APLOG_DEBUG);
        EXPECT_EQ(seen.messages[0].second, std::string("Setting hash seed to ") + c.seed + ".");
        PyConfig_Clear(&fresh);
    }
}

TEST_F(PythonConfigTest, EmptyHashSeedLeavesPythonsOwnSeeding)
{
    settings->python_hash_seed = "";
    configure();
    EXPECT_EQ(config.use_hash_seed, defaults_use_hash_seed);
    EXPECT_TRUE(reported.messages.empty());
}

}  // namespace
