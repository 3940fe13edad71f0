"""Event subscribers, the process_stopping event, import scripts at child
start and the vornel module's request functions outside a request.

Import scripts subscribe callables that record what they receive in files of
the server's output directory; the test reads them once every child has
stopped.
"""

import hashlib
import os
import textwrap

import pytest

from httpd import records, start_and_stop, with_import_scripts

CALLBACK_FAILED = "vornel (pid=%d): Exception occurred within event callback."

NOTE = """
import json, os, vornel

def note(**fields):
    record("events", fields)
"""


# -- local helpers -------------------------------------------------------------

def with_recorder(apache, scripts, directives="", **options):
    """A server whose children run the import scripts `scripts` (see
    with_import_scripts); each source can use OUTPUT, json, os, vornel and note(**fields),
    which records the fields."""
    return with_import_scripts(apache, scripts, directives, prelude=NOTE, **options)


def notes(server):
    """The fields noted, with the interpreter's group, by child pid, in the
    order each child noted them."""
    found = {}
    for r in records(server, "events"):
        found.setdefault(r.pid, []).append(dict(r.value, group=r.group))
    return found


# -- process_stopping in every interpreter --------------------------------------

SUBSCRIBERS = """
    def on_event(*args, **payload):
        note(kind="event", args=list(args), payload=payload)

    def on_shutdown(*args, **payload):
        note(kind="shutdown", args=list(args), payload=payload)

    # Subscribed first, yet called after the event subscribers.
    vornel.subscribe_shutdown(on_shutdown)
    vornel.subscribe_events(on_event)
    note(kind="loaded")
"""
GROUPS = ["%{GLOBAL}", "alpha", "beta"]


@pytest.mark.parametrize("mpm, destroy", [("event", "On"), ("prefork", "On"),
                                          ("event", "Off"), ("prefork", "Off")])
def test_process_stopping_reaches_each_interpreter_once(apache, mpm, destroy):
    server, _ = with_recorder(
        apache, [("subscribers.py", group, SUBSCRIBERS) for group in GROUPS],
        "WSGIDestroyInterpreter %s" % destroy, mpm=mpm, processes=2)
    children = start_and_stop(server, children=2)

    found = notes(server)
    assert sorted(found) == sorted(children)
    stopping = {"args": ["process_stopping"], "payload": {"shutdown_reason": ""}}
    for pid, seen in found.items():
        assert seen[:3] == [{"kind": "loaded", "group": g} for g in ("", "alpha", "beta")]
        # Then, interpreter by interpreter, the event subscriber and right after
        # it the shutdown subscriber, once each.
        stops = seen[3:]
        assert len(stops) == 6
        pairs = [stops[i:i + 2] for i in range(0, 6, 2)]
        assert sorted(pair[0]["group"] for pair in pairs) == ["", "alpha", "beta"]
        for event, shutdown in pairs:
            assert event == dict(stopping, kind="event", group=event["group"])
            assert shutdown == dict(stopping, kind="shutdown", group=event["group"])

    destroying = server.entries(r"vornel \(pid=\d+\): Destroying interpreters\.")
    if destroy == "On":
        assert sorted(e.pid for e in destroying) == sorted(children)
        for entry in destroying:
            assert entry.message == "vornel (pid=%d): Destroying interpreters." % entry.pid
            assert (entry.level, entry.module) == ("info", "vornel")
    else:
        assert destroying == []
        assert server.entries(r"vornel \(pid=\d+\): Terminating Python\.") == []


def test_dict_results_are_merged_into_the_payload_of_later_subscribers(apache):
    server, _ = with_recorder(apache, [("merge.py", "alpha", """
        class Payload(dict):
            pass

        def first(name, **payload):
            note(who="first", payload=payload)
            return {"x": 1}

        def second(name, **payload):
            note(who="second", payload=payload)
            return Payload(y=2, shutdown_reason="replaced")

        def third(name, **payload):
            note(who="third", payload=payload)
            return [("z", 3)]

        def fourth(name, **payload):
            note(who="fourth", payload=payload)
            return "ignored"

        def last(name, **payload):
            note(who="shutdown", payload=payload)
            return {"after": "everything"}

        vornel.subscribe_shutdown(last)
        for subscriber in (first, second, third, fourth):
            vornel.subscribe_events(subscriber)
    """)])
    [pid] = start_and_stop(server)
    merged = {"shutdown_reason": "replaced", "x": 1, "y": 2}
    assert notes(server)[pid] == [
        {"who": "first", "payload": {"shutdown_reason": ""}, "group": "alpha"},
        {"who": "second", "payload": {"shutdown_reason": "", "x": 1}, "group": "alpha"},
        {"who": "third", "payload": merged, "group": "alpha"},
        {"who": "fourth", "payload": merged, "group": "alpha"},
        {"who": "shutdown", "payload": merged, "group": "alpha"},
    ]


