"""The status application vornel_status: Prometheus text at PREFIX/metrics,
JSON at PREFIX/json and the live page at PREFIX/."""

import json
import os
import re
import shutil
import subprocess
import threading
import time
import urllib.parse
import urllib.request

import pytest

from httpd import eventually, free_port, http_get, http_request, make_world_readable_dir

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


def promtool_check(text):
    """promtool's verdict on an exposition: its complaints, empty when clean."""
    binary = shutil.which("promtool")
    if not binary:
        pytest.skip("promtool is not installed (Debian package prometheus)")
    result = subprocess.run([binary, "check", "metrics"], input=text, capture_output=True,
                            text=True, timeout=30)
    assert result.returncode == 0, result.stdout + result.stderr
    return (result.stdout + result.stderr).strip()


def scrape_from_each_child(server, children):
    """A scrape answered by each of `children` live children (by the pid in PREFIX/json
    taken on the same connection... each scrape opens its own, so keep asking)."""
    seen = {}

    def enough():
        f = json.loads(get(server, "/status/json"))
        seen.setdefault(f["pid"], get(server, "/status/metrics"))
        return len(seen) >= children
    eventually(enough, timeout=20)
    return seen


def test_metrics_are_server_wide_prometheus_text_that_promtool_accepts(apache, built_version):
    server = status_server(apache, directives="ExtendedStatus On", processes=3, threads=4)
    sent = 0
    for _ in range(3):
        get(server, "/app/?0.03")
        sent += 1
    # Children that have served nothing report their memory all the same.
    text = get(server, "/status/metrics")
    sent += 1
    assert promtool_check(text) == ""
    found = families(text)
    group = "127.0.0.1:%d|/app" % server.port
    requests = found["vornel_requests"]
    assert requests.type == "counter"
    assert samples(requests, "vornel_requests_total", application_group=group)[0].value == 3
    h = found["vornel_request_duration_seconds"]
    assert h.type == "histogram"
    assert all(set(s.labels) <= {"application_group", "le"} for s in h.samples)   # no pid
    le = {s.labels["le"]: s.value for s in samples(h, "vornel_request_duration_seconds_bucket",
                                                   application_group=group)}
    assert list(le)[-1] == "+Inf" and list(le.values()) == sorted(le.values())
    # Each 30 ms or more (a child's first request also loads the script).
    assert le["0.02"] == 0 and le["+Inf"] == 3
    assert 0.09 <= samples(h, "vornel_request_duration_seconds_sum",
                           application_group=group)[0].value < 0.5
    assert found["vornel_build_info"].samples[0].labels["version"] == built_version
    assert found["vornel_build_info"].samples[0].labels["python"].startswith("3.")
    # Memory and CPU of every live child, by pid.
    memory = {s.labels["pid"]: s.value for s in found["vornel_process_resident_memory_bytes"].samples}
    assert set(memory) == {str(pid) for pid in server.child_pids()} and len(memory) == 3
    assert all(v > 4 * 1024 * 1024 for v in memory.values())
    cpu = found["vornel_process_cpu_seconds"].samples
    assert {(s.labels["pid"], s.labels["mode"]) for s in cpu} == {
        (pid, mode) for pid in memory for mode in ("user", "system")}
    assert samples(found["vornel_server_workers"], "vornel_server_workers",
                   state="writing")[0].value >= 1
    assert samples(found["vornel_server_requests"], "vornel_server_requests_total")[0].value >= 4

    # Whichever child answers, the same totals: the status group counts the
    # scrapes that finished before.
    for _ in range(4):
        get(server, "/app/?0")
        sent += 1
    for pid, text in scrape_from_each_child(server, 2).items():
        found = families(text)
        app = samples(found["vornel_requests"], "vornel_requests_total", application_group=group)
        assert app[0].value == 7, (pid, text)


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
        # The sandbox cannot start as root; anyone else keeps it.
        sandbox = ["--no-sandbox"] if os.geteuid() == 0 else []
        result = subprocess.run(
            [binary, "--headless"] + sandbox + ["--disable-gpu", "--no-first-run",
             "--user-data-dir=" + profile, "--virtual-time-budget=7000"] + list(args),
            capture_output=True, text=True, timeout=timeout)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    return result


