"""Runs the real program inside a private network namespace.

Importing this module re-executes the test process under `unshare -n`, so
the program's fixed ports, the test's sockets and every helper tool live in a
namespace of their own: nothing reaches or disturbs the host's network. The
namespace gets `lo` and a veth pair whose first end carries LAN_IP, which the
program then picks as its LAN address.
"""
import atexit
import http.client
import os
import re
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

LAN_IP = "10.77.0.2"
LAN_PREFIX = 24
SETUP_PORT = 8765
APP_PORT = 8766
# How long to wait for a line or an exit the test expects. Waits end as soon
# as it comes; the limit only ends a test that has already failed, so it
# leaves room for a loaded machine (a sanitizer build making its first RSA
# keys there takes tens of seconds).
PATIENCE = 120

SANITIZER_REPORT = re.compile(r"WARNING: ThreadSanitizer|ERROR: (Address|Leak|Thread)Sanitizer|runtime error: ")

BINARY = os.environ.get("LQ_BINARY") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "release", "lanternquill")


def _ip(*args):
    subprocess.run(["ip", *args], check=True)


def _enter_namespace():
    if os.environ.get("LQ_IN_NETNS") == "1":
        return
    env = dict(os.environ, LQ_IN_NETNS="1")
    if sys.argv and "unittest" in sys.argv[0]:
        argv = ["unshare", "--net", "--", sys.executable, "-m", "unittest", *sys.argv[1:]]
    else:
        argv = ["unshare", "--net", "--", sys.executable, *sys.argv]
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvpe("unshare", argv, env)


def _setup_links():
    if os.environ.get("LQ_LINKS_UP") == "1":
        return
    _ip("link", "set", "lo", "up")
    _ip("link", "add", "lqlan0", "type", "veth", "peer", "name", "lqlan1")
    _ip("addr", "add", f"{LAN_IP}/{LAN_PREFIX}", "dev", "lqlan0")
    _ip("link", "set", "lqlan0", "up")
    _ip("link", "set", "lqlan1", "up")
    os.environ["LQ_LINKS_UP"] = "1"


_enter_namespace()
_setup_links()


# Scratch folders kept for a later run's data (keep_data): removed when the
# test process ends.
_kept_scratch = []


def _remove_folder(folder):
    # A stand-in browser started by the program may still append to its log
    # while the folder is removed, which leaves it behind: try again until it
    # is gone.
    deadline = time.monotonic() + 10
    while True:
        shutil.rmtree(folder, ignore_errors=True)
        if not os.path.exists(folder) or time.monotonic() > deadline:
            return
        time.sleep(0.2)


@atexit.register
def _remove_kept_scratch():
    for folder in _kept_scratch:
        _remove_folder(folder)


