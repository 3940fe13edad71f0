"""Flask and Django applications served end to end: routing, form posts with
file uploads, streamed responses, file responses and chunked request bodies.

One server serves both: Flask in its default sub-interpreter, Django in the
main interpreter."""

import hashlib
import http.client
import json
import os
import random
import subprocess
import time

import pytest

from httpd import http_request

# Ends both scripts: the framework's application, telling in a header which
# iterable it returned.
RESULT_TYPE_HEADER = '''

def application(environ, start_response):
    started = []

    def keep(status, headers, exc_info=None):
        started[:] = [status, headers, exc_info]
        return lambda data: None

    result = framework_application(environ, keep)
    status, headers, exc_info = started
    kind = type(result)
    start_response(status, headers + [("X-Result-Type", kind.__module__ + "." + kind.__name__)],
                   exc_info)
    return result
'''

FLASK_APP = '''
import hashlib
import os
import time

import flask

OUT = {out!r}
DATA = {data!r}

app = flask.Flask(__name__)


@app.route("/hello/<name>")
def hello(name):
    return "hello %s; link %s" % (name, flask.url_for("item", number=7))


@app.route("/items/<int:number>", methods=["GET", "PUT"])
def item(number):
    return flask.jsonify(number=number, method=flask.request.method,
                         query=flask.request.args.to_dict())


@app.route("/upload", methods=["POST"])
def upload():
    document = flask.request.files["document"]
    data = document.read()
    return flask.jsonify(title=flask.request.form["title"], filename=document.filename,
                         content_type=document.mimetype, size=len(data),
                         sha256=hashlib.sha256(data).hexdigest())


@app.route("/echo", methods=["POST"])
def echo():
    data = flask.request.get_data()
    return flask.jsonify(size=len(data), sha256=hashlib.sha256(data).hexdigest(),
                         transfer_encoding=flask.request.headers.get("Transfer-Encoding"),
                         content_length=flask.request.environ.get("CONTENT_LENGTH"))


@app.route("/stream/<token>")
def stream(token):
    gate = os.path.join(OUT, token)

    def generate():
        yield "first\\n"
        # The rest comes only once the client has the first part.
        deadline = time.monotonic() + 10
        while not os.path.exists(gate):
            if time.monotonic() > deadline:
                yield "gate timed out\\n"
                return
            time.sleep(0.01)
        for number in range(3):
            yield "part %d\\n" % number

    return flask.Response(generate(), mimetype="text/plain")


@app.route("/download")
def download():
    return flask.send_file(DATA, mimetype="application/octet-stream")

framework_application = app
'''

DJANGO_APP = '''
import hashlib
import os
import time

import django
from django.conf import settings

OUT = {out!r}
DATA = {data!r}

settings.configure(DEBUG=False, SECRET_KEY="not secret", ROOT_URLCONF=__name__,
                   ALLOWED_HOSTS=["127.0.0.1"], MIDDLEWARE=[], INSTALLED_APPS=[],
                   USE_TZ=True)
django.setup()

from django.core.wsgi import get_wsgi_application
from django.http import FileResponse, HttpResponse, JsonResponse, StreamingHttpResponse
from django.urls import path, reverse
from django.views.decorators.http import require_GET, require_POST


@require_GET
def hello(request, name):
    return HttpResponse("hello %s; link %s" % (name, reverse("item", args=[7])),
                        content_type="text/plain")


def item(request, number):
    return JsonResponse({{"number": number, "method": request.method,
                         "query": request.GET.dict()}})


@require_POST
def upload(request):
    document = request.FILES["document"]
    data = document.read()
    return JsonResponse({{"title": request.POST["title"], "filename": document.name,
                         "content_type": document.content_type, "size": len(data),
                         "sha256": hashlib.sha256(data).hexdigest()}})


def stream(request, token):
    gate = os.path.join(OUT, token)

    def generate():
        yield b"first\\n"
        deadline = time.monotonic() + 10
        while not os.path.exists(gate):
            if time.monotonic() > deadline:
                yield b"gate timed out\\n"
                return
            time.sleep(0.01)
        for number in range(3):
            yield b"part %d\\n" % number

    return StreamingHttpResponse(generate(), content_type="text/plain")


def download(request):
    return FileResponse(open(DATA, "rb"), content_type="application/octet-stream")


urlpatterns = [
    path("hello/<str:name>/", hello, name="hello"),
    path("items/<int:number>/", item, name="item"),
    path("upload/", upload),
    path("stream/<str:token>/", stream),
    path("download/", download),
]

framework_application = get_wsgi_application()
'''

