"""Applications behind the server's own features: TLS through mod_ssl, HTTP/2
through mod_http2, and compression through mod_deflate with HEAD requests
mapped to GET."""

import gzip
import hashlib
import http.client
import json
import os
import random
import ssl
import subprocess

import pytest

from httpd import free_port, make_certificate, tls_virtual_host

APPS = '''
import hashlib
import json
import time

LATIN = "caf\\u00e9"


def describe(environ, start_response):
    adapter = start_response.__self__
    lookups = {}
    for name in ("SSL_PROTOCOL", b"SSL_PROTOCOL", "SSL_CIPHER", "HTTPS", "NO_SUCH_VARIABLE"):
        lookups[repr(name)] = adapter.ssl_var_lookup(name)
    refusals = []
    for bad in ("\\u20ac", 42):
        try:
            adapter.ssl_var_lookup(bad)
        except TypeError as error:
            refusals.append(str(error))
    body = json.dumps({
        "url_scheme": environ["wsgi.url_scheme"],
        "https_in_environ": "HTTPS" in environ,
        "request_scheme": environ.get("REQUEST_SCHEME"),
        "server_port": environ["SERVER_PORT"],
        "protocol": environ["SERVER_PROTOCOL"],
        "is_https": adapter.ssl_is_https(),
        "lookups": lookups,
        "refusals": refusals,
    }).encode()
    start_response("200 OK", [("Content-Type", "application/json")])
    return [body]


def echo(environ, start_response):
    data = environ["wsgi.input"].read()
    body = json.dumps({"size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                       "method": environ["REQUEST_METHOD"]}).encode()
    start_response("200 OK", [("Content-Type", "application/json")])
    return [body]


def blocks(environ, start_response):
    """Many blocks of text, each written on its own; the length is given."""
    count = int(environ["QUERY_STRING"] or "50")
    parts = [(b"block %05d " % number) * 100 + b"\\n" for number in range(count)]
    start_response("200 OK", [("Content-Type", "text/plain"),
                              ("Content-Length", str(sum(map(len, parts)))),
                              ("X-Method", environ["REQUEST_METHOD"])])
    return parts


def single(environ, start_response):
    """The text of `blocks`, in one block."""
    body = b"".join(blocks(environ, lambda status, headers: None))
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(body))),
                              ("X-Method", environ["REQUEST_METHOD"])])
    return [body]


def slow(environ, start_response):
    time.sleep(0.3)
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [environ["PATH_INFO"].encode()]
'''


def expected_blocks(count=50):
    return b"".join((b"block %05d " % number) * 100 + b"\n" for number in range(count))


# Locations and their HEAD mapping: (location, WSGIMapHEADToGET, compressed,
# method the application sees for a HEAD request).
HEAD_CASES = [
    ("/default-deflate", None, True, "GET"),
    ("/auto-deflate", "Auto", True, "GET"),
    ("/auto", "Auto", False, "HEAD"),
    ("/on", "On", False, "GET"),
    ("/off-deflate", "Off", True, "HEAD"),
]


def aliases(script):
    lines = ["WSGIScriptAlias /describe %s application-group=%%{GLOBAL} "
             "callable-object=describe" % script,
             "WSGIScriptAlias /echo %s application-group=%%{GLOBAL} callable-object=echo"
             % script,
             "WSGIScriptAlias /slow %s application-group=%%{GLOBAL} callable-object=slow"
             % script,
             "WSGIScriptAlias /single-deflate %s application-group=%%{GLOBAL} "
             "callable-object=single" % script,
             "<Location /single-deflate>\n  SetOutputFilter DEFLATE\n</Location>"]
    for location, mapping, compressed, _ in HEAD_CASES:
        lines.append("WSGIScriptAlias %s %s application-group=%%{GLOBAL} "
                     "callable-object=blocks" % (location, script))
        lines.append("<Location %s>" % location)
        if mapping:
            lines.append("  WSGIMapHEADToGET %s" % mapping)
        if compressed:
            lines.append("  SetOutputFilter DEFLATE")
        lines.append("</Location>")
    return "\n".join(lines)


