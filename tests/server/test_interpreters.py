"""The interpreters of a child: the main one and one per application group,
what Python code finds in them, and the numbering of the threads that enter
them. Python runs here through import scripts at child start."""

import os
import re
import subprocess
import textwrap

import pytest

from httpd import (APACHE, apache_version, attached_children, eventually, http_request,
                   interpreter_records,
                   own_messages)

ATTACH = r"vornel \(pid=\d+\): Attach interpreter ''\."
CREATE = r"vornel \(pid=\d+\): Create interpreter '.*'\."

def recording_script(server, name, label, body):
    """A script whose `note(**values)` records the values under `label`."""
    source = server.recorder + "\ndef note(**values):\n    record(%r, values)\n\n" % label
    return server.script(name, source + textwrap.dedent(body))


def by_interpreter(server, label):
    """{(pid, group): values} of what each process and interpreter recorded
    under `label` ("-" names the main interpreter), one record each."""
    found = {}
    for (pid, group), values in interpreter_records(server, label).items():
        assert len(values) == 1, values
        found[(pid, group or "-")] = values[0]
    return found


def wait_for_interpreters(server, label, count, timeout=30):
    return eventually(lambda: len(by_interpreter(server, label)) >= count
                      and by_interpreter(server, label), timeout,
                      message=lambda: "%r records:\n%s" % (label, server.log_text()))


# -- registry ------------------------------------------------------------------

@pytest.mark.parametrize("mpm", ["event", "prefork"])
def test_main_interpreter_is_attached_and_each_group_created_once(apache, mpm):
    server = apache(mpm=mpm, processes=2)
    body = """
        import sys
        import vornel
        note(before=list(getattr(sys, "visitors", [])), group=vornel.application_group)
        sys.visitors = getattr(sys, "visitors", []) + [__file__.rsplit("/", 1)[1]]
    """
    first = recording_script(server, "first.py", "first", body)
    second = recording_script(server, "second.py", "second", body)
    third = recording_script(server, "third.wsgi", "third",
                             textwrap.dedent(body) + "application = None\n")
    fourth = recording_script(server, "fourth.py", "fourth", body)
    server.write_config("\n".join([
        "WSGIImportScript %s application-group=%%{GLOBAL}" % first,
        "WSGIImportScript %s application-group=alpha" % first,
        "WSGIImportScript %s application-group=alpha" % second,
        "WSGIImportScript %s application-group=beta" % second,
        "WSGIScriptAlias /third %s application-group=beta" % third,
        "WSGIImportScript %s application-group=alpha" % third,
        # The main interpreter again, once sub-interpreters exist.
        "WSGIImportScript %s application-group=%%{GLOBAL}" % fourth,
    ]))
    server.start()
    pids = attached_children(server, 2)
    wait_for_interpreters(server, "fourth", 2)

    for pid in pids:
        assert own_messages(server, pid, ATTACH + "|" + CREATE) == [
            ("info", "vornel (pid=%d): Attach interpreter ''." % pid),
            ("info", "vornel (pid=%d): Create interpreter 'alpha'." % pid),
            ("info", "vornel (pid=%d): Create interpreter 'beta'." % pid),
        ]
    # A group's scripts share one interpreter; other groups see nothing of it.
    expected = {
        "first": {"-": ([], ""), "alpha": ([], "alpha")},
        "second": {"alpha": (["first.py"], "alpha"), "beta": ([], "beta")},
        "third": {"beta": (["second.py"], "beta"), "alpha": (["first.py", "second.py"],
                                                             "alpha")},
        "fourth": {"-": (["first.py"], "")},
    }
    for label, groups in expected.items():
        found = by_interpreter(server, label)
        assert sorted(found) == sorted((pid, g) for pid in pids for g in groups)
        for (pid, group), values in found.items():
            assert (values["before"], values["group"]) == groups[group]