CHUNKED_OFF = ("Received request requiring chunked transfer encoding, but optional support "
               "for chunked transfer encoding has not been enabled.: %s")


@pytest.fixture(scope="module")
def server(shared_apache):
    server = shared_apache(threads=10)
    data = os.path.join(server.root, "data.bin")
    # Not a multiple of the file wrapper's block size.
    with open(data, "wb") as f:
        f.write(random.Random(7).randbytes(3 * 8192 + 1234))
    os.chmod(data, 0o644)
    values = dict(out=server.output_dir, data=data)
    server.flask_script = server.script("flask.wsgi",
                                        FLASK_APP.format(**values) + RESULT_TYPE_HEADER)
    server.django_script = server.script("django.wsgi",
                                         DJANGO_APP.format(**values) + RESULT_TYPE_HEADER)
    server.data = data
    server.write_config("""
WSGIScriptAlias /flask %s
WSGIScriptAlias /django %s application-group=%%{GLOBAL}
<Location /flask>
  WSGIChunkedRequest On
</Location>
""" % (server.flask_script, server.django_script))
    server.start()
    return server


def request(server, method, path, body=None, headers=None, **options):
    return http_request(server.port, path, method, body, headers, timeout=30, **options)


FRAMEWORKS = ["flask", "django"]


def url(framework, path):
    """Django's routes end with a slash, Flask's do not."""
    return "/%s%s%s" % (framework, path, "/" if framework == "django" else "")


ROUTES = [
    ("GET", "/hello/ada", "", 200, "hello ada; link {prefix}/items/7{slash}"),
    ("GET", "/items/42", "", 200, {"number": 42, "method": "GET", "query": {}}),
    ("PUT", "/items/3", "?colour=blue&size=2", 200,
     {"number": 3, "method": "PUT", "query": {"colour": "blue", "size": "2"}}),
    ("GET", "/items/notanumber", "", 404, None),
    ("GET", "/nowhere", "", 404, None),
    ("POST", "/hello/ada", "", 405, None),
]


@pytest.mark.parametrize("framework", FRAMEWORKS)
@pytest.mark.parametrize("method, path, query, status, expected", ROUTES,
                         ids=["text", "json", "put-query", "bad-converter", "no-route",
                              "wrong-method"])
def test_routes_reach_views_with_the_mount_point_as_prefix(server, framework, method, path,
                                                           query, status, expected):
    response, body = request(server, method, url(framework, path) + query,
                             body=None if method == "GET" else b"")
    assert response.status == status, body
    if isinstance(expected, str):
        slash = "/" if framework == "django" else ""
        assert body.decode() == expected.format(prefix="/" + framework, slash=slash)
    elif expected is not None:
        assert response.getheader("Content-Type") == "application/json"
        assert json.loads(body) == expected


@pytest.mark.parametrize("framework", FRAMEWORKS)
def test_form_with_file_upload_arrives_whole(server, framework, tmp_path):
    # Bytes that look like parts of a multipart body must not confuse the parser.
    content = (b"--boundary\r\n\r\n" + random.Random(11).randbytes(200_000) + b"\r\n--\r\n")
    document = tmp_path / "report.bin"
    document.write_bytes(content)
    result = subprocess.run(
        ["curl", "-sS", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}",
         "-F", "title=Grüße aus Köln", "-F", "document=@%s;type=application/x-report" % document,
         "http://127.0.0.1:%d%s" % (server.port, url(framework, "/upload"))],
        capture_output=True, check=True)
    body, status = result.stdout.rsplit(b"\n", 1)
    assert status == b"200", body
    assert json.loads(body) == {
        "title": "Grüße aus Köln", "filename": "report.bin",
        "content_type": "application/x-report", "size": len(content),
        "sha256": hashlib.sha256(content).hexdigest()}


