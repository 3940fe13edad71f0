"""What bench/compare reports from its results: the Markdown table
(table.md, also printed) and the SVG chart (chart.svg), both made from the
summary of the rounds."""

import html
import re
import statistics

MIB = 1 << 20
STEAL_WARNING = 5.0   # percent, of the server CPUs in a round: a table warns above it
# The row of an older build of the module (--baseline-build-dir).
BEFORE_SUFFIX = " (before)"
BEFORE = "vornel-main-event" + BEFORE_SUFFIX


def cpu_list(cpus):
    """"8-11" for [8, 9, 10, 11]."""
    parts, start = [], None
    for i, cpu in enumerate(cpus):
        if start is None:
            start = cpu
        if i + 1 == len(cpus) or cpus[i + 1] != cpu + 1:
            parts.append(str(start) if start == cpu else "%d-%d" % (start, cpu))
            start = None
    return ",".join(parts)


def format_rate(value):
    return "%.0f" % value if value >= 100 else "%.1f" % value


def spread(values):
    return "%s-%s" % (format_rate(min(values)), format_rate(max(values)))


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def ms(value):
    if value is None:
        return "-"
    return "%.2f" % value if value < 10 else "%.1f" % value if value < 100 else "%.0f" % value


def summarise(records):
    """{(test, server): figures over the rounds}."""
    cells = {}
    for r in records:
        cells.setdefault((r["test"], r["server"]), []).append(r)
    summary = {}
    for key, rows in cells.items():
        summary[key] = {
            "rounds": len(rows),
            "req_s": median([r["req_s"] for r in rows]),
            "req_s_all": [r["req_s"] for r in rows],
            "mib_s": median([r["payload_bytes_s"] / MIB for r in rows]),
            "p50_ms": median([r["p50_ms"] for r in rows]),
            "p99_ms": median([r["p99_ms"] for r in rows]),
            "p99_all": [r["p99_ms"] for r in rows if r["p99_ms"] is not None],
            "req_per_cpu_s": median([r["req_per_cpu_s"] for r in rows]),
            "cpu_all": [r["req_per_cpu_s"] for r in rows],
            "busy": median([r["server_cpus_busy"] for r in rows]),
            "steal": median([r["steal_pct"] for r in rows]),
            "steal_max": max(r["steal_pct"] for r in rows),
            "errors": sum(sum(r["socket_errors"]) for r in rows),
            "non2xx": sum(r["non2xx"] for r in rows),
            # The children of the round at the median req/s (threaded Apache).
            "children": sorted(((r["req_s"], r.get("children")) for r in rows),
                               key=lambda pair: pair[0])[(len(rows) - 1) // 2][1],
        }
    return summary


def ratio(summary, test, server, other, key):
    mine, theirs = summary.get((test, server)), summary.get((test, other))
    if not mine or not theirs or not theirs[key] or mine[key] is None:
        return None
    return mine[key] / theirs[key]


def table(summary, servers, options, meta, headers):
    """The Markdown table; headers: the extra request headers of each test."""
    lines = ["# vornel compared with its peers", ""]
    lines.append("%s, %s. Server CPUs %s (%d), client CPUs %s (wrk -t%d). %d round(s) of %d s "
                 "per cell, interleaved; medians over the rounds, spread min-max."
                 % (meta["date"], meta["host"], cpu_list(options.server_cpus),
                    len(options.server_cpus), cpu_list(options.client_cpus),
                    len(options.client_cpus), options.rounds, options.seconds))
    lines.append("")
    lines.append("Versions: " + "; ".join("%s %s" % item for item in meta["versions"].items()))
    lines.append("")
    lines.append("Servers:")
    lines.append("")
    for server in servers:
        lines.append("- `%s`: %s (pinned to CPUs %s)" % (server.name, server.setup,
                                                         meta["pinned"].get(server.name, "?")))
    lines.append("")
    lines.append("Columns: req/s (median, min-max); MiB/s (of the responses; of the request "
                 "bodies for the upload); p50 and p99 latency in ms (wrk); "
                 "req per server CPU-second (utime+stime of all the server's processes, "
                 "steadier than req/s on a shared machine); server CPUs busy (CPU-seconds of the "
                 "server per second); steal % of the server CPUs; socket errors and non-2xx "
                 "summed over the rounds; vornel rows: ratio of req/s (and of req per CPU-s) "
                 "to `static` and to `uwsgi`.")
    steal_high = []
    for test in options.tests:
        lines += ["", "## %s (wrk -c%d%s)" % (test, options.connections[test],
                                              ", " + headers[test][0] if headers[test] else ""),
                  ""]
        lines.append("| server | req/s | spread | MiB/s | p50 ms | p99 ms | req/CPU-s | "
                     "CPUs busy | steal % | errors | non-2xx | vs static | vs uwsgi |")
        lines.append("|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
        for server in servers:
            cell = summary.get((test, server.name))
            if cell is None:
                if test in server.skips:
                    lines.append("| %s | n/a | | | | | | | | | | | |" % server.name)
                continue
            if cell["steal_max"] > STEAL_WARNING:
                steal_high.append((test, server.name, cell["steal_max"]))
            compared = []
            for other in ("static", "uwsgi"):
                if not server.name.startswith("vornel-"):
                    compared.append("")
                    continue
                a = ratio(summary, test, server.name, other, "req_s")
                b = ratio(summary, test, server.name, other, "req_per_cpu_s")
                compared.append("-" if a is None else "%.2f (%.2f)" % (a, b or 0))
            lines.append("| %s | %s | %s | %.1f | %s | %s | %s | %.2f | %.1f | %d | %d | %s | %s |"
                         % (server.name, format_rate(cell["req_s"]), spread(cell["req_s_all"]),
                            cell["mib_s"], ms(cell["p50_ms"]), ms(cell["p99_ms"]),
                            format_rate(cell["req_per_cpu_s"]), cell["busy"], cell["steal"],
                            cell["errors"], cell["non2xx"], compared[0], compared[1]))
        lines += children_lines(summary, servers, test, options.connections[test])
    lines.append("")
    all_steal = [c["steal_max"] for c in summary.values()]
    if all_steal:
        lines.append("Steal time of the server CPUs: median %.1f %%, highest round %.1f %%."
                     % (statistics.median(c["steal"] for c in summary.values()), max(all_steal)))
    if steal_high:
        lines.append("")
        lines.append("**Warning: steal time above %.0f %% in %d cell(s) (highest %.1f %% in %s "
                     "on %s): the host is taking CPU from this machine, and a single run can "
                     "move 2x. Compare req/CPU-s and re-run before trusting req/s.**"
                     % (STEAL_WARNING, len(steal_high), max(s[2] for s in steal_high),
                        max(steal_high, key=lambda s: s[2])[0],
                        max(steal_high, key=lambda s: s[2])[1]))
    lines += ["", "## Server logs (warn and above, crash signs)", ""]
    any_problem = False
    for server in servers:
        if not server.problems:
            continue
        any_problem = True
        counted = {}
        for line in server.problems:
            # Lines that differ only in times, pids and counts are one line.
            key = re.sub(r"\d+", "N", line)
            counted.setdefault(key, [0, line])[0] += 1
        lines.append("- `%s`: %d line(s)" % (server.name, len(server.problems)))
        for count, line in sorted(counted.values(), key=lambda c: -c[0])[:12]:
            lines.append("    - %dx `%s`" % (count, line[:300].replace("`", "'")))
        if len(counted) > 12:
            lines.append("    - ... %d more kinds" % (len(counted) - 12))
    if not any_problem:
        lines.append("None.")
    elif "upload-16mib" in options.tests or "stream-1mib" in options.tests:
        lines += ["", "wrk drops the requests it has in flight when its time is up: a server "
                  "still reading an upload (or writing a stream) then sees the client go away, "
                  "so about one such entry per connection per run is the benchmark's, not a "
                  "fault."]
    for note in meta.get("notes", []):
        lines += ["", note]
    return "\n".join(lines) + "\n"


# Up to this many connections, where they fall decides how busy a threaded
# Apache's few children can be: the table shows it.
FEW_CONNECTIONS = 32


def children_lines(summary, servers, test, connections):
    """Per threaded Apache server: each child's CPUs busy and the connections
    it held mid-run, in the round at the median req/s."""
    shown = [(server.name, summary[(test, server.name)]["children"]) for server in servers
             if (test, server.name) in summary and summary[(test, server.name)].get("children")]
    if connections > FEW_CONNECTIONS or not shown:
        return []
    lines = ["", "The children of the threaded servers (round at the median req/s): CPUs "
             "busy @ the CPUs it may run on / connections it held mid-run, busiest first.", ""]
    for name, children in shown:
        lines.append("- `%s`: %s" % (name, ", ".join("%.2f @ %s / %d" % tuple(child)
                                                     for child in children)))
    return lines


PALETTE = {
    "static": "#8c8c8c", "c-handler": "#4d4d4d",
    "vornel-main-event": "#1f5fbf", "vornel-sub-event": "#4f8fef",
    "vornel-main-prefork": "#7fb2ff", BEFORE: "#9467bd",
    "vornel-main-prefork" + BEFORE_SUFFIX: "#c5b0d5",
    "uwsgi": "#2ca02c", "gunicorn-sync": "#ff7f0e", "gunicorn-gthread": "#d62728",
}


def nice_ticks(top, count=5):
    if top <= 0:
        return [0, 1]
    raw = top / count
    magnitude = 10 ** int(("%e" % raw).split("e")[1])
    for step in (1, 2, 2.5, 5, 10):
        if step * magnitude >= raw:
            step *= magnitude
            break
    ticks, value = [], 0.0
    while value < top + step * 0.999:
        ticks.append(value)
        value += step
    return ticks


def short(value):
    if value >= 1e6:
        return "%.1fM" % (value / 1e6)
    if value >= 1e4:
        return "%.0fk" % (value / 1e3)
    if value >= 1e3:
        return "%.1fk" % (value / 1e3)
    return "%.3g" % value


def chart(summary, servers, options, meta):
    """Per test, two panels of horizontal bars, one bar per server: req/s
    (whisker min-max) and p99 latency."""
    names = [s.name for s in servers]
    label_w, panel_w, gap, bar_h, bar_gap = 210, 430, 60, 16, 5
    panel_h = len(names) * (bar_h + bar_gap) + 10
    block_h = panel_h + 70
    legend_h = 30 + 20 * ((len(names) + 2) // 3)
    width = label_w + 2 * panel_w + gap + 30
    height = 70 + legend_h + block_h * len(options.tests)
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'viewBox="0 0 %d %d" font-family="DejaVu Sans, Arial, sans-serif" font-size="12">'
           % (width, height, width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="28" font-size="18" font-weight="bold">vornel and its peers: '
           'requests per second and p99 latency</text>' % 20,
           '<text x="20" y="48" fill="#444">%s. Server CPUs %s, client CPUs %s; %d x %d s '
           'rounds; bars: medians, whiskers: min-max over the rounds</text>'
           % (html.escape(meta["date"]), cpu_list(options.server_cpus),
              cpu_list(options.client_cpus), options.rounds, options.seconds)]
    # Legend.
    y0 = 70
    for i, name in enumerate(names):
        x = 20 + (i % 3) * 330
        y = y0 + (i // 3) * 20
        out.append('<rect x="%d" y="%d" width="14" height="14" fill="%s"/>'
                   % (x, y, PALETTE.get(name, "#000")))
        out.append('<text x="%d" y="%d">%s</text>' % (x + 20, y + 12, html.escape(name)))
    top = y0 + legend_h
    for t, test in enumerate(options.tests):
        y_test = top + t * block_h
        out.append('<text x="20" y="%d" font-size="15" font-weight="bold">%s (wrk -c%d)</text>'
                   % (y_test + 16, html.escape(test), options.connections[test]))
        for p, (key, all_key, title) in enumerate(
                (("req_s", "req_s_all", "requests/s (higher is better)"),
                 ("p99_ms", "p99_all", "p99 latency, ms (lower is better)"))):
            x_panel = label_w + p * (panel_w + gap)
            y_panel = y_test + 30
            cells = [summary.get((test, n)) for n in names]
            tops = [max(c[all_key]) for c in cells if c and c[all_key]]
            # Room after the longest whisker for its label.
            ticks = nice_ticks(max(tops) * 1.15 if tops else 1)
            scale = panel_w / ticks[-1] if ticks[-1] else 1
            for tick in ticks:
                x = x_panel + tick * scale
                out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ddd"/>'
                           % (x, y_panel, x, y_panel + panel_h))
                out.append('<text x="%.1f" y="%d" text-anchor="middle" fill="#444" '
                           'font-size="11">%s</text>' % (x, y_panel + panel_h + 14, short(tick)))
            out.append('<text x="%.1f" y="%d" text-anchor="middle" fill="#222">%s</text>'
                       % (x_panel + panel_w / 2, y_panel + panel_h + 30, title))
            out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#333"/>'
                       % (x_panel, y_panel, x_panel, y_panel + panel_h))
            for i, (name, cell) in enumerate(zip(names, cells)):
                y = y_panel + 5 + i * (bar_h + bar_gap)
                if p == 0:
                    out.append('<text x="%d" y="%d" text-anchor="end">%s</text>'
                               % (x_panel - 8, y + bar_h - 4, html.escape(name)))
                if not cell or cell[key] is None:
                    out.append('<text x="%d" y="%d" fill="#888">n/a</text>'
                               % (x_panel + 6, y + bar_h - 4))
                    continue
                w = cell[key] * scale
                out.append('<rect x="%d" y="%d" width="%.1f" height="%d" fill="%s">'
                           '<title>%s %s: %s</title></rect>'
                           % (x_panel, y, w, bar_h, PALETTE.get(name, "#000"),
                              html.escape(name), html.escape(test), short(cell[key])))
                values = cell[all_key]
                if len(values) > 1:
                    lo, hi = min(values) * scale, max(values) * scale
                    mid = y + bar_h / 2
                    out.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="#000"/>'
                               % (x_panel + lo, mid, x_panel + hi, mid))
                    for edge in (lo, hi):
                        out.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" '
                                   'stroke="#000"/>' % (x_panel + edge, mid - 4,
                                                        x_panel + edge, mid + 4))
                    end = max(w, hi)
                else:
                    end = w
                text = short(cell[key]) if key == "req_s" else ms(cell[key])
                out.append('<text x="%.1f" y="%d" fill="#222" font-size="11">%s</text>'
                           % (x_panel + end + 4, y + bar_h - 4, text))
    out.append("</svg>")
    return "\n".join(out) + "\n"
