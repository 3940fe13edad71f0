"""The Apache configuration: the private one `vornel serve` runs, and the
lines `vornel config` prints for a system Apache."""

import os
import re


def quoted(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def server_lines(options):
    """What is valid only once per server, outside every <VirtualHost>."""
    lines = []
    if options.python_home:
        lines.append("WSGIPythonHome %s" % quoted(options.python_home))
    if options.max_memory:
        lines.append("WSGIMaxChildMemory %s" % options.max_memory)
    if options.cpu_affinity:
        lines.append("WSGIChildCPUAffinity On")
    return lines


def site_lines(options, application):
    """What is valid inside a <VirtualHost> (or the main server)."""
    app_dir = os.path.dirname(application)
    lines = []
    if options.chunked_request:
        lines.append("WSGIChunkedRequest On")
    if options.limit_request_body is not None:
        lines.append("LimitRequestBody %d" % options.limit_request_body)
    if options.timeout:
        lines.append("WSGIRequestTimeout %d" % options.timeout)
    for url_path, directory in options.static:
        directory = os.path.abspath(directory)
        lines += ["Alias %s %s" % (quoted(url_path), quoted(directory)),
                  "<Directory %s>" % quoted(directory), "    Require all granted",
                  "</Directory>"]
    # The site's own search path, given to its interpreter: two sites' lines
    # in one server do not replace each other's, as WSGIPythonPath lines would.
    search_path = ""
    if options.python_path and preloadable(options.application_group):
        search_path = " python-path=%s" % quoted(":".join(
            os.path.abspath(p) for p in options.python_path))
    lines += [
        "WSGIScriptAlias %s %s application-group=%s callable-object=%s%s" % (
            quoted(options.mount), quoted(application), quoted(options.application_group),
            quoted(options.callable_object), search_path),
        "<Directory %s>" % quoted(app_dir),
        "    Require all granted",
        "</Directory>",
    ]
    return lines


def mpm_lines(options):
    if options.mpm == "prefork":
        return ["StartServers %d" % options.processes, "MinSpareServers 1",
                "MaxSpareServers %d" % options.processes, "ServerLimit %d" % options.processes,
                "MaxRequestWorkers %d" % options.processes]
    threads = options.threads
    return ["StartServers %d" % options.processes, "ServerLimit %d" % options.processes,
            "ThreadsPerChild %d" % threads, "ThreadLimit %d" % threads,
            "MinSpareThreads 1", "MaxSpareThreads %d" % (threads * options.processes),
            "MaxRequestWorkers %d" % (threads * options.processes)]


def serve_config(options, root, module_path, application, modules):
    """The server's whole configuration; `modules` is Apache's module directory."""
    run = os.path.join(root, "run")
    lines = [
        "# Written by vornel serve.",
        "ServerRoot %s" % quoted(root),
        # Apache refuses an IPv6 literal as ServerName; requests name the host anyway.
        "ServerName %s" % ("localhost" if ":" in options.host else options.host),
        "Listen %s:%d" % (url_host(options.host), options.port),
        "PidFile %s" % quoted(os.path.join(run, "httpd.pid")),
        "DefaultRuntimeDir %s" % quoted(run),
        "Mutex file:%s default" % run,
        # Apache's stderr is a pipe to this command, whatever its own stderr is.
        "ErrorLog /dev/stderr",
        "LogLevel %s" % options.log_level,
        "TypesConfig /etc/mime.types",
        "DocumentRoot %s" % quoted(os.path.join(root, "htdocs")),
        "GracefulShutdownTimeout 15",
        # No .htaccess look-ups on every request.
        "<Directory />", "    AllowOverride None", "</Directory>",
        "LoadModule mpm_%s_module %s" % (options.mpm, module_name_of(modules, "mpm_" + options.mpm)),
    ]
    for name in ("authz_core", "alias", "mime", "dir", "log_config", "log_forensic"):
        path = module_name_of(modules, name)
        if os.path.exists(path):
            lines.append("LoadModule %s_module %s" % (name, path))
    if options.access_log:  # mod_log_config: built into Debian's server, or loaded above
        # Not the readiness probe, which would log a line at every start.
        lines.append('CustomLog /dev/stdout "%h %l %u %t \\"%r\\" %>s %b '
                     '\\"%{Referer}i\\" \\"%{User-Agent}i\\" %Dus" '
                     '"expr=%{REQUEST_URI} != \'/.vornel-ready\'"')
    if os.path.exists(module_name_of(modules, "log_forensic")):
        # A line as each request begins and one as it ends: the requests in flight.
        lines.append("ForensicLog %s" % quoted(os.path.join(run, "requests.log")))
    user = children_user(options)
    if user:
        lines += ["User %s" % user[0], "Group %s" % user[1]]
    lines += mpm_lines(options)
    lines.append("LoadModule vornel_module %s" % quoted(module_path))
    lines += ["WSGIScriptReloading %s" % ("On" if options.reload else "Off")]
    lines += server_lines(options)
    if options.python_path and not preloadable(options.application_group):
        # A group chosen per request has no search path of its own: the
        # server's one application gets the server's.
        lines.append("WSGIPythonPath %s" % quoted(":".join(
            os.path.abspath(p) for p in options.python_path)))
    if preloadable(options.application_group):
        # Every child loads the application as it starts, before it answers.
        lines.append("WSGIImportScript %s application-group=%s" % (
            quoted(application), quoted(options.application_group)))
    if options.watch:
        # After the application: what it imported is on record from the start.
        lines.append("WSGIImportScript %s application-group=%s" % (
            quoted(os.path.join(root, "watch.py")), quoted(options.application_group)))
    # Answered by a child once it has started: outside the application's URLs.
    lines += ["Alias /.vornel-ready %s" % quoted(os.path.join(root, "htdocs", "ready"))]
    if options.status:
        # Before the application's alias, which may be mounted at /. The
        # scoreboard counts requests and bytes only with ExtendedStatus On.
        lines += ["ExtendedStatus On",
                  "WSGIScriptAlias %s %s application-group=%%{GLOBAL}" % (
                      quoted(options.status), quoted(os.path.join(root, "status.wsgi")))]
        if options.status_requests:
            # The server runs this one application: the status page may show
            # the requests of every worker, in any --include'd virtual host too.
            lines.append("WSGIServerMetricsScope Server")
    lines += site_lines(options, application)
    for include in options.include:
        lines.append("Include %s" % quoted(include))
    return "\n".join(lines) + "\n"


def module_name_of(modules, name):
    return os.path.join(modules, "mod_%s.so" % name)


def children_user(options):
    """(user, group) the children run as, or None when not started as root."""
    if os.geteuid() != 0:
        return None
    user = options.user or "www-data"
    return user, options.group or user


def preloadable(group):
    return group == "%{GLOBAL}" or "%{" not in group


def url_host(host):
    return "[%s]" % host if ":" in host else host


SETS_DJANGO_DEFAULT = re.compile(
    r"""os\.environ\.setdefault\(\s*["']DJANGO_SETTINGS_MODULE""")

ENVIRONMENT_NOTE = """\
# The process environment is one per child process: os.environ.setdefault(
# "DJANGO_SETTINGS_MODULE", ...) in a second site finds the first site's
# value, which every interpreter created after it inherits, and that site
# then runs with the other's settings. Assign it instead, in this script
# (or the project's wsgi.py), before Django is imported:
#     os.environ["DJANGO_SETTINGS_MODULE"] = "mysite.settings"
# Each site then keeps its own settings in its own application group."""


def site_config(options, application, module_path, sets_django_default):
    """`vornel config`'s text: the server-wide part, then the site's."""
    out = ["# vornel: %s" % application,
           "#",
           "# 1. Once per server, outside every <VirtualHost> (Debian: a file in",
           "#    /etc/apache2/conf-available/, then a2enconf). The module itself is",
           "#    loaded by its package (a2enmod vornel), or by hand with",
           "#    LoadModule vornel_module %s" % module_path]
    lines = server_lines(options)
    if lines:
        out.append("#    The server has one Python home, the same for every site.")
        out += lines
    else:
        out.append("#    (nothing for this application)")
    out += ["",
            "# 2. Inside the site's <VirtualHost> (or the main server for a single site)."]
    if sets_django_default:
        out += ENVIRONMENT_NOTE.splitlines()
    out += ["# The first WSGIScriptAlias that matches a URL serves it: where several",
            "# share a server, the lines of longer paths (/api) go before shorter (/)."]
    out += site_lines(options, application)
    return "\n".join(out)