@pytest.mark.parametrize("mpm, processes, threads", [
    ("event", 3, 4),
    ("worker", 2, 6),
    ("prefork", 2, 5),
])
def test_vornel_and_apache_modules_describe_the_server(apache, mpm, processes, threads):
    server = apache(mpm=mpm, processes=processes, threads=threads)
    script = recording_script(server, "describe.py", "describe", """
        import apache
        import vornel
        note(
            vornel={name: getattr(vornel, name) for name in (
                "version", "process_group", "application_group", "maximum_processes",
                "threads_per_process", "event_callbacks", "shutdown_callbacks",
                "active_requests")},
            types={name: type(getattr(vornel, name)).__name__ for name in (
                "event_callbacks", "shutdown_callbacks", "active_requests")},
            apache={name: getattr(apache, name) for name in (
                "version", "maximum_processes", "threads_per_process", "description",
                "mpm_name", "build_date")},
        )
    """)
    server.write_config("ServerTokens Full\n"
                        "WSGIImportScript %s application-group=%%{GLOBAL}\n"
                        "WSGIImportScript %s application-group=sub\n" % (script, script))
    server.start()
    pids = attached_children(server, processes)
    found = wait_for_interpreters(server, "describe", 2 * processes)
    assert sorted(found) == sorted((pid, g) for pid in pids for g in ("-", "sub"))

    banner = http_request(server.port, "/")[0].getheader("Server")
    version = subprocess.run([APACHE, "-v"], capture_output=True, text=True,
                             check=True).stdout
    built = re.search(r"^Server built:\s+(.*?)\s*$", version, re.M).group(1)

    if mpm == "prefork":
        # Not threaded; the process figure is the MPM's daemon limit.
        with open(server.conf_path) as f:
            limit = int(re.search(r"^MaxRequestWorkers (\d+)$", f.read(), re.M).group(1))
        expected_processes = [limit] * processes
        expected_threads = 1
    else:
        # The MPM reports the process slots in use when the child was made.
        expected_processes = list(range(1, processes + 1))
        expected_threads = threads

    per_child = {}
    for (pid, group), values in found.items():
        v, a = values["vornel"], values["apache"]
        assert v["version"] == [5, 0, 2]
        assert v["process_group"] == ""
        assert v["application_group"] == ("" if group == "-" else group)
        assert v["event_callbacks"] == [] and v["shutdown_callbacks"] == []
        assert v["active_requests"] == {}
        assert values["types"] == {"event_callbacks": "list", "shutdown_callbacks": "list",
                                   "active_requests": "dict"}
        assert v["threads_per_process"] == a["threads_per_process"] == expected_threads
        assert v["maximum_processes"] == a["maximum_processes"]
        per_child.setdefault(pid, set()).add(v["maximum_processes"])
        assert a["version"] == apache_version()
        assert a["description"] == banner
        assert a["mpm_name"] == mpm
        assert a["build_date"] == built
    # Both interpreters of a child agree.
    assert all(len(values) == 1 for values in per_child.values())
    assert sorted(v.pop() for v in per_child.values()) == expected_processes


@pytest.mark.parametrize("eggs", [None, "/var/cache/vornel eggs"])
def test_interpreters_get_fixed_argv_and_egg_cache(apache, eggs):
    server = apache()
    script = recording_script(server, "env.py", "env", """
        import os
        import sys
        note(argv=sys.argv, eggs=os.environ.get("PYTHON_EGG_CACHE"))
    """)
    directives = ["WSGIImportScript %s application-group=%%{GLOBAL}" % script,
                  "WSGIImportScript %s application-group=sub" % script]
    if eggs:
        directives.append('WSGIPythonEggs "%s"' % eggs)
    server.write_config("\n".join(directives))
    server.start()
    found = wait_for_interpreters(server, "env", 2)
    assert sorted(g for _, g in found) == ["-", "sub"]
    for values in found.values():
        assert values == {"argv": ["vornel"], "eggs": eggs}


