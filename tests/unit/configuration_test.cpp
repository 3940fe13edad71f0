/*
 * Checks what new server and directory settings hold and how an outer record is merged with an
 * inner one, where a value set on the inner side wins. Tests fill records by hand, pass them
 * straight to the create and merge functions without a running server, and compare the result.
 * Several also look at the source records again afterwards, since a merge must leave them as they
 * were. Records, lists and tables come from the one pool of the test, so they can point to each
 * other freely until it ends.
 */
#include "configuration.h"
#include "module_records.h"

#include "fixtures.h"

#include <apr_network_io.h>

#include <string>
#include <vector>

using namespace vornel;

namespace {

class SettingsTest : public PoolTest {
protected:
    ServerSettings *server()
    {
        return static_cast<ServerSettings *>(create_server_settings(pool, nullptr));
    }
    DirSettings *dir() { return static_cast<DirSettings *>(create_dir_settings(pool, nullptr)); }

    // The order of the arguments matters and the compiler cannot check it, as both have the same
    // type: base is the main server, add the virtual host that overrides it.
    ServerSettings *merged(ServerSettings *base, ServerSettings *add)
    {
        return static_cast<ServerSettings *>(merge_server_settings(pool, base, add));
    }
    DirSettings *merged(DirSettings *base, DirSettings *add)
    {
        return static_cast<DirSettings *>(merge_dir_settings(pool, base, add));
    }

    // The list is made on first use, so a server given no mapping keeps a null pointer, which the
    // merge tests rely on. The location is stored as a pointer, not copied, so callers pass
    // literals. The other fields of the mapping are zeroed.
    void add_mapping(ServerSettings *s, const char *location)
    {
        if (!s->script_mappings)
            s->script_mappings = apr_array_make(pool, 20, sizeof(ScriptMapping *));
        auto *m = static_cast<ScriptMapping *>(apr_pcalloc(pool, sizeof(ScriptMapping)));
        m->location = location;
        APR_ARRAY_PUSH(s->script_mappings, ScriptMapping *) = m;
    }

    // A null list and an empty one both come back as an empty vector, so a test that cares which
    // it is must look at the pointer too.
    std::vector<std::string> locations(const ServerSettings *s)
    {
        std::vector<std::string> out;
        for (int i = 0; s->script_mappings && i < s->script_mappings->nelts; ++i)
            out.push_back(APR_ARRAY_IDX(s->script_mappings, i, ScriptMapping *)->location);
        return out;
    }

    ScriptRef *script(const char *path)
    {
        auto *ref = static_cast<ScriptRef *>(apr_pcalloc(pool, sizeof(ScriptRef)));
        ref->script = path;
        return ref;
    }

    // The table is taken by reference so that a record's null field receives the table made here.
    // APR keeps the key pointer without copying it, so the name must live as long as the table.
    void add_handler(apr_hash_t *&table, const char *name, const char *path)
    {
        if (!table)
            table = apr_hash_make(pool);
        apr_hash_set(table, name, APR_HASH_KEY_STRING, script(path));
    }

    // Gives null for a name not in the table, which makes EXPECT_STREQ fail instead of crashing.
    // The table itself must exist.
    static const char *handler_path(apr_hash_t *table, const char *name)
    {
        auto *ref = static_cast<ScriptRef *>(apr_hash_get(table, name, APR_HASH_KEY_STRING));
        return ref ? ref->script : nullptr;
    }

