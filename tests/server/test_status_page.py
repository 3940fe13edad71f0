"""The status application vornel_status: Prometheus text at PREFIX/metrics,
JSON at PREFIX/json and the live page at PREFIX/."""

import json
import os
import re
import shutil
import subprocess
import threading

import pytest

from httpd import eventually, http_get, http_request, make_world_readable_dir

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGE = os.path.join(REPO, "python", "vornel_status")

STATUS_SCRIPT = """
import sys
sys.path.insert(0, {python!r})
from vornel_status import make_application
application = make_application(show_requests={show!r})
"""

APP = """
import time

def application(environ, start_response):
    time.sleep(float(environ["QUERY_STRING"].split("&")[0] or 0))
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"done"]
"""


def status_server(apache, show=False, directives="", **options):
    server = apache(**options)
    status, app = status_scripts(server, show)
    server.write_config("WSGIScriptAlias /status %s\nWSGIScriptAlias /app %s\n%s"
                        % (status, app, directives))
    server.start()
    return server


def status_scripts(server, show):
    """Paths of the status application's script and of APP, for `server`."""
    python = os.path.join(server.root, "python")
    shutil.copytree(PACKAGE, os.path.join(python, "vornel_status"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    for directory, _, files in os.walk(python):
        os.chmod(directory, 0o755)
        for name in files:
            os.chmod(os.path.join(directory, name), 0o644)
    if show:
        status = server.script("status.wsgi", STATUS_SCRIPT.format(python=python, show=show))
    else:   # the script shipped for a system Apache's one line
        status = os.path.join(python, "vornel_status", "status.wsgi")
    return status, server.script("app.wsgi", APP)


def get(server, path):
    status, body = http_get(server.port, path, headers={"Connection": "close"})
    assert status == 200, body
    return body.decode()


def families(text):
    parser = pytest.importorskip("prometheus_client.parser")
    return {f.name: f for f in parser.text_string_to_metric_families(text)}


def samples(family, name, **labels):
    return [s for s in family.samples
            if s.name == name and all(s.labels.get(k) == v for k, v in labels.items())]


def test_metrics_are_prometheus_text_with_histograms_that_keep_counting(apache):
    server = status_server(apache, directives="ExtendedStatus On", processes=1, threads=5)
    get(server, "/status/metrics")            # switches sampling on
    for _ in range(3):
        get(server, "/app/?0.03")
    first = get(server, "/status/metrics")
    for line in first.splitlines():
        assert line.startswith("# HELP ") or line.startswith("# TYPE ") or " " in line
    found = families(first)
    pid = str(server.child_pids()[0])
    assert found["vornel_server_requests"].type == "counter"
    assert found["vornel_server_workers"].type == "gauge"
    assert found["vornel_request_application_seconds"].type == "histogram"
    assert found["vornel_process_resident_memory_bytes"].samples[0].labels == {"pid": pid}
    assert found["vornel_process_resident_memory_bytes"].samples[0].value > 4 * 1024 * 1024
    assert samples(found["vornel_server_workers"], "vornel_server_workers",
                   state="writing")[0].value >= 1
    assert samples(found["vornel_server_requests"], "vornel_server_requests_total")[0].value >= 4

    def buckets(text):
        h = families(text)["vornel_request_application_seconds"]
        le = {s.labels["le"]: s.value for s in samples(h, "vornel_request_application_seconds_bucket")}
        count = samples(h, "vornel_request_application_seconds_count")[0].value
        total = samples(h, "vornel_request_application_seconds_sum")[0].value
        return le, count, total

    le, count, total = buckets(first)
    assert list(le)[-1] == "+Inf" and le["+Inf"] == count
    assert list(le.values()) == sorted(le.values())          # cumulative
    # The three 30 ms requests, and the first scrape, which took about nothing.
    assert le["0.04"] - le["0.02"] == 3 and count == 4
    assert 0.09 <= total < 0.5
    # Every scrape resets the module's sample; the exposed counters go on.
    for _ in range(2):
        get(server, "/app/?0.03")
    le2, count2, total2 = buckets(get(server, "/status/metrics"))
    assert count2 == count + 3 and le2["0.04"] - le2["0.02"] == 5 and total2 > total + 0.06
    assert all(le2[k] >= le[k] for k in le)


@pytest.mark.parametrize("method, path, status, allow", [
    ("POST", "/status/metrics", 405, "GET, HEAD"),
    ("PUT", "/status/", 405, "GET, HEAD"),
    ("GET", "/status/nothing", 404, None),
    ("DELETE", "/status/nothing", 404, None),
    ("HEAD", "/status/metrics", 200, None),
    ("GET", "/status", 301, None),
])
def test_bad_methods_and_paths(apache, method, path, status, allow):
    server = status_server(apache)
    response, body = http_request(server.port, path, method=method, body=b"x" if method in ("POST", "PUT") else None)
    assert response.status == status
    assert response.getheader("Allow") == allow
    if method == "HEAD":
        assert body == b"" and int(response.getheader("Content-Length")) > 100
    if status == 301:
        assert response.getheader("Location") == "/status/"


@pytest.mark.parametrize("show", [False, True])
def test_request_lines_and_clients_only_when_asked_for(apache, show):
    server = status_server(apache, show=show, directives="ExtendedStatus On", threads=4)
    slow = threading.Thread(target=http_get, args=(server.port, "/app/?2"), kwargs={"timeout": 20})
    slow.start()
    try:
        def writing():
            f = json.loads(get(server, "/status/json"))
            states = "".join(p["states"] for p in f["server"]["processes"])
            return f if states.count("W") >= 2 else None   # the slow request and this one

        figures = eventually(writing, timeout=10)
        page = get(server, "/status/")
    finally:
        slow.join()
    assert figures["pid"] == server.child_pids()[0]
    assert figures["show_requests"] is show
    text = json.dumps(figures)
    assert ("GET /app/?2 HTTP/1.1" in text) is show
    assert ("127.0.0.1" in text.replace("127.0.0.1:%d" % server.port, "")) is show
    assert "<svg" in page and "json" in page and "http" not in page.replace(
        "http://www.w3.org/2000/svg", "")   # no external assets


STATUS_AND_SITE = """
ExtendedStatus On
<VirtualHost 127.0.0.1:{port}>
ServerName status.test
WSGIScriptAlias /status {status}
</VirtualHost>
<VirtualHost 127.0.0.1:{port}>
ServerName shop.test
WSGIScriptAlias /app {app}
</VirtualHost>
{scope}
"""


@pytest.mark.parametrize("scope, shop_shown", [("", False), ("WSGIServerMetricsScope Server", True)])
def test_requests_of_another_virtual_host_only_with_server_scope(apache, scope, shop_shown):
    server = apache(threads=4)
    status, app = status_scripts(server, show=True)
    server.write_config(STATUS_AND_SITE.format(port=server.port, status=status, app=app,
                                               scope=scope))
    server.start()
    held = threading.Thread(target=http_get, args=(server.port, "/app/?3&token=s3cret"),
                            kwargs={"headers": {"Host": "shop.test"}, "timeout": 20})
    held.start()
    try:
        def writing():
            _, body = http_get(server.port, "/status/json",
                               headers={"Host": "status.test", "Connection": "close"})
            f = json.loads(body)
            states = "".join(p["states"] for p in f["server"]["processes"])
            return f if states.count("W") >= 2 else None   # the held request and this one

        figures = eventually(writing, timeout=10)
    finally:
        held.join()
    assert figures["server"]["states"]["writing"] >= 2
    shown = [w for p in figures["server"]["processes"] for w in p["workers"] if w["request"]]
    own = {"request": "GET /status/json HTTP/1.1", "client": "127.0.0.1",
           "vhost": "status.test:%d" % server.port}
    shop = {"request": "GET /app/?3&token=s3cret HTTP/1.1", "client": "127.0.0.1",
            "vhost": "shop.test:%d" % server.port}
    assert own in shown
    assert (shop in shown) is shop_shown
    assert ("s3cret" in json.dumps(figures)) is shop_shown


def test_scoreboard_off_leaves_the_process_figures(apache):
    server = status_server(apache, directives="WSGIServerMetrics Off")
    text = get(server, "/status/metrics")
    assert "vornel_server_" not in text and "vornel_process_requests_total{pid=" in text
    assert json.loads(get(server, "/status/json"))["server"] is None


def chromium(*args, timeout=60):
    binary = shutil.which("chromium")
    if not binary:
        pytest.skip("chromium is not installed")
    profile = make_world_readable_dir("vornel-chromium-")
    try:
        result = subprocess.run(
            [binary, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--user-data-dir=" + profile, "--virtual-time-budget=6000"] + list(args),
            capture_output=True, text=True, timeout=timeout)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    return result


def test_page_renders_the_live_figures_in_a_browser(apache):
    server = status_server(apache, directives="ExtendedStatus On", processes=1, threads=4)
    url = "http://127.0.0.1:%d/status/" % server.port
    get(server, "/status/json")               # switches sampling on
    for _ in range(3):
        get(server, "/app/?0.03")
    slow = threading.Thread(target=http_get, args=(server.port, "/app/?8"), kwargs={"timeout": 30})
    slow.start()
    try:
        eventually(lambda: "W" in "".join(
            p["states"] for p in json.loads(get(server, "/status/json"))["server"]["processes"]))
        dom = chromium("--dump-dom", url).stdout
        reports = os.path.join(REPO, "build", "reports")
        os.makedirs(reports, exist_ok=True)
        screenshot = os.path.join(reports, "status-page.png")
        if os.path.exists(screenshot):
            os.remove(screenshot)
        chromium("--window-size=1000,1000", "--screenshot=" + screenshot, url)
    finally:
        slow.join()
    print("status page screenshot: %s" % screenshot)
    refreshed = re.search(r'<body data-refreshed="(\d+)"', dom)
    assert refreshed and int(refreshed.group(1)) >= 2, dom[:2000]   # the first load and a refresh
    assert re.search(r'<b id="pid">%d</b>' % server.child_pids()[0], dom)
    cells = re.findall(r'<span class="worker st-[^"]+" data-state="(.)"', dom)
    assert len(cells) == 4 and "W" in cells, cells
    # The three 30 ms requests are in the 0.02-0.04 s bar of the histogram.
    counts = [int(n) for n in re.findall(r'data-count="(\d+)"', dom)]
    assert len(counts) == 15 and counts[3] >= 3, counts
    assert "requests/s: " in dom and "capacity utilisation: " in dom
    assert os.path.getsize(screenshot) > 10000