# -- site directories ------------------------------------------------------------

# Entries name directories: a, b, c and d exist (a holds a .pth naming d); bad
# holds a .pth whose import line raises a BaseException, which, unlike an
# Exception, site.addsitedir() lets through; home is a Python home whose
# site-packages directory is created under lib/pythonX.Y.
SITE_CASES = {
    "two-semicolon": ({"path": "{b};{c}"}, ["b", "c"], [], ["b", "c"]),
    "colon-and-semicolon": ({"path": "{b}:{c};{a}"}, ["b", "c", "a"], [], ["b", "c", "a", "d"]),
    "pth-named-directory": ({"path": "{a}"}, ["a"], [], ["a", "d"]),
    "home": ({"home": "{home}"}, ["site"], [], ["site"]),
    "home-and-path": ({"home": "{home}", "path": "{b}"}, ["site", "b"], [], ["site", "b"]),
    "failing-first-stops": ({"path": "{bad};{a};{b}"}, ["bad"],
                            [("bad", ", stopping")], ["bad"]),
    "failing-last": ({"path": "{b};{bad}"}, ["b", "bad"], [("bad", "")], ["b", "bad"]),
}


def make_site_dirs(server, python):
    root = os.path.join(server.root, "site")
    dirs = {name: os.path.join(root, name) for name in ("a", "b", "c", "d", "bad", "home")}
    dirs["site"] = os.path.join(dirs["home"], "lib", "python%d.%d" % python, "site-packages")
    for path in dirs.values():
        os.makedirs(path, exist_ok=True)
    for base, _, _ in os.walk(root):
        os.chmod(base, 0o755)
    files = {
        os.path.join(dirs["a"], "extra.pth"): dirs["d"] + "\n",
        os.path.join(dirs["bad"], "refuse.pth"):
            'import builtins; raise type("Refused", (BaseException,), {})()\n',
    }
    for path, text in files.items():
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
    return dirs


@pytest.mark.parametrize("case", list(SITE_CASES))
def test_site_directories_head_sys_path_in_order(apache, built_python, case):
    settings, added, failed, head = SITE_CASES[case]
    server = apache()
    dirs = make_site_dirs(server, built_python)
    script = recording_script(server, "path.py", "path", """
        import sys
        note(path=sys.path)
    """)
    directives = ["WSGIImportScript %s application-group=%%{GLOBAL}" % script,
                  "WSGIImportScript %s application-group=sub" % script]
    if "home" in settings:
        directives.append("WSGIPythonHome %s" % settings["home"].format(**dirs))
    if "path" in settings:
        directives.append("WSGIPythonPath %s" % settings["path"].format(**dirs))
    server.write_config("\n".join(directives))
    for name, _ in failed:
        server.allow(".*" + re.escape("Call to 'site.addsitedir()' failed for '%s'" % dirs[name])
                         + ".*")
    server.start()
    pid = attached_children(server, 1)[0]
    found = wait_for_interpreters(server, "path", 2)

    once = [("info", "vornel (pid=%d): Adding '%s' to path." % (pid, dirs[name]))
            for name in added]
    once += [("error", "vornel (pid=%d): Call to 'site.addsitedir()' failed for '%s'%s."
              % (pid, dirs[name], suffix)) for name, suffix in failed]
    # The main interpreter is set up at child start, the sub-interpreter after it.
    assert own_messages(server, pid, r".*(Adding '.*' to path|Call to 'site\.addsitedir).*") \
        == once + once
    expected_head = [dirs[name] for name in head]
    for group in ("-", "sub"):
        path = found[(pid, group)]["path"]
        assert path[:len(expected_head)] == expected_head
        assert path.count(dirs["d"]) == ("d" in head)
        if case == "failing-first-stops":
            assert dirs["a"] not in path and dirs["b"] not in path