class Program:
    """One run of the program with its own data and temporary folders."""

    def __init__(self, data_dir=None, env=None, keep_data=False, open_files=None):
        self.scratch = tempfile.mkdtemp(prefix="lq-system-")
        self.data_dir = data_dir or os.path.join(self.scratch, "appdata")
        os.makedirs(self.data_dir, exist_ok=True)
        self.tmp_dir = os.path.join(self.scratch, "tmp")
        os.makedirs(self.tmp_dir, exist_ok=True)
        self.keep_data = keep_data
        # A soft limit on open files to start the program under (None: this
        # process's own).
        self.open_files = open_files
        # A stand-in browser launcher records what the program opens.
        bin_dir = os.path.join(self.scratch, "bin")
        os.makedirs(bin_dir)
        self.opened_log = os.path.join(self.scratch, "opened.txt")
        for name in ("xdg-open", "open"):
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                # It lingers like a real browser would, so a socket it wrongly
                # inherited would stay busy after the program ends.
                f.write(f'#!/bin/sh\necho "$(date +%s.%N) $*" >> "{self.opened_log}"\nexec sleep 3\n')
            os.chmod(path, 0o755)
        self.env = {
            "PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.scratch,
            "LOCALAPPDATA": self.data_dir,
            "TMPDIR": self.tmp_dir,
            # Downloads must never leave the machine.
            "HTTPS_PROXY": "http://127.0.0.1:9",
            "HTTP_PROXY": "http://127.0.0.1:9",
            "LANG": "C.UTF-8",
        }
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ:
                self.env[k] = os.environ[k]
        if env:
            self.env.update(env)
        self.args = []  # the program's command-line arguments
        self.proc = None
        self.lines = []
        self.err_lines = []
        self._cond = threading.Condition()
        self._threads = []

    @property
    def folder(self):
        """The program's own data folder."""
        return os.path.join(self.data_dir, "Lanternquill")

    def start(self, wait_for="[3/5] Servers OK", timeout=PATIENCE):
        def limit():
            if self.open_files is not None:
                _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
                resource.setrlimit(resource.RLIMIT_NOFILE, (self.open_files, hard))

        self.proc = subprocess.Popen([BINARY, *self.args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=self.env, cwd=self.scratch, preexec_fn=limit)
        for stream, sink in ((self.proc.stdout, self.lines), (self.proc.stderr, self.err_lines)):
            t = threading.Thread(target=self._pump, args=(stream, sink), daemon=True)
            t.start()
            self._threads.append(t)
        if wait_for:
            try:
                self.wait_line(wait_for, timeout)
            except BaseException:
                # A start that failed in a setUp gets no tearDown: the program
                # must not stay behind holding the ports of the next test.
                self.stop()
                raise
        return self

    def _pump(self, stream, sink):
        for raw in iter(stream.readline, b""):
            with self._cond:
                sink.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_line(self, pattern, timeout=PATIENCE, stream="out"):
        """Waits for a line equal to `pattern` (str) or matching it (compiled regex)."""
        sink = self.lines if stream == "out" else self.err_lines
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in sink:
                    if (isinstance(pattern, str) and line == pattern) or (
                            not isinstance(pattern, str) and pattern.search(line)):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line {pattern!r} within {timeout}s; got:\n" + "\n".join(sink))
                self._cond.wait(left)

    def press_enter(self, text=b"\n", timeout=PATIENCE):
        """Types a line (or closes stdin when text is None) and returns the exit status."""
        if text is None:
            if not self.proc.stdin.closed:
                self.proc.stdin.close()
        else:
            self.proc.stdin.write(text)
            self.proc.stdin.flush()
        code = self.proc.wait(timeout)
        for t in self._threads:
            t.join(5)
        return code

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.press_enter(None)
            except Exception:
                self.proc.kill()
                self.proc.wait(5)
        if self.proc:
            for t in self._threads:
                t.join(5)
            for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
                try:
                    f.close()
                except Exception:
                    pass
        if not self.keep_data:
            _remove_folder(self.scratch)
        elif self.scratch not in _kept_scratch:
            _kept_scratch.append(self.scratch)
        # A sanitizer build reports a race or a memory error on the program's
        # standard error; the test that saw it fails, whatever it checked.
        report = [line for line in self.err_lines if SANITIZER_REPORT.search(line)]
        if report:
            at = self.err_lines.index(report[0])
            raise AssertionError("the program's sanitizer reported:\n" + "\n".join(self.err_lines[at:at + 60]))

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def opened(self):
        """(time, url) for each URL the program asked the browser to open."""
        try:
            with open(self.opened_log) as f:
                return [(float(t), u) for t, u in (line.split(" ", 1) for line in f.read().splitlines())]
        except FileNotFoundError:
            return []

    @property
    def ca_file(self):
        return os.path.join(self.folder, "lan-cert", "ca-cert.pem")

    @property
    def pair_key(self):
        """The pairing key, as the QR code on the PC's screen carries it."""
        with open(os.path.join(self.folder, "lan-cert", "pair-key")) as f:
            return f.read().strip()

    def pair(self, source_ip=None):
        """Pairs a phone the way scanning the PC's QR code does, from
        `source_ip` (default: the LAN address), and returns the Cookie header
        value that the phone's browser then sends."""
        conn = http.client.HTTPSConnection(LAN_IP, APP_PORT, timeout=10, context=tls_context(),
                                           source_address=(source_ip, 0) if source_ip else None)
        try:
            conn.request("GET", "/?pair=" + self.pair_key)
            resp = conn.getresponse()
            resp.read()
            if resp.status != 303:
                raise AssertionError(f"pairing answered {resp.status}")
            return resp.getheader("Set-Cookie").split(";")[0]
        finally:
            conn.close()


def read_only_binary(scratch, folder):
    """A stand-in for the program that runs it with `folder` read-only (a
    read-only bind mount in a mount namespace of its own): root's rights
    do not get past that, as they would past file modes."""
    path = os.path.join(scratch, "run-read-only")
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec unshare --mount -- sh -c 'mount --bind \"$1\" \"$1\" && "
                "mount -o remount,bind,ro \"$1\" && shift && exec \"$@\"' "
                f"sh '{folder}' '{os.path.abspath(BINARY)}' \"$@\"\n")
    os.chmod(path, 0o755)
    return path


def tls_context(ca_file=None):
    if ca_file:
        ctx = ssl.create_default_context(cafile=ca_file)
    else:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    return ctx


def request(method, port, path, headers=None, body=None, tls=None, host="127.0.0.1", ca_file=None, timeout=10):
    """One request on a fresh connection. tls defaults to True for the app port.
    Returns (status, headers as list of (name, value), body bytes)."""
    if tls is None:
        tls = port == APP_PORT
    if tls:
        conn = http.client.HTTPSConnection(host, port, timeout=timeout, context=tls_context(ca_file))
    else:
        conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, resp.getheaders(), data
    finally:
        conn.close()


def send(method, port, path, source_ip=None, headers=None, body=None):
    """One request on a fresh connection: from the PC (127.0.0.1) when
    source_ip is None, else from that address (one of this namespace's) to
    the LAN address, as another device on the Wi-Fi. TLS on the app port.
    Returns (status, headers, body)."""
    host = "127.0.0.1" if source_ip is None else LAN_IP
    src = (host if source_ip is None else source_ip, 0)
    if port == APP_PORT:
        conn = http.client.HTTPSConnection(host, port, timeout=10, context=tls_context(), source_address=src)
    else:
        conn = http.client.HTTPConnection(host, port, timeout=10, source_address=src)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.getheaders(), resp.read()
    finally:
        conn.close()


def header(headers, name):
    for k, v in headers:
        if k.lower() == name.lower():
            return v
    return None


def raw(port, data, tls=None, host="127.0.0.1", timeout=5, read=True):
    """Sends raw bytes and returns every byte received until the peer closes
    (or `timeout` passes without data)."""
    if tls is None:
        tls = port == APP_PORT
    sock = socket.create_connection((host, port), timeout=timeout)
    if tls:
        sock = tls_context().wrap_socket(sock)
    try:
        if data:
            sock.sendall(data)
        if not read:
            return b""
        chunks = []
        while True:
            try:
                b = sock.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                break
            if not b:
                break
            chunks.append(b)
        return b"".join(chunks)
    finally:
        sock.close()


DATE_RE = re.compile(rb"Date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n")


def strip_date(data):
    """Replaces the Date value by <date> so replies compare byte for byte."""
    return DATE_RE.sub(b"Date: <date>\r\n", data)
