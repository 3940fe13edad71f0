"""A status application for servers running vornel.

Mounted at PREFIX it answers:

  PREFIX/metrics  Prometheus text exposition (format 0.0.4)
  PREFIX/json     the same figures as JSON, for the page
  PREFIX/         a live page: requests per second and latency percentiles over
                  the last minutes, memory and CPU per child, a row per
                  application group and the scoreboard

    from vornel_status import make_application
    application = make_application()

Every figure is server-wide, whichever child answers: the module keeps the
request totals of every worker in memory shared by all children, so one
scrape tells the whole server and its counters never go down while the
server runs (graceful restarts and replaced children included). The totals
are per application group; groups beyond the module's table of 31 names
share the label "(other)", and the main interpreter's group is "%{GLOBAL}".

With WSGIServerMetrics Off the module gives no server-wide figures: then
PREFIX/metrics has only the answering child's own, labelled with its pid.

Request lines and client addresses are shown only with show_requests=True.
The module gives them only for the workers serving the status application's
own virtual host, unless the main server sets WSGIServerMetricsScope Server:
then every worker's, whichever site it serves (for a server whose applications
trust each other). The states and counts cover every worker either way.
"""

import json
import os
import platform
import time

import vornel

__all__ = ["make_application", "application", "StatusApplication"]

# Upper bounds of the request-time buckets: 5 ms doubling up to 40.96 s, then
# everything above.
BUCKET_BOUNDS = [0.005 * 2 ** i for i in range(14)]
LE = [("%.3f" % b).rstrip("0").rstrip(".") for b in BUCKET_BOUNDS] + ["+Inf"]

STATES = {
    ".": "dead", "S": "starting", "_": "ready", "R": "reading", "W": "writing",
    "K": "keepalive", "L": "logging", "D": "dns", "C": "closing", "G": "graceful",
    "I": "idle_kill",
}

MODULE_VERSION = ".".join(str(n) for n in vornel.version)
PYTHON_VERSION = platform.python_version()


def _number(value):
    if isinstance(value, float):
        return repr(round(value, 9))
    return str(value)


def _escape(value):
    return str(value).replace("\\", "\\\\").replace("\n", "\\n").replace('"', '\\"')


def group_label(name):
    """The application_group label of a group name."""
    return "%{GLOBAL}" if name == "" else name


class _Exposition:
    """Prometheus text: each family once, HELP and TYPE before its samples."""

    def __init__(self):
        self.lines = []

    def family(self, name, kind, help_text, samples):
        """samples: (suffix, label text as made by labels(), value)."""
        add = self.lines.append
        add("# HELP %s %s" % (name, help_text))
        add("# TYPE %s %s" % (name, kind))
        for suffix, labels, value in samples:
            add("%s%s%s %s" % (name, suffix, labels, _number(value)))

    def text(self):
        return "\n".join(self.lines) + "\n"


def labels(*pairs):
    if not pairs:
        return ""
    return "{%s}" % ",".join('%s="%s"' % (k, _escape(v)) for k, v in pairs)


def _header(name, kind, help_text):
    return "# HELP %s %s\n# TYPE %s %s" % (name, help_text, name, kind)


BUILD_INFO = "%s\nvornel_build_info%s 1" % (
    _header("vornel_build_info", "gauge", "The module's version and the Python it runs, as labels."),
    labels(("version", MODULE_VERSION), ("python", PYTHON_VERSION)))