@pytest.fixture(scope="module")
def server(shared_apache):
    """A server with mod_ssl, mod_http2 and mod_deflate: plain HTTP on its
    port, TLS with HTTP/2 on `tls_port`."""
    server = shared_apache(threads=10, modules=("socache_shmcb", "ssl", "http2", "deflate"))
    server.cert, key = make_certificate(server.root)
    script = server.script("apps.wsgi", APPS)
    server.tls_port = free_port()
    server.write_config(aliases(script) + "\n"
                        + tls_virtual_host(server, server.tls_port, server.cert, key))
    server.start()
    return server


def tls_context(server):
    context = ssl.create_default_context(cafile=server.cert)
    context.set_alpn_protocols(["http/1.1"])
    return context


def request(conn, method, path, body=None, headers=None):
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        return response, response.read()
    finally:
        conn.close()


def plain(server):
    return http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)


def curl(server, *args, path="/describe"):
    """Runs curl over TLS with HTTP/2 against the server; returns (HTTP version,
    status, body)."""
    result = subprocess.run(
        ["curl", "-sS", "--http2", "--cacert", server.cert, "--max-time", "30", "-o", "-",
         "-w", "\n%{http_version} %{http_code}"] + list(args)
        + ["https://127.0.0.1:%d%s" % (server.tls_port, path)],
        capture_output=True, check=True)
    body, _, trailer = result.stdout.rpartition(b"\n")
    version, status = trailer.decode().split()
    return version, int(status), body


REFUSALS = ["byte string value expected, value containing non 'latin-1' characters found",
            "byte string value expected, value of type int found"]


# -- TLS ---------------------------------------------------------------------------

def test_tls_request_is_https_and_ssl_variables_come_from_the_connection(server):
    conn = http.client.HTTPSConnection("127.0.0.1", server.tls_port, timeout=30,
                                       context=tls_context(server))
    conn.request("GET", "/describe")
    response = conn.getresponse()
    body = response.read()
    # What the client negotiated is what the application is told.
    protocol, cipher = conn.sock.version(), conn.sock.cipher()[0]
    conn.close()
    assert response.status == 200
    assert protocol.startswith("TLSv1")
    assert json.loads(body) == {
        "url_scheme": "https",
        "https_in_environ": False,
        "request_scheme": "https",
        "server_port": str(server.tls_port),
        "protocol": "HTTP/1.1",
        "is_https": 1,
        "lookups": {"'SSL_PROTOCOL'": protocol, "b'SSL_PROTOCOL'": protocol,
                    "'SSL_CIPHER'": cipher, "'HTTPS'": "on", "'NO_SUCH_VARIABLE'": ""},
        "refusals": REFUSALS,
    }


def test_plain_request_beside_tls_is_not_https(server):
    response, body = request(plain(server), "GET", "/describe")
    assert response.status == 200
    # mod_ssl answers a look-up on a plain connection with empty text.
    assert json.loads(body) == {
        "url_scheme": "http",
        "https_in_environ": False,
        "request_scheme": "http",
        "server_port": str(server.port),
        "protocol": "HTTP/1.1",
        "is_https": 0,
        "lookups": {"'SSL_PROTOCOL'": "", "b'SSL_PROTOCOL'": "", "'SSL_CIPHER'": "",
                    "'HTTPS'": "off", "'NO_SUCH_VARIABLE'": ""},
        "refusals": REFUSALS,
    }


def test_without_mod_ssl_nothing_is_https_and_lookups_find_nothing(apache):
    server = apache(threads=5)
    script = server.script("apps.wsgi", APPS)
    server.write_config("WSGIScriptAlias /describe %s callable-object=describe" % script)
    server.start()
    response, body = request(plain(server), "GET", "/describe")
    assert response.status == 200
    assert json.loads(body) == {
        "url_scheme": "http",
        "https_in_environ": False,
        "request_scheme": "http",
        "server_port": str(server.port),
        "protocol": "HTTP/1.1",
        "is_https": 0,
        "lookups": {"'SSL_PROTOCOL'": None, "b'SSL_PROTOCOL'": None, "'SSL_CIPHER'": None,
                    "'HTTPS'": None, "'NO_SUCH_VARIABLE'": None},
        "refusals": REFUSALS,
    }


def test_client_sent_https_header_does_not_make_a_request_https(server):
    response, body = request(plain(server), "GET", "/describe", headers={"HTTPS": "on"})
    found = json.loads(body)
    assert (found["url_scheme"], found["https_in_environ"], found["is_https"]) == (
        "http", False, 0)


# -- HTTP/2 --------------------------------------------------------------------------

