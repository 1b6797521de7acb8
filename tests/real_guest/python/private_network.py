"""A private network for HTTPS tests of the host proxy, shared by the
real-guest Python tests and the microVM benchmark.

enter() moves the calling process, while it is still single-threaded, into
a mount and network namespace of its own: TEST_HOST resolves through a
private /etc/hosts to SERVER_ADDRESS on the namespace's loopback device,
and the system CA bundle that the proxy reads is a private copy with a
test CA added. Nothing of this reaches the host's own tables.
"""

import ctypes
import os
import pathlib
import subprocess
import tempfile

TEST_HOST = "proxy.test"
SERVER_ADDRESS = "203.0.113.7"  # a documentation address: public to the proxy's policy
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000


def _run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _make_pki(directory):
    """A test CA and a server certificate for TEST_HOST signed by it."""
    d = pathlib.Path(directory)
    ec = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes")
    _run("openssl", "req", "-x509", *ec, "-keyout", d / "ca.key", "-out", d / "ca.pem", "-days", "2",
         "-subj", "/CN=quorrel test CA", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign")
    _run("openssl", "req", *ec, "-keyout", d / "server.key", "-out", d / "server.csr", "-subj", f"/CN={TEST_HOST}")
    (d / "server.ext").write_text(f"subjectAltName=DNS:{TEST_HOST}\nbasicConstraints=CA:FALSE\n"
                                  "extendedKeyUsage=serverAuth\n")
    _run("openssl", "x509", "-req", "-in", d / "server.csr", "-CA", d / "ca.pem", "-CAkey", d / "ca.key",
         "-CAcreateserial", "-out", d / "server.pem", "-days", "2", "-extfile", d / "server.ext")
    return d / "server.pem", d / "server.key", d / "ca.pem"


def enter():
    """Moves this (still single-threaded) process into its own mount and
    network namespaces; returns the server's certificate files, or the
    reason it could not."""
    if os.geteuid() != 0:
        return "needs root for a private network namespace"
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS | CLONE_NEWNET) != 0:
        return f"unshare failed: {os.strerror(ctypes.get_errno())}"
    directory = tempfile.mkdtemp(prefix="quorrel-real-guest-")
    try:
        _run("mount", "--make-rprivate", "/")
        _run("ip", "link", "set", "lo", "up")
        _run("ip", "addr", "add", f"{SERVER_ADDRESS}/32", "dev", "lo")
        cert, key, ca = _make_pki(directory)
        hosts = pathlib.Path(directory, "hosts")
        hosts.write_text(pathlib.Path("/etc/hosts").read_text() + f"\n{SERVER_ADDRESS} {TEST_HOST}\n")
        bundle = pathlib.Path(directory, "bundle.crt")
        bundle.write_text(pathlib.Path(CA_BUNDLE).read_text() + ca.read_text())
        _run("mount", "--bind", hosts, "/etc/hosts")
        _run("mount", "--bind", bundle, CA_BUNDLE)
    except (OSError, subprocess.CalledProcessError) as e:
        return f"private network setup failed: {e} {getattr(e, 'stderr', b'') or b''!r}"
    return cert, key




# The test server: answers every GET and POST with 201, a header of its
# own and a body that echoes the method, path, X-Probe header and body.
_SERVER = r"""
import http.server, ssl, sys

class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        reply = f"{self.command} {self.path} probe={self.headers.get('X-Probe')} body={body.decode()}".encode()
        self.send_response(201)
        self.send_header("X-Served-By", "local test server")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    do_GET = do_POST = answer

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer((sys.argv[1], 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


class HttpsServer:
    """The test server in a process of its own (the module's calls hold the
    interpreter lock, so a server thread of the caller could not answer)."""

    def __init__(self, cert, key):
        self.process = subprocess.Popen(["/usr/bin/python3", "-c", _SERVER, SERVER_ADDRESS, str(cert), str(key)],
                                        stdout=subprocess.PIPE, text=True)
        port = self.process.stdout.readline().strip()
        if not port:
            self.process.wait()
            raise RuntimeError("the HTTPS test server did not start")
        self.base = f"https://{TEST_HOST}:{port}"

    def stop(self):
        self.process.kill()
        self.process.wait()