def test_no_site_directory_messages_without_settings(apache):
    server = apache()
    script = recording_script(server, "path.py", "path", """
        import sys
        note(path=sys.path)
    """)
    server.write_config("WSGIImportScript %s application-group=sub" % script)
    server.start()
    pid = attached_children(server, 1)[0]
    wait_for_interpreters(server, "path", 1)
    assert own_messages(server, pid, r".*(to path|addsitedir).*") == []


# -- start-up settings as Python sees them ---------------------------------------

DEFAULTS = {"optimize": 0, "debug": True, "docstring": "kept", "asserts": "checked",
            "dont_write_bytecode": False, "flag_dont_write_bytecode": 0,
            "warnoptions": [], "user_warning": "shown"}

SETTING_CASES = [
    ("", {}),
    ("WSGIPythonOptimize 1", {"optimize": 1, "debug": False, "asserts": "skipped"}),
    ("WSGIPythonOptimize 2", {"optimize": 2, "debug": False, "asserts": "skipped",
                              "docstring": None}),
    ("WSGIPythonOptimize -1", {}),
    ("WSGIDontWriteBytecode On", {"dont_write_bytecode": True,
                                  "flag_dont_write_bytecode": 1}),
    ("WSGIDontWriteBytecode Off", {}),
    ("WSGIPythonWarnings ignore::DeprecationWarning\nWSGIPythonWarnings error::UserWarning",
     {"warnoptions": ["ignore::DeprecationWarning", "error::UserWarning"],
      "user_warning": "raised"}),
    ("WSGIPythonWarnings error::UserWarning\nWSGIPythonWarnings ignore::UserWarning",
     {"warnoptions": ["error::UserWarning", "ignore::UserWarning"],
      "user_warning": "ignored"}),
]


@pytest.mark.parametrize("directives, changes", SETTING_CASES,
                         ids=[d.replace("\n", "+") or "unset" for d, _ in SETTING_CASES])
def test_start_up_settings_reach_every_interpreter(apache, directives, changes):
    server = apache()
    script = recording_script(server, "flags.py", "flags", '''
        import sys
        import warnings


        def documented():
            "kept"


        try:
            assert False
            asserts = "skipped"
        except AssertionError:
            asserts = "checked"
        with warnings.catch_warnings(record=True) as caught:
            try:
                warnings.warn("probe")
                user_warning = "shown" if caught else "ignored"
            except UserWarning:
                user_warning = "raised"
        note(optimize=sys.flags.optimize, debug=__debug__, docstring=documented.__doc__,
               asserts=asserts, dont_write_bytecode=sys.dont_write_bytecode,
               flag_dont_write_bytecode=sys.flags.dont_write_bytecode,
               warnoptions=sys.warnoptions, user_warning=user_warning)
    ''')
    server.write_config("%s\nWSGIImportScript %s application-group=%%{GLOBAL}\n"
                        "WSGIImportScript %s application-group=sub" % (directives, script,
                                                                      script))
    server.start()
    found = wait_for_interpreters(server, "flags", 2)
    assert sorted(g for _, g in found) == ["-", "sub"]
    expected = dict(DEFAULTS, **changes)
    for values in found.values():
        assert values == expected


def reference_hash(python, seed, text):
    """hash(text) in a plain Python of the same version with that seed."""
    env = dict(os.environ, PYTHONHASHSEED=seed)
    result = subprocess.run(["/usr/bin/python%d.%d" % python, "-c",
                             "print(hash(%r))" % text], env=env, capture_output=True,
                            text=True, check=True)
    return int(result.stdout)


