# vornel serve --reload examples/helper_app/app.wsgi
# Edit greeting.py while it runs: the children restart and the next answer is the new text.
import greeting


def application(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain; charset=utf-8")])
    return [greeting.text().encode()]