class StatusApplication:
    """The WSGI application. It keeps nothing between requests: the module's
    shared totals are the state."""

    def __init__(self, show_requests=False):
        self.show_requests = show_requests

    # -- figures ----------------------------------------------------------------

    def figures(self):
        totals = vornel.server_totals()
        result = {"pid": os.getpid(), "time": time.time(), "version": MODULE_VERSION,
                  "python": PYTHON_VERSION, "show_requests": self.show_requests,
                  "request_timeout": getattr(vornel, "request_timeout", None),
                  "max_child_memory": getattr(vornel, "max_child_memory", None),
                  "server": None, "groups": [], "process": None}
        if totals is None:
            result["process"] = vornel.process_metrics()
            return result
        groups = []
        for g in totals["application_groups"]:
            cumulative, running = [], 0
            for le, n in zip(LE, g["duration_buckets"]):
                running += n
                cumulative.append([le, running])
            groups.append({"name": group_label(g["application_group"]),
                           "requests": g["requests"], "bytes_sent": g["bytes_sent"],
                           "duration_sum": g["duration_sum"], "buckets": cumulative,
                           "timeouts": g.get("timeouts", 0)})
        result["groups"] = groups
        server = {"generation": totals["running_generation"], "uptime": totals["running_time"],
                  "server_limit": totals["server_limit"],
                  "thread_limit": totals["thread_limit"],
                  "requests": totals["access_count"], "bytes": totals["bytes_served"],
                  "states": {STATES[k]: n for k, n in totals["workers"].items()},
                  "processes": totals["processes"]}
        if self.show_requests:
            self._add_request_lines(server)
        result["server"] = server
        return result

    @staticmethod
    def _add_request_lines(server):
        """Each live process's workers' request lines, clients and hosts, as the
        module lets this application see them."""
        board = vornel.server_metrics()
        by_pid = {p["pid"]: p for p in board["processes"] if p["pid"]} if board else {}
        for process in server["processes"]:
            found = by_pid.get(process["pid"])
            process["workers"] = [{k: w[k] for k in ("request", "client", "vhost")}
                                  for w in found["workers"]] if found else []

    # -- answers ----------------------------------------------------------------

    def prometheus(self):
        # The module formats the server-wide text itself: a scrape then costs
        # about what a hello-world request does.
        text = vornel.server_metrics_text()
        if text is not None:
            return text
        out = _Exposition()
        out.lines.append(BUILD_INFO)
        self._own_process(out)
        return out.text()

    @staticmethod
    def _own_process(out):
        """The answering child's own figures: all there is without server metrics."""
        p = vornel.process_metrics()
        pid = labels(("pid", p["pid"]))
        out.family("vornel_process_requests_total", "counter",
                   "WSGI requests finished by this child.", [("", pid, p["request_count"])])
        out.family("vornel_process_busy_seconds_total", "counter",
                   "Request-seconds spent in WSGI requests by this child.",
                   [("", pid, p["request_busy_time"])])
        out.family("vornel_process_active_requests", "gauge",
                   "WSGI requests running in this child.", [("", pid, p["active_requests"])])
        out.family("vornel_process_resident_memory_bytes", "gauge",
                   "Resident memory of this child.", [("", pid, p["memory_rss"])])
        out.family("vornel_process_max_resident_memory_bytes", "gauge",
                   "Peak resident memory of this child.", [("", pid, p["memory_max_rss"])])
        out.family("vornel_process_cpu_seconds_total", "counter", "CPU time of this child.",
                   [("", labels(("pid", p["pid"]), ("mode", "user")), p["cpu_user_time"]),
                    ("", labels(("pid", p["pid"]), ("mode", "system")), p["cpu_system_time"])])

    def __call__(self, environ, start_response):
        method = environ["REQUEST_METHOD"]
        path = environ.get("PATH_INFO", "")
        routes = {"/metrics": ("text/plain; version=0.0.4; charset=utf-8", self.prometheus),
                  "/json": ("application/json", lambda: json.dumps(self.figures())),
                  "/": ("text/html; charset=utf-8", lambda: PAGE)}
        if path == "":
            start_response("301 Moved Permanently",
                           [("Location", environ.get("SCRIPT_NAME", "") + "/"),
                            ("Content-Length", "0")])
            return [b""]
        if path not in routes:
            return _plain(start_response, "404 Not Found", "Not found.\n")
        if method not in ("GET", "HEAD"):
            return _plain(start_response, "405 Method Not Allowed", "Use GET or HEAD.\n",
                          [("Allow", "GET, HEAD")])
        content_type, make = routes[path]
        body = make().encode("utf-8")
        start_response("200 OK", [("Content-Type", content_type),
                                  ("Content-Length", str(len(body))),
                                  ("Cache-Control", "no-store")])
        return [b"" if method == "HEAD" else body]