@pytest.mark.parametrize("seed", ["0", "4294967295", "random"])
def test_hash_seed_as_python_sees_it(apache, built_python, seed):
    server = apache(mpm="prefork", processes=2)
    script = recording_script(server, "hash.py", "hash", """
        import sys
        note(randomization=sys.flags.hash_randomization, hash=hash("vornel"))
    """)
    server.write_config("WSGIPythonHashSeed %s\n"
                        "WSGIImportScript %s application-group=%%{GLOBAL}\n"
                        "WSGIImportScript %s application-group=sub" % (seed, script, script))
    server.start()
    pids = attached_children(server, 2)
    found = wait_for_interpreters(server, "hash", 4)
    assert sorted(found) == sorted((pid, g) for pid in pids for g in ("-", "sub"))
    assert {v["randomization"] for v in found.values()} == {0 if seed == "0" else 1}
    hashes = {pid: {v["hash"] for (p, _), v in found.items() if p == pid} for pid in pids}
    if seed == "random":
        # Two children draw their own seeds.
        assert hashes[pids[0]] != hashes[pids[1]]
    else:
        assert {h for per_child in hashes.values() for h in per_child} == {
            reference_hash(built_python, seed, "vornel")}


# -- thread numbering ------------------------------------------------------------

@pytest.mark.parametrize("mpm", ["event", "prefork"])
@pytest.mark.parametrize("verbose", ["On", "Off"])
def test_child_start_up_thread_is_thread_zero(apache, mpm, verbose):
    server = apache(mpm=mpm, log_level="info vornel:debug")
    script = recording_script(server, "noop.py", "noop", """
        note()
    """)
    server.write_config("WSGIVerboseDebugging %s\n"
                        "WSGIImportScript %s application-group=%%{GLOBAL}\n"
                        "WSGIImportScript %s application-group=alpha\n"
                        "WSGIImportScript %s application-group=beta" % (verbose, script,
                                                                       script, script))
    server.start()
    pid = attached_children(server, 1)[0]
    wait_for_interpreters(server, "noop", 3)
    server.stop()
    bound = own_messages(server, pid, r".*Bind thread state.*")
    if verbose == "On":
        assert bound == [
            ("debug", "vornel (pid=%d): Bind thread state for thread 0 against "
                      "interpreter 'alpha'." % pid),
            ("debug", "vornel (pid=%d): Bind thread state for thread 0 against "
                      "interpreter 'beta'." % pid),
        ]
    else:
        assert bound == []
    # The thread that stops the child is the one that started it: its bound
    # thread states serve the stopping events and the teardown.
    assert own_messages(server, pid, r".*Create thread state.*") == []
    assert len(own_messages(server, pid, r".*End interpreter.*")) == 2


# -- New Relic agent -------------------------------------------------------------

AGENT = '''\
def initialize(*args, **kwargs):
    record("agent", {{"args": args, "kwargs": kwargs}})
    {extra}
'''


