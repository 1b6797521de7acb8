"""Sandbox(isolation="microvm") from Python on the real guest image: one
table from one run.

  scripts/on-real-kvm.sh /usr/bin/python3 bench/vm/python_microvm_bench.py [ROUNDS]

with QUORREL_BUILD_DIR pointing at a build tree (default: build) and the
image in $VM_ASSETS_DIR (else ~/.quorrel/assets). Needs root for the
private network of the HTTPS server. Inside the nested-KVM rig every
figure is emulated: compare the rows with each other, not with hardware.

Rows: construction (the warm pool boots one VM); the first execute("true")
of a pooled sandbox (a lease) beside the first microVM operation of a
sandbox without a pool (an "auto" sandbox's http_request, which creates a
VM of its own but needs no guest boot; a sandbox without a pool pays the
construction row's boot at its first guest command instead); steady execute("true"); write_file/read_file of 1 MiB and
10 MiB; http_request to a local HTTPS server beside the same request made
with libcurl directly.
"""
import ctypes
import os
import pathlib
import statistics
import sys
import time

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPOSITORY / "tests" / "real_guest" / "python"))
import private_network  # noqa: E402

NETWORK = private_network.enter()  # before any thread exists
if isinstance(NETWORK, str):
    sys.exit(f"python_microvm_bench: {NETWORK}")

BUILD_DIR = pathlib.Path(os.environ.get("QUORREL_BUILD_DIR", REPOSITORY / "build")).resolve()
sys.path.insert(0, str(BUILD_DIR / "src" / "python"))
os.environ.setdefault("VM_ASSETS_DIR", str(pathlib.Path.home() / ".quorrel" / "assets"))
import quorrel  # noqa: E402

MIB = 1024 * 1024


class Curl:
    """One GET per call with a fresh libcurl handle (a new connection each
    time, as the proxy makes); the system CA bundle and resolver."""
    URL, WRITEFUNCTION, RESPONSE_CODE = 10002, 20011, 0x200002
    WRITE = ctypes.CFUNCTYPE(ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p)

    def __init__(self):
        self.lib = ctypes.CDLL("libcurl.so.4")
        self.lib.curl_easy_init.restype = ctypes.c_void_p
        self.lib.curl_global_init(ctypes.c_long(3))
        self.sink = self.WRITE(lambda data, size, count, user: size * count)

    def get(self, url):
        handle = ctypes.c_void_p(self.lib.curl_easy_init())
        self.lib.curl_easy_setopt(handle, ctypes.c_int(self.URL), ctypes.c_char_p(url.encode()))
        self.lib.curl_easy_setopt(handle, ctypes.c_int(self.WRITEFUNCTION), self.sink)
        code = self.lib.curl_easy_perform(handle)
        status = ctypes.c_long(0)
        self.lib.curl_easy_getinfo(handle, ctypes.c_int(self.RESPONSE_CODE), ctypes.byref(status))
        self.lib.curl_easy_cleanup(handle)
        if code != 0 or status.value != 201:
            sys.exit(f"python_microvm_bench: libcurl GET failed (code {code}, status {status.value})")


def timed(call):
    start = time.perf_counter()
    call()
    return (time.perf_counter() - start) * 1000


def row(label, samples, note=""):
    s = sorted(samples)
    spread = f"{s[0]:.1f} - {s[-1]:.1f}" if len(s) > 1 else ""
    print(f"| {label:<52} | {statistics.median(s):10.1f} ms | {spread:>19} | {len(s):4} | {note}")


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    server = private_network.HttpsServer(*NETWORK)
    url = f"{server.base}/bench"
    nested = os.environ.get("QUORREL_NESTED_KVM") == "1"
    print(f"Sandbox(isolation=\"microvm\") on the real guest image; "
          f"{'EMULATED (nested-KVM rig)' if nested else 'this host'}; {rounds} rounds\n")
    print(f"| {'operation':<52} | {'median':>13} | {'spread (min - max)':>19} | runs |")
    print(f"|{'-' * 54}|{'-' * 15}|{'-' * 21}|------|")

    construction, first_lease, first_own = [], [], []
    for _ in range(rounds):
        box = []
        construction.append(timed(lambda: box.append(quorrel.Sandbox(isolation="microvm",
                                                                     allowed_http_domains=[private_network.TEST_HOST]))))
        sandbox = box[0]
        first_lease.append(timed(lambda: sandbox.execute("true")))
        sandbox.close()
        auto = quorrel.Sandbox(allowed_http_domains=[private_network.TEST_HOST])
        first_own.append(timed(lambda: auto.http_request("GET", url)))
        auto.close()
    row("construction (pool boots one VM)", construction)
    row("first execute(\"true\"), pooled sandbox (lease)", first_lease)
    row("first http_request, no pool (creates a VM, no boot)", first_own)

    sandbox = quorrel.Sandbox(isolation="microvm", allowed_http_domains=[private_network.TEST_HOST])
    sandbox.execute("true")
    row("steady execute(\"true\")", [timed(lambda: sandbox.execute("true")) for _ in range(20)])

    for size in (MIB, 10 * MIB):
        data = os.urandom(size)
        path = f"/sandbox/bench-{size}.bin"
        mb = size / 1e6
        write = timed(lambda: sandbox.write_file(path, data))
        row(f"write_file {size // MIB} MiB", [write], f"{mb / (write / 1000):.2f} MB/s")
        got = []
        try:
            read = timed(lambda: got.append(sandbox.read_file(path)))
        except quorrel.SandboxLifecycleError:
            # The file operation ran into the sandbox's time limit (30 s),
            # which gives the VM up: go on with a fresh sandbox.
            print(f"| {f'read_file {size // MIB} MiB':<52} | {'> 30 s':>13} | {'':>19} | {1:4} | "
                  "did not finish within the sandbox's time limit")
            sandbox.close()
            sandbox = quorrel.Sandbox(isolation="microvm", allowed_http_domains=[private_network.TEST_HOST])
            sandbox.execute("true")
            continue
        if got[0] != data:
            sys.exit("python_microvm_bench: read_file returned other bytes")
        row(f"read_file {size // MIB} MiB", [read], f"{mb / (read / 1000):.2f} MB/s")
        sandbox.remove_file(path)

    curl = Curl()
    curl.get(url)
    sandbox.http_request("GET", url)
    proxied, direct = [], []
    for _ in range(10):  # interleaved
        proxied.append(timed(lambda: sandbox.http_request("GET", url)))
        direct.append(timed(lambda: curl.get(url)))
    row("http_request (proxy: policy, resolve, TLS)", proxied)
    row("same GET with libcurl directly", direct,
        f"ratio {statistics.median(proxied) / statistics.median(direct):.2f}x")
    sandbox.close()
    server.stop()


if __name__ == "__main__":
    main()