@pytest.mark.parametrize("framework", FRAMEWORKS)
def test_streamed_response_reaches_the_client_while_the_view_still_runs(server, framework):
    token = "gate-%s-%d" % (framework, time.monotonic_ns())
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
    try:
        conn.request("GET", url(framework, "/stream/" + token))
        response = conn.getresponse()
        assert response.status == 200
        assert response.getheader("Transfer-Encoding") == "chunked"
        assert response.getheader("Content-Length") is None
        first = b""
        deadline = time.monotonic() + 10
        while not first.endswith(b"\n") and time.monotonic() < deadline:
            first += response.read1(100)
        assert first == b"first\n"
        # Only now may the view go on.
        with open(os.path.join(server.output_dir, token), "w"):
            pass
        rest = response.read()
    finally:
        conn.close()
    assert rest == b"part 0\npart 1\npart 2\n"


@pytest.mark.parametrize("framework", FRAMEWORKS)
def test_file_response_goes_through_the_file_wrapper(server, framework):
    with open(server.data, "rb") as f:
        expected = f.read()
    response, body = request(server, "GET", url(framework, "/download"))
    assert response.status == 200
    assert response.getheader("X-Result-Type") == "vornel.FileWrapper"
    assert response.getheader("Content-Type") == "application/octet-stream"
    assert response.getheader("Content-Length") == str(len(expected))
    assert len(body) == len(expected)
    assert body == expected


def chunks(data, sizes):
    """Yields `data` in pieces of the given sizes, in turn."""
    position = 0
    index = 0
    while position < len(data):
        size = sizes[index % len(sizes)]
        yield data[position:position + size]
        position += size
        index += 1


def test_chunked_post_is_read_to_its_end(server):
    data = random.Random(3).randbytes(1_000_003)
    response, body = request(server, "POST", "/flask/echo", body=chunks(data, [1, 4096, 65537, 17]),
                             headers={"Content-Type": "application/octet-stream"},
                             encode_chunked=True)
    assert response.status == 200, body
    assert json.loads(body) == {"size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                                "transfer_encoding": "chunked", "content_length": None}


def test_empty_chunked_post_gives_an_empty_body(server):
    response, body = request(server, "POST", "/flask/echo", body=iter([]),
                             encode_chunked=True)
    assert response.status == 200, body
    assert json.loads(body) == {"size": 0, "sha256": hashlib.sha256(b"").hexdigest(),
                                "transfer_encoding": "chunked", "content_length": None}


def test_chunked_post_is_refused_where_chunked_requests_are_off(server):
    server.allow_texts([CHUNKED_OFF % server.django_script])
    response, body = request(server, "POST", "/django/upload/", body=chunks(b"x" * 100, [10]),
                             encode_chunked=True)
    assert response.status == 411
    found = server.wait_for(text=CHUNKED_OFF % server.django_script)
    assert [(e.module, e.level) for e in found] == [("vornel", "error")]


def test_each_application_is_loaded_once_in_its_own_interpreter(server):
    for path in ("/flask/hello/x", "/django/hello/x/", "/flask/items/1", "/django/items/1/"):
        assert request(server, "GET", path)[0].status == 200
    (pid,) = server.child_pids()
    flask_group = "127.0.0.1:%d|/flask" % server.port
    loading = "vornel (pid=%d, process='', application='%s'): Loading Python script file '%s'."
    # Over the server's whole life, not only this test's.
    assert [e.level for e in server.entries(
        text=loading % (pid, flask_group, server.flask_script), since="start")] == ["info"]
    assert [e.level for e in server.entries(
        text=loading % (pid, "", server.django_script), since="start")] == ["info"]
    # Django runs in the main interpreter: Flask's is the only one created.
    assert [e.message for e in server.entries(r"vornel \(pid=\d+\): Create interpreter .*",
                                              since="start")] == [
        "vornel (pid=%d): Create interpreter '%s'." % (pid, flask_group)]
    assert server.entries(r".*Reloading WSGI script.*", since="start") == []