# (how the bad subscriber is written, whether a traceback header is printed,
# the traceback's last line)
FAILING_SUBSCRIBERS = [
    pytest.param("def bad(name, **payload):\n    raise ValueError('subscriber failed')",
                 True, "ValueError: subscriber failed", id="raises"),
    pytest.param("def bad(name):\n    note(who='bad')",
                 False, "TypeError: bad() got an unexpected keyword argument 'shutdown_reason'",
                 id="takes-no-keywords"),
    pytest.param("bad = 42", False, "TypeError: 'int' object is not callable",
                 id="not-callable"),
    pytest.param("def bad(name, **payload):\n    raise SystemExit(3)",
                 True, "SystemExit: 3", id="system-exit"),
]


@pytest.mark.parametrize("group", ["%{GLOBAL}", "alpha"])
@pytest.mark.parametrize("bad, header, last", FAILING_SUBSCRIBERS)
def test_failing_subscriber_is_logged_and_the_others_still_run(apache, group, bad, header,
                                                               last):
    source = textwrap.dedent("""
        def before(name, **payload):
            note(who="before", name=name)

        def after(name, **payload):
            note(who="after", name=name)

        def shutdown(name, **payload):
            note(who="shutdown", name=name)
    """) + bad + textwrap.dedent("""

        vornel.subscribe_shutdown(shutdown)
        for subscriber in (before, bad, after, after):
            vornel.subscribe_events(subscriber)
        note(who="loaded", subscribers=len(vornel.event_callbacks),
               twice=vornel.event_callbacks.count(after))
    """)
    server, paths = with_recorder(apache, [("failing.py", group, source)])
    server.allow(r"vornel \(pid=\d+\): Exception occurred within event callback\.")
    server.allow_traceback(last)
    [pid] = start_and_stop(server)

    expected_group = "" if group == "%{GLOBAL}" else group
    assert notes(server)[pid] == [
        {"who": "loaded", "subscribers": 4, "twice": 2, "group": expected_group},
        {"who": "before", "name": "process_stopping", "group": expected_group},
        {"who": "after", "name": "process_stopping", "group": expected_group},
        {"who": "after", "name": "process_stopping", "group": expected_group},
        {"who": "shutdown", "name": "process_stopping", "group": expected_group},
    ]
    log = [e for e in server.read_log() if e.pid == pid and e.module == "vornel"]
    messages = [e.message for e in log]
    assert messages.count(CALLBACK_FAILED % pid) == 1
    start = messages.index(CALLBACK_FAILED % pid)
    report = [e for e in log[start:] if e.level == "error"]
    # The message and its traceback are consecutive error entries.
    assert log[start:start + len(report)] == report
    traceback = [e.message for e in report[1:]]
    assert traceback[-1] == last
    if header:
        assert traceback[0] == "Traceback (most recent call last):"
        assert '  File "%s", line %d, in bad' % (
            paths["failing.py"], source_line(paths["failing.py"], "raise")) in traceback
    else:
        assert traceback == [last]
    # Stopping went on normally.
    assert len(server.entries(r"vornel \(pid=\d+\): Python has shutdown\.")) == 1


def source_line(path, start):
    with open(path) as f:
        for number, line in enumerate(f, 1):
            if line.strip().startswith(start):
                return number
    raise AssertionError("no line starting with %r in %s" % (start, path))


def test_subscription_arguments_and_subscribing_while_publishing(apache):
    server, _ = with_recorder(apache, [("subscribe.py", "%{GLOBAL}", """
        def outcome(call):
            try:
                return ["returned", call()]
            except Exception as error:
                return [type(error).__name__]

        def late(name, **payload):
            note(who="late", name=name)

        def first(name, **payload):
            note(who="first", name=name)
            vornel.subscribe_events(late)

        note(who="loaded", outcomes={
            "no argument": outcome(lambda: vornel.subscribe_events()),
            "two arguments": outcome(lambda: vornel.subscribe_events(first, first)),
            "keyword": outcome(lambda: vornel.subscribe_events(callback=first)),
            "shutdown keyword": outcome(lambda: vornel.subscribe_shutdown(callback=first)),
            "subscribe": outcome(lambda: vornel.subscribe_events(first)),
        }, lists=[len(vornel.event_callbacks), len(vornel.shutdown_callbacks)])
    """)])
    [pid] = start_and_stop(server)
    assert notes(server)[pid] == [
        {"who": "loaded", "group": "", "lists": [1, 0], "outcomes": {
            "no argument": ["TypeError"],
            "two arguments": ["TypeError"],
            "keyword": ["TypeError"],
            "shutdown keyword": ["TypeError"],
            "subscribe": ["returned", None],
        }},
        # A subscriber added while the event is being published is called too.
        {"who": "first", "name": "process_stopping", "group": ""},
        {"who": "late", "name": "process_stopping", "group": ""},
    ]