    // Without a mask, a full address makes a subnet that matches that one host.
    apr_array_header_t *proxies(std::initializer_list<const char *> addresses)
    {
        auto *list = apr_array_make(pool, 3, sizeof(apr_ipsubnet_t *));
        for (const char *address : addresses) {
            apr_ipsubnet_t *subnet = nullptr;
            // EXPECT is used because ASSERT returns without a value and would not compile in a
            // function that returns one.
            EXPECT_EQ(apr_ipsubnet_create(&subnet, address, nullptr, pool), APR_SUCCESS);
            APR_ARRAY_PUSH(list, apr_ipsubnet_t *) = subnet;
        }
        return list;
    }
};

TEST_F(SettingsTest, NewRecordsHoldNotSetValues)
{
    ServerSettings *s = server();
    EXPECT_EQ(s->pool, pool);
    // These two start at 0 and not at not_set, so a record cannot show whether they were
    // configured.
    EXPECT_EQ(s->verbose_debugging, 0);
    EXPECT_EQ(s->case_sensitivity, 0);
    for (int value : {s->python_optimize, s->dont_write_bytecode, s->destroy_interpreter,
                      s->restrict_stdin, s->restrict_stdout, s->restrict_signal,
                      s->pass_apache_request, s->pass_authorization, s->script_reloading,
                      s->error_override, s->chunked_request, s->map_head_to_get,
                      s->ignore_activity, s->server_metrics})
        EXPECT_EQ(value, not_set);
    EXPECT_EQ(s->script_mappings, nullptr);
    EXPECT_EQ(s->python_hash_seed, nullptr);
    EXPECT_EQ(s->handler_scripts, nullptr);

    DirSettings *d = dir();
    EXPECT_EQ(d->pool, pool);
    for (int value : {d->pass_apache_request, d->pass_authorization, d->script_reloading,
                      d->error_override, d->chunked_request, d->map_head_to_get,
                      d->ignore_activity, d->group_authoritative})
        EXPECT_EQ(value, not_set);
    EXPECT_EQ(d->application_group, nullptr);
    EXPECT_EQ(d->access_script, nullptr);
}

TEST_F(SettingsTest, VirtualHostMappingsComeBeforeTheMainServers)
{
    ServerSettings *main = server();
    ServerSettings *host = server();
    add_mapping(main, "/main");
    add_mapping(host, "/host-a");
    add_mapping(host, "/host-b");

    ServerSettings *result = merged(main, host);
    // The host's mappings keep their own order, with the main server's after them.
    EXPECT_EQ(locations(result), (std::vector<std::string>{"/host-a", "/host-b", "/main"}));
    // Reading both sources again catches a merge that appends to one of them in place.
    EXPECT_EQ(locations(main), std::vector<std::string>{"/main"});
    EXPECT_EQ(locations(host), (std::vector<std::string>{"/host-a", "/host-b"}));
}

TEST_F(SettingsTest, OneSidedMappingListsAreCopied)
{
    struct Case {
        bool main_has, host_has;
        std::vector<std::string> expected;
    };
    for (const Case &c : {Case{true, false, {"/main"}}, Case{false, true, {"/host"}},
                          Case{false, false, {}}}) {
        ServerSettings *main = server();
        ServerSettings *host = server();
        if (c.main_has)
            add_mapping(main, "/main");
        if (c.host_has)
            add_mapping(host, "/host");
        ServerSettings *result = merged(main, host);
        EXPECT_EQ(locations(result), c.expected);
        // Checked on the pointer, because locations() cannot tell a missing list from an empty
        // one.
        if (c.expected.empty()) {
            EXPECT_EQ(result->script_mappings, nullptr);
        } else {
            EXPECT_NE(result->script_mappings, main->script_mappings);
            EXPECT_NE(result->script_mappings, host->script_mappings);
            // A copy: adding to the merged list leaves the source alone.
            add_mapping(result, "/later");
            // The source had one mapping, so a size of 2 would mean that the merged list shares
            // its storage.
            EXPECT_EQ(locations(c.main_has ? main : host).size(), 1u);
        }
    }
}

TEST_F(SettingsTest, HandlerScriptsOverlayByName)
{
    ServerSettings *main = server();
    ServerSettings *host = server();
    add_handler(main->handler_scripts, "shared", "/main/shared.py");
    add_handler(main->handler_scripts, "main-only", "/main/only.py");
    add_handler(host->handler_scripts, "shared", "/host/shared.py");

    ServerSettings *result = merged(main, host);
    EXPECT_STREQ(handler_path(result->handler_scripts, "shared"), "/host/shared.py");
    EXPECT_STREQ(handler_path(result->handler_scripts, "main-only"), "/main/only.py");
    EXPECT_STREQ(handler_path(main->handler_scripts, "shared"), "/main/shared.py");
    // The host's table still holds just "shared"; a second entry would mean that "main-only" was
    // written into it.
    EXPECT_EQ(apr_hash_count(host->handler_scripts), 1u);

    // One side only: that side's table itself.
    ServerSettings *bare = server();
    // Unlike mapping lists, a table present on one side is not copied, so a change made through
    // the merged record would also reach its source.
    EXPECT_EQ(merged(bare, host)->handler_scripts, host->handler_scripts);
    EXPECT_EQ(merged(main, bare)->handler_scripts, main->handler_scripts);
    EXPECT_EQ(merged(bare, server())->handler_scripts, nullptr);

    DirSettings *outer = dir();
    DirSettings *inner = dir();
    add_handler(outer->handler_scripts, "shared", "/outer.py");
    add_handler(inner->handler_scripts, "shared", "/inner.py");
    add_handler(inner->handler_scripts, "extra", "/extra.py");
    DirSettings *dresult = merged(outer, inner);
    EXPECT_STREQ(handler_path(dresult->handler_scripts, "shared"), "/inner.py");
    EXPECT_STREQ(handler_path(dresult->handler_scripts, "extra"), "/extra.py");
}

TEST_F(SettingsTest, ZeroIsASetValueAndOnlyNotSetFallsThrough)
{
    DirSettings *outer = dir();
    DirSettings *inner = dir();
    // The inner 0 must beat the outer 1. A merge that tested for non-zero instead of comparing
    // with not_set would give 1 here.
    outer->pass_authorization = 1;
    inner->pass_authorization = 0;
    // The reverse case: the inner side is not set, so the outer 0 comes through and must not turn
    // into not_set.
    outer->script_reloading = 0;
    outer->group_authoritative = 1;
    inner->map_head_to_get = 2;

    DirSettings *result = merged(outer, inner);
    EXPECT_EQ(result->pass_authorization, 0);
    EXPECT_EQ(result->script_reloading, 0);
    EXPECT_EQ(result->group_authoritative, 1);
    EXPECT_EQ(result->map_head_to_get, 2);
    EXPECT_EQ(result->error_override, not_set);

    // Set nowhere stays not set at every level.
    DirSettings *twice = merged(merged(dir(), dir()), dir());
    EXPECT_EQ(twice->map_head_to_get, not_set);

    ServerSettings *main = server();
    ServerSettings *host = server();
    main->pass_authorization = 1;
    host->pass_authorization = 0;
    main->chunked_request = 1;
    ServerSettings *sresult = merged(main, host);
    EXPECT_EQ(sresult->pass_authorization, 0);
    EXPECT_EQ(sresult->chunked_request, 1);
    EXPECT_EQ(sresult->map_head_to_get, not_set);
}

TEST_F(SettingsTest, ListsAndScriptsAreTakenWholeFromOneSide)
{
    DirSettings *outer = dir();
    DirSettings *inner = dir();
    // Two addresses outside and one inside: joined lists would hold three, but the result must be
    // the inner list itself with one.
    outer->trusted_proxies = proxies({"10.0.0.1", "10.0.0.2"});
    inner->trusted_proxies = proxies({"192.168.1.1"});
    outer->access_script = script("/outer/access.py");
    outer->dispatch_script = script("/outer/dispatch.py");
    inner->dispatch_script = script("/inner/dispatch.py");
    outer->application_group = "outer";

    DirSettings *result = merged(outer, inner);
    EXPECT_EQ(result->trusted_proxies, inner->trusted_proxies);
    EXPECT_EQ(result->trusted_proxies->nelts, 1);
    // Each script field is decided separately: the inner record has no access script, so the outer
    // one stays, while its own dispatch script replaces the outer one.
    EXPECT_STREQ(result->access_script->script, "/outer/access.py");
    EXPECT_STREQ(result->dispatch_script->script, "/inner/dispatch.py");
    EXPECT_STREQ(result->application_group, "outer");
    EXPECT_EQ(outer->trusted_proxies->nelts, 2);
}

TEST_F(SettingsTest, ServerWideFieldsAreNotMergedIntoVirtualHosts)
{
    ServerSettings *main = server();
    // These values differ from what a new record holds, so one carried over by mistake shows up.
    // Even destroy_interpreter at 0 can be told from not_set.
    main->python_home = "/opt/python";
    main->python_optimize = 2;
    main->verbose_debugging = 1;
    main->destroy_interpreter = 0;
    main->server_metrics = 1;
    main->callable_object = "app";

    ServerSettings *result = merged(main, server());
    EXPECT_EQ(result->pool, pool);
    EXPECT_EQ(result->python_home, nullptr);
    EXPECT_EQ(result->python_optimize, not_set);
    EXPECT_EQ(result->verbose_debugging, 0);
    EXPECT_EQ(result->destroy_interpreter, not_set);
    EXPECT_EQ(result->server_metrics, not_set);
    // An ordinary field is still inherited, which shows that the missing values above come from a
    // choice by field and not from a merge that ignores the main server.
    EXPECT_STREQ(result->callable_object, "app");
}

}  // namespace