def make_agent_package(server, extra=""):
    """A stand-in `newrelic` package that records its initialize() calls."""
    root = os.path.join(server.root, "agent")
    package = os.path.join(root, "newrelic")
    os.makedirs(package)
    for d in (root, package):
        os.chmod(d, 0o755)
    for name, text in (("__init__.py", ""),
                       ("agent.py", server.recorder + AGENT.format(extra=extra))):
        with open(os.path.join(package, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(package, name), 0o644)
    return root


@pytest.mark.parametrize("environment", [None, "staging"])
def test_monitoring_agent_is_initialised_in_every_interpreter(apache, environment):
    server = apache()
    agent_root = make_agent_package(server)
    config = server.script("newrelic.ini", "[newrelic]\n")
    script = recording_script(server, "noop.py", "noop", "note()\n")
    directives = ["WSGIPythonPath %s" % agent_root,
                  "WSGINewRelicConfigFile %s" % config,
                  "WSGIImportScript %s application-group=sub" % script]
    if environment:
        directives.append("WSGINewRelicEnvironment %s" % environment)
    server.write_config("\n".join(directives))
    server.start()
    pid = attached_children(server, 1)[0]
    wait_for_interpreters(server, "noop", 1)
    calls = by_interpreter(server, "agent")
    assert calls == {(pid, "-"): {"args": [config, environment], "kwargs": {}},
                     (pid, "sub"): {"args": [config, environment], "kwargs": {}}}
    assert own_messages(server, pid, r".*newrelic.*|.*New Relic.*") == [
        ("info", "vornel (pid=%d, process='', application=''): Imported 'newrelic.agent'."
         % pid),
        ("info", "vornel (pid=%d, process='', application='sub'): Imported "
                 "'newrelic.agent'." % pid),
    ]


def test_monitoring_agent_that_fails_to_initialise_is_logged(apache):
    server = apache()
    agent_root = make_agent_package(server, extra='raise RuntimeError("no licence key")')
    config = server.script("newrelic.ini", "[newrelic]\n")
    script = recording_script(server, "noop.py", "noop", "note()\n")
    server.write_config("WSGIPythonPath %s\nWSGINewRelicConfigFile %s\n"
                        "WSGIImportScript %s application-group=sub" % (agent_root, config,
                                                                      script))
    server.start()
    pid = attached_children(server, 1)[0]
    wait_for_interpreters(server, "noop", 1)
    assert sorted(by_interpreter(server, "agent")) == [(pid, "-"), (pid, "sub")]
    failed = ("info", "vornel (pid=%d): Unable to initialise New Relic agent with config "
                      "'%s'." % (pid, config))
    assert own_messages(server, pid, r".*Unable to initialise.*") == [failed, failed]
    # The error is discarded, not printed.
    assert own_messages(server, pid, r".*no licence key.*") == []


def test_missing_monitoring_agent_is_logged_and_start_up_goes_on(apache):
    server = apache()
    config = server.script("newrelic.ini", "[newrelic]\n")
    script = recording_script(server, "noop.py", "noop", "note()\n")
    server.write_config("WSGINewRelicConfigFile %s\n"
                        "WSGIImportScript %s application-group=%%{GLOBAL}\n"
                        "WSGIImportScript %s application-group=sub" % (config, script, script))
    missing = "ModuleNotFoundError: No module named 'newrelic'"
    server.allow_texts([missing])
    server.start()
    pid = attached_children(server, 1)[0]
    found = wait_for_interpreters(server, "noop", 2)
    assert sorted(found) == [(pid, "-"), (pid, "sub")]
    unable = ("info", "vornel (pid=%d): Unable to import 'newrelic.agent' module." % pid)
    assert own_messages(server, pid, r".*Unable to import.*") == [unable, unable]
    # Python's own report of the failed import follows each message.
    assert own_messages(server, pid, re.escape(missing)) == [("error", missing)] * 2
    assert own_messages(server, pid, r".*Imported 'newrelic\.agent'.*") == []


# -- the number of sub-interpreters ----------------------------------------------

LIMIT = 100


NUMBERED = """
    import vornel


    def application(environ, start_response):
        start_response("200 OK", [("Content-Type", "text/plain")])
        return [vornel.application_group.encode()]


    handle_request = application
"""

CHOOSING_DISPATCH = """
    def application_group(environ):
        return environ.get("HTTP_X_GROUP")
"""

BUDGET_CONFIG = """
<VirtualHost 127.0.0.1:{port}>
    ServerName 127.0.0.1
</VirtualHost>
<VirtualHost 127.0.0.1:{port}>
    ServerName vhost.example
    ServerAlias alias.example *.wild.example
    WSGIScriptAlias /vhost {numbered}
    WSGIScriptAlias /host {numbered} application-group=%{{HOST}}
</VirtualHost>

WSGIScriptAliasMatch ^/n/([0-9]+) {numbered}
WSGIScriptAlias /plain {numbered}
# A literal group of a plain alias is made at child start: this one is not.
WSGIScriptAliasMatch ^/(numbered)-option {scripts}/$1.wsgi application-group=from-option
WSGIScriptAlias /directive {numbered}
<Location /directive>
    WSGIApplicationGroup from-directive
</Location>
WSGIScriptAlias /server {numbered} application-group=%{{SERVER}}
WSGIScriptAlias /process-env {numbered}
<Location /process-env>
    WSGIApplicationGroup %{{ENV:VORNEL_TEST_GROUP}}
</Location>
WSGIScriptAlias /request-env {numbered}
<Location /request-env>
    SetEnvIf X-Group (.+) REQUEST_GROUP=$1
    WSGIApplicationGroup %{{ENV:REQUEST_GROUP}}
</Location>
WSGIScriptAlias /dispatched {numbered}
<Location /dispatched>
    WSGIDispatchScript {dispatch}
</Location>
TypesConfig /dev/null
AddHandler any-page .page
WSGIHandlerScript any-page {numbered}
AddHandler fixed-page .fixed
WSGIHandlerScript fixed-page {numbered} application-group=from-handler
"""

# Groups the configuration fixes, each first asked for once request-chosen
# names have used the budget up: (URI, headers, group).
CONFIGURED_GROUPS = [
    ("/plain/x", {}, "127.0.0.1:{port}|/plain"),
    ("/numbered-option", {}, "from-option"),
    ("/directive", {}, "from-directive"),
    ("/server", {}, "127.0.0.1:{port}"),
    ("/process-env", {}, "from-process"),
    ("/request-env", {}, "%{ENV:REQUEST_GROUP}"),
    ("/dispatched", {}, "127.0.0.1:{port}|/dispatched"),
    ("/vhost/x", {"Host": "vhost.example"}, "vhost.example:{port}|/vhost"),
    ("/host", {"Host": "alias.example"}, "alias.example:{port}"),
    ("/page.fixed", {}, "from-handler"),
]

# Names a request chooses: (what chooses it, URI, headers).
CHOSEN_GROUPS = [
    ("alias-match", "/n/%d" % (2 * LIMIT + 1), {}),
    ("request-variable", "/request-env", {"X-Group": "by-variable"}),
    ("dispatch-result", "/dispatched", {"X-Group": "by-dispatch"}),
    ("wildcard-alias", "/host", {"Host": "x.wild.example"}),
    ("handler-script", "/any.page", {}),
]


def test_names_requests_choose_make_at_most_a_hundred_sub_interpreters(apache):
    # With WSGIScriptAliasMatch every URL that matches is a group of its own.
    server = apache(modules=("setenvif", "mime"))
    numbered = server.script("numbered.wsgi", NUMBERED)
    dispatch = server.script("dispatch.py", CHOOSING_DISPATCH)
    server.write_config(BUDGET_CONFIG.format(port=server.port, numbered=numbered,
                                             scripts=os.path.dirname(numbered),
                                             dispatch=dispatch))
    server.start(environment={"VORNEL_TEST_GROUP": "from-process"})
    port = str(server.port)

    def ask(uri, headers):
        response, body = http_request(server.port, uri, headers=headers)
        return response.status, body.decode() if response.status == 200 else None

    group = "127.0.0.1:%d|/n/%%d" % server.port
    for number in range(1, 2 * LIMIT + 1):
        expected = (200, group % number) if number <= LIMIT else (503, None)
        assert ask("/n/%d" % number, {}) == expected
    pid = attached_children(server, 1)[0]
    refusal = ("vornel (pid=%d): Cannot create interpreter '%s': the process already has "
               "%d sub-interpreters." % (pid, group % (LIMIT + 1), LIMIT))
    server.allow_texts([refusal])
    assert len(own_messages(server, pid, CREATE)) == LIMIT
    # A hundred refusals, one line: the next may come a minute later.
    refusals = r".*Cannot create interpreter '.*': .*"
    assert own_messages(server, pid, refusals) == [("error", refusal)]

    # The configuration's groups are made all the same; a new chosen name is
    # refused, and the groups made before are served as ever.
    served = {uri: ask(uri, headers) for uri, headers, _ in CONFIGURED_GROUPS}
    assert served == {uri: (200, name.replace("{port}", port))
                      for uri, _, name in CONFIGURED_GROUPS}
    refused = {chooser: ask(uri, headers) for chooser, uri, headers in CHOSEN_GROUPS}
    assert refused == {chooser: (503, None) for chooser, _, _ in CHOSEN_GROUPS}
    assert ask("/n/1", {}) == (200, group % 1)
    assert len(own_messages(server, pid, CREATE)) == LIMIT + len(CONFIGURED_GROUPS)

    assert own_messages(server, pid, refusals) == [("error", refusal)]
    assert own_messages(server, pid, r".*Cannot acquire interpreter.*") == []


# -- thread states that cannot be made -------------------------------------------

FAULTS = '''\
import ctypes
import vornel


def application(environ, start_response):
    arm = environ.get("QUERY_STRING", "")
    if arm:
        ctypes.PyDLL({module!r}).fail_thread_states(int(arm))
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [(vornel.application_group or "main").encode()]
'''


def test_thread_state_that_cannot_be_made_fails_the_entry_cleanly(
        apache, thread_state_fault_module_path, built_python):
    if built_python < (3, 12):
        pytest.skip("PyThreadState_New of Python 3.11 itself crashes when it cannot allocate")
    # One request thread: it enters alpha (made by the child's first thread)
    # with a thread state of its own; beta it makes itself (its group is not
    # in the alias, so nothing loads it at start), so the child's first
    # thread needs a new one there when the child stops.
    server = apache(threads=1)
    # The server says so when its one thread is busy at a maintenance tick.
    server.allow(r"^AH00484: server reached MaxRequestWorkers setting.*")
    script = server.script("faults.py", FAULTS.format(module=thread_state_fault_module_path))
    server.write_config(
        "LoadModule thread_state_fault_module %s\n"
        "WSGIImportScript %s application-group=alpha\n"
        "WSGIScriptAlias /main %s application-group=%%{GLOBAL}\n"
        "WSGIScriptAlias /alpha %s application-group=alpha\n"
        "WSGIScriptAlias /beta %s\n"
        "<Location /beta>\n    WSGIApplicationGroup beta\n</Location>"
        % (thread_state_fault_module_path, script, script, script, script))
    server.start()
    pid = attached_children(server, 1)[0]
    cannot = "vornel (pid=%d): Cannot acquire interpreter '%s'."
    server.allow_texts([cannot % (pid, "alpha"), cannot % (pid, "beta")])

    answers = [http_request(server.port, path) for path in ("/main?1", "/alpha", "/alpha",
                                                             "/beta", "/main?2")]
    assert [(r.status, body) for r, body in answers] == [
        (200, b"main"), (500, answers[1][1]), (200, b"alpha"), (200, b"beta"), (200, b"main")]
    assert [(e.level, e.message) for e in server.entries(text=cannot % (pid, "alpha"))] == [
        ("crit", cannot % (pid, "alpha"))]

    # Stopping, the first thread cannot enter beta to tell it, nor end it.
    server.stop()
    teardown = own_messages(server, pid, r"vornel \(pid=\d+\): (Destroying|Destroy|End|Cleanup|"
                                         r"Terminating|Python|Interpreter|Cannot).*")
    assert teardown == [
        ("crit", cannot % (pid, "alpha")),
        ("info", "vornel (pid=%d): Destroying interpreters." % pid),
        ("info", "vornel (pid=%d): Destroy interpreter 'alpha'." % pid),
        ("info", "vornel (pid=%d): End interpreter 'alpha'." % pid),
        ("crit", cannot % (pid, "beta")),
        ("info", "vornel (pid=%d): Cleanup interpreter ''." % pid),
        ("info", "vornel (pid=%d): Terminating Python." % pid),
        ("info", "vornel (pid=%d): Python left to process exit: interpreters still have "
                 "threads." % pid)]