# -- request functions outside a request -----------------------------------------

def test_request_data_outside_a_request_raises(apache):
    source = """
        import threading

        def outcome(call):
            try:
                return ["returned", repr(call())]
            except Exception as error:
                return [type(error).__name__, str(error)]

        def at_stop(name, **payload):
            note(when="stopping", request_data=outcome(vornel.request_data),
                   active=vornel.active_requests)

        vornel.subscribe_shutdown(at_stop)
        in_thread = []
        thread = threading.Thread(target=lambda: in_thread.append(outcome(vornel.request_data)))
        thread.start()
        thread.join()
        note(when="start-up", request_data=outcome(vornel.request_data),
               active=vornel.active_requests, in_thread=in_thread)
    """
    server, _ = with_recorder(apache, [("data.py", "%{GLOBAL}", source),
                                       ("data.py", "alpha", None)])
    [pid] = start_and_stop(server)
    none = ["RuntimeError", "no active request for thread"]
    seen = notes(server)[pid]
    assert seen[:2] == [
        {"when": "start-up", "request_data": none, "active": {}, "in_thread": [none],
         "group": ""},
        {"when": "start-up", "request_data": none, "active": {}, "in_thread": [none],
         "group": "alpha"},
    ]
    assert sorted(seen[2:], key=lambda r: r["group"]) == [
        {"when": "stopping", "request_data": none, "active": {}, "group": ""},
        {"when": "stopping", "request_data": none, "active": {}, "group": "alpha"},
    ]


# -- import scripts ----------------------------------------------------------------

RUN_RECORDER = """
    import sys
    note(script="run", name=__name__, file=__file__,
           in_modules=sys.modules.get(__name__) is not None)
"""


def loading(pid, group, path):
    return ("vornel (pid=%d, process='', application='%s'): Loading Python script file '%s'."
            % (pid, group, path))


def test_import_script_runs_once_per_group(apache):
    # The main interpreter is entered again after a sub-interpreter was made.
    server, paths = with_recorder(apache, [
        ("run.py", "alpha", RUN_RECORDER),
        ("run.py", "%{GLOBAL}", None),
        ("run.py", "alpha", None),
        ("run.py", "%{GLOBAL}", None),
        ("run.py", "beta", None),
    ])
    [pid] = start_and_stop(server)
    path = paths["run.py"]
    name = "_vornel_" + hashlib.md5(path.encode()).hexdigest()
    assert notes(server)[pid] == [
        {"script": "run", "name": name, "file": path, "in_modules": True, "group": g}
        for g in ("alpha", "", "beta")]
    loads = server.entries(r"vornel \(pid=\d+, process=.*")
    assert [(e.level, e.message) for e in loads] == [
        ("info", loading(pid, g, path)) for g in ("alpha", "", "beta")]


@pytest.mark.parametrize("reloading, runs", [(None, 2), ("On", 2), ("Off", 1)])
def test_import_script_changed_between_entries(apache, reloading, runs):
    directives = "WSGIScriptReloading %s" % reloading if reloading else ""
    server, paths = with_recorder(apache, [
        ("run.py", "%{GLOBAL}", RUN_RECORDER),
        ("touch.py", "%{GLOBAL}", """
            os.utime(os.path.join(os.path.dirname(__file__), "run.py"))
            note(script="touch")
        """),
        ("run.py", "%{GLOBAL}", None),
    ], directives)
    path = paths["run.py"]
    os.chmod(path, 0o666)           # the child may set its times
    [pid] = start_and_stop(server)
    seen = [r["script"] for r in notes(server)[pid]]
    assert seen == ["run", "touch", "run"][:runs + 1]
    reload_message = ("vornel (pid=%d, process='', application=''): Reloading WSGI script "
                      "'%s'." % (pid, path))
    reloads = server.entries(text=reload_message)
    assert [e.level for e in reloads] == (["info"] if runs == 2 else [])
    assert len(server.entries(text=loading(pid, "", path))) == 1