def test_http2_request_reaches_the_application_over_tls(server):
    version, status, body = curl(server)
    assert (version, status) == ("2", 200)
    found = json.loads(body)
    assert found["protocol"] == "HTTP/2.0"
    assert found["url_scheme"] == "https"
    assert found["https_in_environ"] is False
    assert found["is_https"] == 1
    assert found["lookups"]["'SSL_PROTOCOL'"].startswith("TLSv1")
    assert found["lookups"]["'HTTPS'"] == "on"


def test_http2_upload_is_read_whole(server, tmp_path):
    data = random.Random(5).randbytes(1 << 20)
    upload = tmp_path / "upload.bin"
    upload.write_bytes(data)
    version, status, body = curl(server, "--data-binary", "@%s" % upload,
                                 "-H", "Content-Type: application/octet-stream", path="/echo")
    assert (version, status) == ("2", 200)
    assert json.loads(body) == {"size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                                "method": "POST"}


def test_http2_response_of_many_blocks_arrives_whole(server):
    version, status, body = curl(server, path="/auto?400")
    assert (version, status) == ("2", 200)
    assert body == expected_blocks(400)


def test_http2_streams_on_one_connection_run_side_by_side(server, tmp_path):
    count = 6
    args = ["curl", "-sS", "--http2", "--cacert", server.cert, "--max-time", "30",
            "--parallel", "--parallel-max", str(count),
            "-w", "%{http_version} %{http_code}\n"]
    for number in range(count):
        args += ["-o", str(tmp_path / ("out%d" % number)),
                 "https://127.0.0.1:%d/slow/%d" % (server.tls_port, number)]
    result = subprocess.run(args, capture_output=True, text=True, check=True, timeout=60)
    assert result.stdout.splitlines() == ["2 200"] * count
    for number in range(count):
        assert (tmp_path / ("out%d" % number)).read_bytes() == b"/%d" % number


# -- compression and HEAD ------------------------------------------------------------

@pytest.mark.parametrize("location, mapping, compressed, head_method", HEAD_CASES,
                         ids=[case[0].strip("/") for case in HEAD_CASES])
def test_compressed_response_decompresses_to_the_application_output(server, location, mapping,
                                                                    compressed, head_method):
    response, body = request(plain(server), "GET", location,
                             headers={"Accept-Encoding": "gzip"})
    assert response.status == 200
    assert response.getheader("X-Method") == "GET"
    if compressed:
        assert response.getheader("Content-Encoding") == "gzip"
        assert response.getheader("Vary") == "Accept-Encoding"
        assert len(body) < len(expected_blocks()) // 10
        body = gzip.decompress(body)
    else:
        assert response.getheader("Content-Encoding") is None
        assert response.getheader("Content-Length") == str(len(expected_blocks()))
    assert body == expected_blocks()


@pytest.mark.parametrize("location, mapping, compressed, head_method", HEAD_CASES,
                         ids=[case[0].strip("/") for case in HEAD_CASES])
def test_head_request_shows_get_where_a_content_filter_needs_the_body(server, location, mapping,
                                                                      compressed, head_method):
    response, body = request(plain(server), "HEAD", location,
                             headers={"Accept-Encoding": "gzip"})
    assert response.status == 200
    assert body == b""
    assert response.getheader("X-Method") == head_method


def test_identity_client_gets_the_plain_body_where_compression_is_on(server):
    response, body = request(plain(server), "GET", "/auto-deflate")
    assert response.status == 200
    assert response.getheader("Content-Encoding") is None
    assert body == expected_blocks()


def test_compressed_http2_response_and_head_mapping(server):
    version, status, body = curl(server, "--compressed", path="/default-deflate?120")
    assert (version, status) == ("2", 200)
    assert body == expected_blocks(120)
    # One block only: over HTTP/2, mod_http2 itself passes on the blocks after
    # the first one of a HEAD response, which the client refuses.
    result = subprocess.run(
        ["curl", "-sS", "--http2", "--cacert", server.cert, "--max-time", "30", "-I",
         "-H", "Accept-Encoding: gzip", "https://127.0.0.1:%d/single-deflate" % server.tls_port],
        capture_output=True, text=True, check=True)
    head = result.stdout.lower().splitlines()
    assert head[0].startswith("http/2 200")
    assert "x-method: get" in head
    assert "content-encoding: gzip" in head