def test_page_renders_the_live_figures_in_a_browser(apache):
    server = status_server(apache, directives="ExtendedStatus On", processes=2, threads=4)
    url = "http://127.0.0.1:%d/status/" % server.port
    for _ in range(3):
        get(server, "/app/?0.03")
    stop = threading.Event()

    def load():
        while not stop.is_set():
            http_get(server.port, "/app/?0.01", headers={"Connection": "close"})
    loaders = [threading.Thread(target=load) for _ in range(2)]
    slow = threading.Thread(target=http_get, args=(server.port, "/app/?10"), kwargs={"timeout": 30})
    slow.start()
    for t in loaders:
        t.start()
    try:
        eventually(lambda: "W" in "".join(
            p["states"] for p in json.loads(get(server, "/status/json"))["server"]["processes"]))
        dom = chromium("--dump-dom", url).stdout
        reports = os.path.join(REPO, "build", "reports")
        os.makedirs(reports, exist_ok=True)
        screenshot = os.path.join(reports, "status-page.png")
        if os.path.exists(screenshot):
            os.remove(screenshot)
        chromium("--window-size=1100,1250", "--screenshot=" + screenshot, url)
    finally:
        stop.set()
        for t in loaders:
            t.join()
        slow.join()
    print("status page screenshot: %s" % screenshot)
    refreshed = re.search(r'<body data-refreshed="(\d+)"', dom)
    assert refreshed and int(refreshed.group(1)) >= 3, dom[:2000]   # the first load and refreshes
    assert re.search(r'<b id="pid">(%s)</b>' % "|".join(map(str, server.child_pids())), dom)
    assert '<span id="request-timeout">off</span>' in dom
    assert '<span id="memory-limit">off</span>' in dom
    # The scoreboard of both children, with its legend.
    cells = re.findall(r'<span class="worker st-[^"]+" data-state="(.)"', dom)
    assert len(cells) == 8 and "W" in cells, cells
    assert "writing reply" in dom and "keepalive" in dom
    # Throughput and percentiles drawn over a time axis, with units.
    assert re.search(r'data-series="requests/s"', dom)
    for name in ("p50", "p95", "p99"):
        assert 'data-series="%s"' % name in dom
    assert ">req/s<" in dom and ">ms<" in dom and ">time (local)<" in dom
    assert re.search(r">\d\d:\d\d:\d\d<", dom)
    # A row for the application's group and one per child with its memory.
    assert 'data-group="127.0.0.1:%d|/app"' % server.port in dom
    for pid in server.child_pids():
        row = re.search(r'<tr data-pid="%d"><td>%d</td><td>\d+</td><td>([\d.]+)</td>' % (pid, pid), dom)
        assert row and float(row.group(1)) > 4, dom[:3000]
    # The three requests of 30 ms or more are in the bars from 0.02-0.04 s on,
    # drawn on a count axis.
    counts = [int(n) for n in re.findall(r'data-count="(\d+)"', dom)]
    assert len(counts) == 15 and sum(counts[3:]) >= 3, counts
    assert ">requests<" in dom and "\u2264 40 ms" in dom
    assert os.path.getsize(screenshot) > 10000


PROMETHEUS_CONFIG = """
global:
  scrape_interval: 1s
  scrape_timeout: 900ms
scrape_configs:
  - job_name: vornel
    metrics_path: /status/metrics
    static_configs:
      - targets: ["127.0.0.1:{port}"]
"""