def _plain(start_response, status, text, headers=()):
    body = text.encode()
    start_response(status, [("Content-Type", "text/plain; charset=utf-8"),
                            ("Content-Length", str(len(body)))] + list(headers))
    return [body]


def make_application(show_requests=False):
    """A status application; show_requests=True adds request lines, client
    addresses and virtual hosts of the workers to PREFIX/json and the page:
    those of its own virtual host's workers, or of every worker under
    WSGIServerMetricsScope Server (empty strings for the others)."""
    return StatusApplication(show_requests=show_requests)


application = make_application()

PAGE = r"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>vornel status</title>
<style>
body{font:14px system-ui,sans-serif;margin:1.5em;color:#222;max-width:1100px}
h1{font-size:1.3em} h2{font-size:1.05em;margin:1.4em 0 .4em}
.note{color:#666} svg{background:#fafafa;border:1px solid #ddd;margin:0 .5em .5em 0}
svg text{font-size:11px;fill:#444} .axis{stroke:#999} .grid{stroke:#e4e4e4}
.charts{display:flex;flex-wrap:wrap}
#scoreboard span,.legend span.cell{display:inline-block;width:1.3em;text-align:center;font-family:monospace;margin:1px}
#scoreboard span.name{width:6em;text-align:left}
.st-_{background:#dfd}.st-W{background:#fc8}.st-R{background:#ccf}.st-K{background:#ffc}
.st-dot{background:#eee;color:#aaa}.st-other{background:#ddd}
.legend{margin:.4em 0;color:#444} .legend span.item{margin-right:1em;white-space:nowrap}
table{border-collapse:collapse;margin:.3em 0} td,th{padding:2px 10px;text-align:right}
td:first-child,th:first-child{text-align:left} th{border-bottom:1px solid #ccc;font-weight:600}
.key{display:inline-block;width:1.4em;height:3px;vertical-align:middle;margin:0 .3em 0 .8em}
</style></head>
<body data-refreshed="0">
<h1>vornel status</h1>
<p class="note">Server-wide figures from every child (this answer came from pid <b id="pid">?</b>;
vornel <span id="version">?</span>, Python <span id="python">?</span>; request timeout
<span id="request-timeout">?</span>, child memory limit <span id="memory-limit">?</span>). Updated <span id="updated">never</span>;
the charts show what this page has seen, up to the last 5 minutes.</p>
<div class="charts">
<svg id="throughput" width="520" height="180" role="img" aria-label="requests per second"></svg>
<svg id="latency" width="520" height="180" role="img" aria-label="request duration percentiles"></svg>
</div>
<h2>Application groups</h2>
<table id="groups"><thead><tr><th>application group</th><th>requests</th><th>requests/s</th>
<th>p50 ms</th><th>p95 ms</th><th>p99 ms</th><th>mean ms</th><th>sent MiB</th><th>timed out</th></tr></thead><tbody></tbody></table>
<p class="note">Rates and percentiles over the last refresh interval; requests and bytes since the server started.</p>
<h2>Request durations since the server started (all groups)</h2>
<svg id="histogram" width="1050" height="200" role="img" aria-label="request duration histogram"></svg>
<h2>Children</h2>
<table id="children"><thead><tr><th>pid</th><th>generation</th><th>resident MiB</th><th>peak MiB</th>
<th>CPU user s</th><th>CPU system s</th><th>CPU %</th><th>workers busy</th></tr></thead><tbody></tbody></table>
<h2>Scoreboard</h2>
<p id="server-summary" class="note"></p>
<div class="legend" id="legend"></div>
<div id="scoreboard"></div>
<table id="requests"></table>
<script>
"use strict";
const NS = "http://www.w3.org/2000/svg";
const WINDOW = 300;                   // seconds of history kept
const STATE_NAMES = {".": "dead (free slot)", "S": "starting", "_": "ready", "R": "reading request",
  "W": "writing reply", "K": "keepalive", "L": "logging", "D": "DNS lookup", "C": "closing",
  "G": "finishing (graceful)", "I": "idle cleanup"};
const history = [];                   // {t, requests, buckets, groups, cpu}
let previous = null;

function el(name, attrs, parent, content) {
  const e = document.createElementNS(NS, name);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  if (content !== undefined) e.textContent = content;
  if (parent) parent.appendChild(e);
  return e;
}
function text(id, value) { document.getElementById(id).textContent = value; }
function niceMax(v) {
  if (!(v > 0)) return 1;
  const p = Math.pow(10, Math.floor(Math.log10(v)));
  for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= v) return m * p;
  return 10 * p;
}
function clock(t) { return new Date(t * 1000).toLocaleTimeString([], {hour12: false}); }

// Lines over time: series [{name, color, points: [[t, v|null]]}].
function timeChart(svg, series, title, unit) {
  svg.textContent = "";
  const w = +svg.getAttribute("width"), h = +svg.getAttribute("height");
  const left = 50, right = 10, top = 22, bottom = 30;
  const now = history.length ? history[history.length - 1].t : Date.now() / 1000;
  const span = Math.min(WINDOW, Math.max(60, history.length ? now - history[0].t : 0));
  const t0 = now - span;
  let max = 0;
  for (const s of series) for (const [, v] of s.points) if (v !== null) max = Math.max(max, v);
  max = niceMax(max);
  const x = t => left + (t - t0) / span * (w - left - right);
  const y = v => h - bottom - v / max * (h - top - bottom);
  el("text", {x: 4, y: 14}, svg, unit);
  el("text", {x: left, y: 14}, svg, title);
  for (let i = 0; i <= 4; ++i) {
    const v = max * i / 4;
    el("line", {x1: left, x2: w - right, y1: y(v), y2: y(v), class: i ? "grid" : "axis"}, svg);
    el("text", {x: left - 4, y: y(v) + 4, "text-anchor": "end"}, svg, +v.toPrecision(3));
  }
  for (let i = 0; i <= 5; ++i) {
    const t = t0 + span * i / 5;
    el("line", {x1: x(t), x2: x(t), y1: h - bottom, y2: h - bottom + 4, class: "axis"}, svg);
    el("text", {x: x(t), y: h - bottom + 16, "text-anchor": i === 5 ? "end" : "middle"}, svg,
       clock(t));
  }
  el("text", {x: left, y: h - 2}, svg, "time (local)");
  series.forEach((s, n) => {
    let run = [];
    const flush = () => {
      if (run.length) el("polyline", {points: run.join(" "), fill: "none", stroke: s.color,
                                      "stroke-width": 2, "data-series": s.name}, svg);
      run = [];
    };
    for (const [t, v] of s.points) {
      if (v === null || t < t0) { flush(); continue; }
      run.push(x(t).toFixed(1) + "," + y(v).toFixed(1));
    }
    flush();
    const last = s.points.length ? s.points[s.points.length - 1][1] : null;
    const lx = left + 120 + n * 110;
    el("line", {x1: lx, x2: lx + 14, y1: 10, y2: 10, stroke: s.color, "stroke-width": 3}, svg);
    el("text", {x: lx + 18, y: 14, class: "legend-value"}, svg,
       s.name + ": " + (last === null ? "-" : +last.toPrecision(3)));
  });
}

function deltaBuckets(now, before) {
  return now.map((b, i) => [b[0], b[1] - (before ? before[i][1] : 0)]);
}
// Quantile from cumulative [le, count] buckets, linear within a bucket.
function quantile(q, buckets) {
  const total = buckets[buckets.length - 1][1];
  if (total <= 0) return null;
  const rank = q * total;
  let lower = 0, below = 0;
  for (const [le, count] of buckets) {
    const upper = le === "+Inf" ? lower : +le;
    if (count >= rank) {
      const inside = count - below;
      return (inside > 0 ? lower + (upper - lower) * (rank - below) / inside : upper) * 1000;
    }
    lower = upper; below = count;
  }
  return lower * 1000;
}
function merged(groups) {
  if (!groups.length) return null;
  return groups[0].buckets.map((b, i) => [b[0], groups.reduce((n, g) => n + g.buckets[i][1], 0)]);
}

function histogram(svg, buckets) {
  svg.textContent = "";
  const w = +svg.getAttribute("width"), h = +svg.getAttribute("height");
  const left = 60, right = 10, top = 24, bottom = 34;
  const counts = buckets ? buckets.map((b, i) => b[1] - (i ? buckets[i - 1][1] : 0)) : [];
  const max = niceMax(Math.max(0, ...counts));
  const bw = (w - left - right) / Math.max(1, counts.length);
  const y = v => h - bottom - v / max * (h - top - bottom);
  for (let i = 0; i <= 4; ++i) {
    const v = max * i / 4;
    el("line", {x1: left, x2: w - right, y1: y(v), y2: y(v), class: i ? "grid" : "axis"}, svg);
    el("text", {x: left - 4, y: y(v) + 4, "text-anchor": "end"}, svg, +v.toPrecision(3));
  }
  el("text", {x: 4, y: 12}, svg, "requests");
  counts.forEach((n, i) => {
    el("rect", {x: left + i * bw + 1, y: y(n), width: bw - 2, height: y(0) - y(n), fill: "#6a6",
                "data-count": n}, svg).appendChild(el("title", {}, null, n + " requests"));
    const le = buckets[i][0];
    const label = le === "+Inf" ? "> 40.96 s" : (+le < 1 ? "\u2264 " + (+le * 1000) + " ms" : "\u2264 " + le + " s");
    el("text", {x: left + i * bw + bw / 2, y: h - bottom + 14, "text-anchor": "middle"}, svg, label);
  });
  el("text", {x: w - right, y: h - 2, "text-anchor": "end"}, svg, "request duration (upper bound of each bucket)");
}

function cell(row, value) { row.insertCell().textContent = value; }
function mib(bytes) { return (bytes / 1048576).toFixed(1); }

function render(f) {
  text("pid", f.pid); text("version", f.version); text("python", f.python);
  text("request-timeout", f.request_timeout ? f.request_timeout + " s" : "off");
  text("memory-limit", f.max_child_memory ? mib(f.max_child_memory) + " MiB" : "off");
  text("updated", clock(f.time));
  const total = f.groups.reduce((n, g) => n + g.requests, 0);
  const sample = {t: f.time, requests: total, buckets: merged(f.groups), groups: {}, cpu: {}};
  for (const g of f.groups) sample.groups[g.name] = g;
  if (f.server) for (const p of f.server.processes) sample.cpu[p.pid] = p.cpu_user_time + p.cpu_system_time;
  const before = history.length ? history[history.length - 1] : null;
  if (before && f.time > before.t) {
    const dt = f.time - before.t;
    const recent = sample.buckets && deltaBuckets(sample.buckets, before.buckets);
    sample.rate = (total - before.requests) / dt;
    sample.p = [0.5, 0.95, 0.99].map(q => recent ? quantile(q, recent) : null);
  }
  history.push(sample);
  while (history.length > 1 && history[0].t < f.time - WINDOW) history.shift();
  const withRates = history.filter(s => s.rate !== undefined);
  timeChart(document.getElementById("throughput"),
            [{name: "requests/s", color: "#36c", points: withRates.map(s => [s.t, s.rate])}],
            "Throughput", "req/s");
  timeChart(document.getElementById("latency"),
            ["p50", "p95", "p99"].map((name, i) => ({name: name, color: ["#393", "#e90", "#c33"][i],
              points: withRates.map(s => [s.t, s.p[i]])})), "Request duration", "ms");

  const groups = document.querySelector("#groups tbody");
  groups.textContent = "";
  for (const g of f.groups) {
    const row = groups.insertRow();
    row.dataset.group = g.name;
    const old = before && before.groups[g.name];
    const dt = before ? f.time - before.t : 0;
    const recent = deltaBuckets(g.buckets, old ? old.buckets : null);
    const count = g.requests - (old ? old.requests : 0);
    const fmt = v => v === null ? "-" : v.toFixed(1);
    cell(row, g.name); cell(row, g.requests);
    cell(row, dt > 0 ? (count / dt).toFixed(1) : "-");
    for (const q of [0.5, 0.95, 0.99]) cell(row, fmt(old ? quantile(q, recent) : null));
    cell(row, g.requests ? (g.duration_sum / g.requests * 1000).toFixed(1) : "-");
    cell(row, mib(g.bytes_sent));
    cell(row, g.timeouts);
  }
  histogram(document.getElementById("histogram"), sample.buckets);

  const children = document.querySelector("#children tbody");
  children.textContent = "";
  const board = document.getElementById("scoreboard");
  board.textContent = "";
  const rows = document.getElementById("requests");
  rows.textContent = "";
  if (!f.server) {
    text("server-summary", "Server metrics are switched off (WSGIServerMetrics Off).");
    return;
  }
  text("server-summary", "generation " + f.server.generation + ", up " + f.server.uptime +
       " s, " + f.server.processes.length + " children of at most " + f.server.server_limit +
       ", " + f.server.requests + " requests and " + mib(f.server.bytes) +
       " MiB served (all handlers, ExtendedStatus On)");
  for (const p of f.server.processes) {
    const row = children.insertRow();
    row.dataset.pid = p.pid;
    const cpu = before && before.cpu[p.pid] !== undefined && f.time > before.t
      ? ((sample.cpu[p.pid] - before.cpu[p.pid]) / (f.time - before.t) * 100).toFixed(1) : "-";
    cell(row, p.pid); cell(row, p.generation + (p.quiescing ? " (stopping)" : ""));
    cell(row, mib(p.memory_rss)); cell(row, mib(p.memory_max_rss));
    cell(row, p.cpu_user_time.toFixed(2)); cell(row, p.cpu_system_time.toFixed(2)); cell(row, cpu);
    cell(row, [...p.states].filter(s => !"._I".includes(s)).length + " of " + p.states.length);

    const line = document.createElement("div");
    line.className = "process";
    line.dataset.pid = p.pid;
    const name = document.createElement("span");
    name.className = "name";
    name.textContent = p.pid;
    line.appendChild(name);
    [...p.states].forEach((s, i) => {
      const c = document.createElement("span");
      c.className = "worker st-" + (s === "." ? "dot" : "_WRK".includes(s) ? s : "other");
      c.textContent = s;
      c.dataset.state = s;
      c.title = STATE_NAMES[s] || s;
      const w = p.workers && p.workers[i];
      if (w && w.request) {
        c.title += ": " + w.client + " " + w.request;
        const tr = rows.insertRow();
        cell(tr, p.pid + "/" + i); cell(tr, s); cell(tr, w.client); cell(tr, w.request);
      }
      line.appendChild(c);
    });
    board.appendChild(line);
  }
}

function legend() {
  const box = document.getElementById("legend");
  for (const s in STATE_NAMES) {
    const item = document.createElement("span");
    item.className = "item";
    const c = document.createElement("span");
    c.className = "cell st-" + (s === "." ? "dot" : "_WRK".includes(s) ? s : "other");
    c.textContent = s;
    item.appendChild(c);
    item.appendChild(document.createTextNode(" " + STATE_NAMES[s]));
    box.appendChild(item);
  }
}

async function refresh() {
  try {
    const response = await fetch("json", {cache: "no-store"});
    render(await response.json());
    document.body.dataset.refreshed = +document.body.dataset.refreshed + 1;
  } catch (error) {
    text("updated", "failed: " + error);
  }
}
legend();
refresh();
setInterval(refresh, 2000);
</script>
</body></html>
"""
