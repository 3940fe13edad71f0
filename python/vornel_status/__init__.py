"""A status application for servers running vornel.

Mounted at PREFIX it answers:

  PREFIX/metrics  Prometheus text exposition (format 0.0.4)
  PREFIX/json     the same figures as JSON, for the page
  PREFIX/         a page with live charts of throughput, capacity and request times

    from vornel_status import make_application
    application = make_application()

Server-wide figures come from the server's scoreboard and cover every child.
Process figures and request-time histograms are those of the child that
answers: the page and the labels name its pid. The request-time sample is
process-wide, so one status application per process: a second one, in
another application group, would take half of the samples.

Request lines and client addresses are shown only with show_requests=True.
The module gives them only for the workers serving the status application's
own virtual host, unless the main server sets WSGIServerMetricsScope Server:
then every worker's, whichever site it serves (for a server whose applications
trust each other). The states and counts cover every worker either way.
"""

import json
import os
import threading
import time

import vornel

__all__ = ["make_application", "application", "StatusApplication"]

# Upper bounds of the request-time buckets: 5 ms doubling up to 40.96 s, then
# everything above.
BUCKET_BOUNDS = [0.005 * 2 ** i for i in range(14)]
HISTORY_LENGTH = 120         # samples kept for the page's charts

STATES = {
    ".": "dead", "S": "starting", "_": "ready", "R": "reading", "W": "writing",
    "K": "keepalive", "L": "logging", "D": "dns", "C": "closing", "G": "graceful",
    "I": "idle_kill",
}

PHASES = ("server", "application")


def _number(value):
    if value == float("inf"):
        return "+Inf"
    if isinstance(value, float):
        return repr(round(value, 9))
    return str(value)


def _bound(value):
    return "+Inf" if value is None else ("%.3f" % value).rstrip("0").rstrip(".")


def _escape(value):
    return str(value).replace("\\", "\\\\").replace("\n", "\\n").replace('"', '\\"')


def _labels(labels):
    if not labels:
        return ""
    return "{%s}" % ",".join('%s="%s"' % (k, _escape(v)) for k, v in labels)


class _Exposition:
    """Prometheus text: each family once, HELP and TYPE before its samples."""

    def __init__(self):
        self.lines = []

    def family(self, name, kind, help_text, samples):
        self.lines.append("# HELP %s %s" % (name, help_text))
        self.lines.append("# TYPE %s %s" % (name, kind))
        for suffix, labels, value in samples:
            self.lines.append("%s%s%s %s" % (name, suffix, _labels(labels), _number(value)))

    def text(self):
        return "\n".join(self.lines) + "\n"