class Prometheus:
    """Debian's Prometheus server on a free port, scraping one target."""

    def __init__(self, target_port):
        binary = shutil.which("prometheus")
        if not binary:
            pytest.skip("prometheus is not installed (Debian package prometheus)")
        self.root = make_world_readable_dir("vornel-prometheus-")
        config = os.path.join(self.root, "prometheus.yml")
        with open(config, "w") as f:
            f.write(PROMETHEUS_CONFIG.format(port=target_port))
        self.port = free_port()
        self.log = open(os.path.join(self.root, "prometheus.log"), "w")
        self.process = subprocess.Popen(
            [binary, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(self.root, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.port],
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while not self.ready():
            assert self.process.poll() is None, self.log_text()
            assert time.monotonic() < deadline, self.log_text()
            time.sleep(0.1)

    def ready(self):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/-/ready" % self.port, timeout=5) as r:
                return r.status == 200
        except OSError:
            return False

    def log_text(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()

    def api(self, path, **params):
        query = urllib.parse.urlencode(params)
        with urllib.request.urlopen("http://127.0.0.1:%d%s?%s" % (self.port, path, query),
                                    timeout=10) as response:
            answer = json.load(response)
        assert answer["status"] == "success", answer
        return answer["data"]

    def value(self, query, **params):
        """The single value of an instant query, or None when it has none."""
        result = self.api("/api/v1/query", query=query, **params)["result"]
        return float(result[0]["value"][1]) if result else None

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture
def prometheus():
    started = []

    def start(port):
        started.append(Prometheus(port))
        return started[-1]
    yield start
    for p in started:
        p.stop()


def test_a_real_prometheus_counts_every_request_across_a_graceful_restart(apache, prometheus):
    server = status_server(apache, processes=3, threads=4)
    scraper = prometheus(server.port)
    group = 'vornel_requests_total{application_group="127.0.0.1:%d|/app"}' % server.port
    get(server, "/app/?0")                       # the series exists before the load
    eventually(lambda: scraper.value(group) == 1, timeout=60)
    begun = time.time()
    sent = [0]
    lock = threading.Lock()

    def load(count):
        def run():
            for _ in range(count):
                get(server, "/app/?0.01")
                with lock:
                    sent[0] += 1
        threads = [threading.Thread(target=run) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    load(100)
    before = set(server.child_pids())
    server.graceful_restart()
    load(100)
    assert not before & set(server.child_pids())      # a new generation served the rest
    eventually(lambda: scraper.value(group) == 1 + sent[0], timeout=30)
    time.sleep(2)                                      # a few more scrapes after the load
    now = time.time()
    since = "%dms" % ((now - begun) * 1000)
    # Exactly the requests sent, as the difference of two scraped values; the
    # counter never went down (no reset across the restart); and its rate
    # over five minutes (everything Prometheus has seen) agrees within the
    # extrapolation Prometheus makes at the edges of its samples.
    assert scraper.value("%s - %s offset %s" % (group, group, since), time=now) == sent[0]
    assert scraper.value("resets(%s[5m])" % group, time=now) == 0
    rate = scraper.value("rate(%s[5m])" % group, time=now)
    assert rate * 300 == pytest.approx(sent[0], rel=0.15)
    assert scraper.value('up{job="vornel"}', time=now) == 1


LONG_GROUP = "g" * 200       # longer than a row of the module's group table takes


def test_each_application_group_has_its_own_series(apache):
    server = apache(threads=4)
    status, app = status_scripts(server, show=False)
    server.write_config(
        "WSGIScriptAlias /status %s\n"
        "WSGIScriptAlias /shop %s application-group=shop\n"
        "WSGIScriptAlias /main %s application-group=%%{GLOBAL}\n"
        "WSGIScriptAlias /long %s application-group=%s\n" % (status, app, app, app, LONG_GROUP))
    server.start()
    for path, count in (("/shop/?0", 3), ("/main/?0", 2), ("/long/?0", 4)):
        for _ in range(count):
            get(server, path)
    text = get(server, "/status/metrics")
    promtool_check(text)
    found = families(text)
    requests = {s.labels["application_group"]: s.value
                for s in found["vornel_requests"].samples}
    # The main interpreter is %{GLOBAL}; a name the table cannot hold counts
    # in the row "(other)". The status application's own group has finished
    # no request yet.
    assert requests == {"shop": 3, "%{GLOBAL}": 2, "(other)": 4}
    counts = {s.labels["application_group"]: s.value
              for s in found["vornel_request_duration_seconds"].samples
              if s.name == "vornel_request_duration_seconds_count"}
    assert counts == requests
    sent = {s.labels["application_group"]: s.value
            for s in found["vornel_response_bytes"].samples}
    assert sent["shop"] == 3 * len(b"done") and sent["(other)"] == 4 * len(b"done")
