# The status application for a system Apache, in one line of its configuration:
#   WSGIScriptAlias /vornel-status /PATH/TO/vornel_status/status.wsgi
# Request lines and client addresses stay hidden; for them, write a script of
# your own that calls make_application(show_requests=True). It then lists the
# requests of its own virtual host's workers; every worker's only where the
# main server sets WSGIServerMetricsScope Server.
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from vornel_status import make_application  # noqa: E402

application = make_application()