class StatusApplication:
    """The WSGI application; keeps the running totals of the request samples."""

    def __init__(self, show_requests=False):
        self.show_requests = show_requests
        self.lock = threading.Lock()   # guards everything below
        self.started = False
        self.counts = {phase: [0] * 15 for phase in PHASES}   # per bucket, not cumulative
        self.sums = {phase: 0.0 for phase in PHASES}
        self.history = []              # dicts of time, throughput, utilization
        self.last_sample = {}

    # -- figures ----------------------------------------------------------------

    def take_sample(self):
        """Closes the process's request sample and adds it to the totals."""
        with self.lock:
            sample = vornel.request_metrics()
            if not sample:          # the first call only switches sampling on
                self.started = True
                return self.last_sample
            for phase in PHASES:
                buckets = sample[phase + "_time_buckets"]
                requests = sum(buckets)
                for i, n in enumerate(buckets):
                    self.counts[phase][min(i, 14)] += n
                self.sums[phase] += (sample[phase + "_time"] or 0.0) * requests
            self.last_sample = sample
            self.history.append({
                "time": sample["stop_time"],
                "throughput": sample["request_throughput"],
                "utilization": sample["capacity_utilization"],
                "requests": sample["request_count"],
            })
            del self.history[:-HISTORY_LENGTH]
            return sample

    def histograms(self):
        with self.lock:
            result = {}
            for phase in PHASES:
                cumulative, running = [], 0
                for bound, n in zip(BUCKET_BOUNDS + [None], self.counts[phase]):
                    running += n
                    cumulative.append([_bound(bound), running])
                result[phase] = {"buckets": cumulative, "sum": self.sums[phase],
                                 "count": running}
            return result

    def scoreboard(self):
        board = vornel.server_metrics()
        if board is None:
            return None
        summary = {"generation": board["running_generation"],
                   "uptime": board["running_time"], "requests": 0, "bytes": 0,
                   "states": {name: 0 for name in STATES.values()}, "processes": []}
        for process in board["processes"]:
            row = {"pid": process["pid"], "generation": process["generation"],
                   "quiescing": process["quiescing"], "states": ""}
            if self.show_requests:
                row["workers"] = []
            for worker in process["workers"]:
                summary["requests"] += worker["access_count"]
                summary["bytes"] += worker["bytes_served"]
                summary["states"][STATES.get(worker["status"], "dead")] += 1
                row["states"] += worker["status"]
                if self.show_requests:
                    row["workers"].append({k: worker[k] for k in ("request", "client", "vhost")})
            summary["processes"].append(row)
        return summary

    def figures(self):
        sample = self.take_sample()
        process = vornel.process_metrics()
        with self.lock:
            history = list(self.history)
        return {"pid": os.getpid(), "time": time.time(), "process": process,
                "sample": sample, "history": history, "histograms": self.histograms(),
                "server": self.scoreboard(), "show_requests": self.show_requests}

    # -- answers ----------------------------------------------------------------

    def prometheus(self):
        figures = self.figures()
        out = _Exposition()
        server = figures["server"]
        if server is not None:
            out.family("vornel_server_requests_total", "counter",
                       "Requests served by all workers of the server (scoreboard; counted with ExtendedStatus On).",
                       [("", (), server["requests"])])
            out.family("vornel_server_bytes_total", "counter",
                       "Bytes served by all workers of the server (scoreboard; counted with ExtendedStatus On).",
                       [("", (), server["bytes"])])
            out.family("vornel_server_workers", "gauge", "Worker slots by state.",
                       [("", (("state", s),), n) for s, n in server["states"].items()])
            out.family("vornel_server_generation", "gauge",
                       "Generation of the server (graceful restarts).",
                       [("", (), server["generation"])])
            out.family("vornel_server_uptime_seconds", "gauge",
                       "Seconds since the server was last (re)started.",
                       [("", (), server["uptime"])])
        pid = (("pid", str(figures["pid"])),)
        p = figures["process"]
        out.family("vornel_process_requests_total", "counter",
                   "WSGI requests finished by this child.", [("", pid, p["request_count"])])
        out.family("vornel_process_busy_seconds_total", "counter",
                   "Request-seconds spent in WSGI requests by this child.",
                   [("", pid, p["request_busy_time"])])
        out.family("vornel_process_active_requests", "gauge",
                   "WSGI requests running in this child.", [("", pid, p["active_requests"])])
        out.family("vornel_process_request_threads", "gauge",
                   "Threads of this child that have run a WSGI request.",
                   [("", pid, p["request_threads"])])
        out.family("vornel_process_resident_memory_bytes", "gauge",
                   "Resident memory of this child.", [("", pid, p["memory_rss"])])
        out.family("vornel_process_max_resident_memory_bytes", "gauge",
                   "Peak resident memory of this child.", [("", pid, p["memory_max_rss"])])
        out.family("vornel_process_cpu_seconds_total", "counter", "CPU time of this child.",
                   [("", pid + (("mode", "user"),), p["cpu_user_time"]),
                    ("", pid + (("mode", "system"),), p["cpu_system_time"])])
        out.family("vornel_process_start_time_seconds", "gauge",
                   "Start of this child, seconds since the epoch.",
                   [("", pid, p["restart_time"])])
        sample = figures["sample"]
        if sample:
            out.family("vornel_capacity_utilization", "gauge",
                       "Share of this child's request threads busy since the last scrape.",
                       [("", pid, sample["capacity_utilization"])])
        for phase, text in (("server", "Time from arrival to the application"),
                            ("application", "Time in the application")):
            h = figures["histograms"][phase]
            samples = [("_bucket", pid + (("le", le),), n) for le, n in h["buckets"]]
            samples += [("_sum", pid, h["sum"]), ("_count", pid, h["count"])]
            out.family("vornel_request_%s_seconds" % phase, "histogram",
                       "%s, requests of this child since monitoring began." % text, samples)
        return out.text()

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
body{font:14px system-ui,sans-serif;margin:1.5em;color:#222}
h1{font-size:1.3em} h2{font-size:1.05em;margin-top:1.5em}
.note{color:#666} svg{background:#fafafa;border:1px solid #ddd}
#scoreboard span{display:inline-block;width:1.3em;text-align:center;font-family:monospace;margin:1px}
.st-_{background:#dfd}.st-W{background:#fc8}.st-R{background:#ccf}.st-K{background:#ffc}
.st-dot{background:#eee;color:#aaa}.st-other{background:#ddd}
table{border-collapse:collapse} td,th{padding:2px 8px;text-align:left}
</style></head>
<body data-refreshed="0">
<h1>vornel status</h1>
<p class="note">Figures of the child with pid <b id="pid">?</b> unless marked server-wide;
the histograms cover its requests since monitoring began. Updated <span id="updated">never</span>.</p>
<h2>Throughput (requests/s) and capacity utilisation, last minutes</h2>
<svg id="throughput" width="600" height="140" role="img" aria-label="throughput"></svg>
<svg id="utilization" width="600" height="140" role="img" aria-label="capacity utilisation"></svg>
<h2>Time in the application (this child)</h2>
<svg id="histogram" width="600" height="160" role="img" aria-label="application time histogram"></svg>
<h2>Scoreboard (server-wide)</h2>
<p id="server-summary" class="note"></p>
<div id="scoreboard"></div>
<table id="requests"></table>
<script>
"use strict";
const NS = "http://www.w3.org/2000/svg";
function el(name, attrs, parent) {
  const e = document.createElementNS(NS, name);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  if (parent) parent.appendChild(e);
  return e;
}
function line(svg, values, label, fmt) {
  svg.textContent = "";
  const w = +svg.getAttribute("width"), h = +svg.getAttribute("height");
  const top = Math.max(1e-9, ...values);
  const points = values.map((v, i) =>
    (values.length < 2 ? 0 : i * (w - 10) / (values.length - 1) + 5) + "," +
    (h - 20 - v / top * (h - 40))).join(" ");
  el("polyline", {points: points, fill: "none", stroke: "#36c", "stroke-width": 2}, svg);
  const t = el("text", {x: 8, y: 14, "font-size": 12}, svg);
  t.textContent = label + ": " + (values.length ? fmt(values[values.length - 1]) : "no sample yet") +
    " (max " + fmt(values.length ? top : 0) + ")";
}
function bars(svg, buckets) {
  svg.textContent = "";
  const w = +svg.getAttribute("width"), h = +svg.getAttribute("height");
  const counts = buckets.map((b, i) => b[1] - (i ? buckets[i - 1][1] : 0));
  const top = Math.max(1, ...counts), bw = (w - 10) / counts.length;
  counts.forEach((n, i) => {
    const bh = n / top * (h - 40);
    el("rect", {x: 5 + i * bw, y: h - 20 - bh, width: bw - 2, height: bh, fill: "#6a6",
                "data-count": n}, svg);
    const t = el("text", {x: 5 + i * bw, y: h - 6, "font-size": 9}, svg);
    t.textContent = buckets[i][0] === "+Inf" ? ">" : buckets[i][0];
  });
}
function text(id, value) { document.getElementById(id).textContent = value; }
async function refresh() {
  try {
    const response = await fetch("json", {cache: "no-store"});
    const f = await response.json();
    text("pid", f.pid);
    text("updated", new Date(f.time * 1000).toLocaleTimeString());
    line(document.getElementById("throughput"), f.history.map(s => s.throughput),
         "requests/s", v => v.toFixed(2));
    line(document.getElementById("utilization"), f.history.map(s => s.utilization),
         "capacity utilisation", v => (v * 100).toFixed(1) + "%");
    bars(document.getElementById("histogram"), f.histograms.application.buckets);
    const board = document.getElementById("scoreboard");
    board.textContent = "";
    const rows = document.getElementById("requests");
    rows.textContent = "";
    if (!f.server) {
      text("server-summary", "Server metrics are switched off (WSGIServerMetrics Off).");
    } else {
      text("server-summary", "generation " + f.server.generation + ", up " + f.server.uptime +
           " s, " + f.server.requests + " requests, " + f.server.bytes + " bytes");
      for (const p of f.server.processes) {
        const row = document.createElement("div");
        row.className = "process";
        row.dataset.pid = p.pid;
        const name = document.createElement("span");
        name.textContent = p.pid ? p.pid : "-";
        name.style.width = "5em";
        row.appendChild(name);
        [...p.states].forEach((s, i) => {
          const cell = document.createElement("span");
          cell.className = "worker st-" + (s === "." ? "dot" : "_WRK".includes(s) ? s : "other");
          cell.textContent = s;
          cell.dataset.state = s;
          if (p.workers && p.workers[i].request) {
            cell.title = p.workers[i].client + " " + p.workers[i].request;
            const tr = rows.insertRow();
            tr.insertCell().textContent = p.pid + "/" + i;
            tr.insertCell().textContent = s;
            tr.insertCell().textContent = p.workers[i].client;
            tr.insertCell().textContent = p.workers[i].request;
          }
          row.appendChild(cell);
        });
        board.appendChild(row);
      }
    }
    document.body.dataset.refreshed = +document.body.dataset.refreshed + 1;
  } catch (error) {
    text("updated", "failed: " + error);
  }
}
refresh();
setInterval(refresh, 2000);
</script>
</body></html>
"""
