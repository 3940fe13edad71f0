"""The commands: `vornel serve`, `vornel config` and `vornel module-path`."""

import os
import pwd
import shutil
import signal
import subprocess
import sys

from . import configuration, server_root
from .checks import check_application, port_problem, validate
from .configuration import children_user, preloadable
from .errors import APP_FAILED, STOPPED_AT_ONCE, USAGE, AppError, UserError
from .locate import apache_module_dir, find_apache, find_module
from .options import build_parser
from .supervision import configuration_error, run_server
from .watcher import WATCH_SCRIPT


def interrupted(signum, frame):
    raise KeyboardInterrupt


def serve(options):
    # Until Apache runs, a stop request still removes the server root.
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupted)
    if options.application_group is None:
        options.application_group = "%{GLOBAL}"
    apache = find_apache(options.apache)
    module_path = find_module(options.module)
    application = validate(options, module_path)
    root, keep = server_root.prepare(options)
    config_path = os.path.join(root, "httpd.conf")
    try:
        if application is None:
            application = server_root.module_form_script(options, root)
        elif options.script_dir:
            options.python_path.insert(0, os.path.dirname(application))
        if options.watch:
            with open(os.path.join(root, "watch.py"), "w") as f:
                f.write(WATCH_SCRIPT % {"record": os.path.join(
                    root, "run", "imported-%s" % "%d")})
            os.chmod(os.path.join(root, "watch.py"), 0o644)
            user = children_user(options)
            if user:
                # The children record what they imported here.
                os.chown(os.path.join(root, "run"), pwd.getpwnam(user[0]).pw_uid, -1)
        if options.status:
            server_root.write_status_script(options, root)
        with open(config_path, "w") as f:
            f.write(configuration.serve_config(options, root, module_path, application,
                                         apache_module_dir()))

        result = subprocess.run([apache, "-t", "-d", root, "-f", config_path],
                                capture_output=True, text=True)
        output = configuration_error((result.stdout + result.stderr).strip(), config_path)
        if options.check or result.returncode:
            print(output, file=sys.stderr if result.returncode else sys.stdout)
            return result.returncode and USAGE

        problem = port_problem(options.host, options.port)
        if problem:
            raise UserError(problem)
        check_application(options, module_path, application)
        return run_server(options, apache, root, config_path, application)
    finally:
        if not keep:
            shutil.rmtree(root, ignore_errors=True)


def print_config(options):
    module_path = find_module(options.module)
    application = validate(options, module_path)
    if options.application_group is None:
        # One interpreter per site: sites share nothing but the process.
        options.application_group = application
    if options.script_dir:
        # As vornel serve does: modules beside the script are importable.
        options.python_path.insert(0, os.path.dirname(application))
    if options.python_path and not preloadable(options.application_group):
        raise UserError("--application-group %s is chosen per request, and a site's search "
                        "path belongs to one fixed group: name a group, or leave the option out"
                        % options.application_group)
    with open(application, errors="replace") as f:
        sets_django_default = configuration.SETS_DJANGO_DEFAULT.search(f.read())
    print(configuration.site_config(options, application, module_path,
                                    sets_django_default))
    return 0


def main(argv):
    try:
        options = build_parser().parse_args(argv)
        if options.command == "serve":
            return serve(options)
        if options.command == "config":
            return print_config(options)
        print(find_module())
        return 0
    except UserError as error:
        print("vornel: error: %s" % error, file=sys.stderr)
        return USAGE
    except AppError as error:
        print("vornel: error: %s" % error, file=sys.stderr)
        return APP_FAILED
    except KeyboardInterrupt:
        return STOPPED_AT_ONCE


def settle_streams():
    """Output the terminal can no longer take goes nowhere, not into the exit status."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            try:
                os.dup2(os.open(os.devnull, os.O_WRONLY), stream.fileno())
            except (OSError, ValueError):
                pass
