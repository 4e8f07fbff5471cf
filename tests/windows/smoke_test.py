"""The real lanternquill.exe under wine, probed from Linux.

The program's ports are fixed, so this runs only inside a private network
namespace that scripts/test-windows sets up (loopback plus a veth pair that
carries the LAN address); it refuses to run anywhere else. Environment:

  LQ_EXE        the .exe
  LQ_LAN_IP     the LAN address the namespace offers (10.77.0.2)
  LQ_WINE_NETNS "1" when inside the namespace
  LQ_URL_LOG    file that the fake xdg-open appends each opened URL to
  WINEPREFIX    a prefix made for this run (wineserver already running)
"""

import glob
import os
import queue
import socket
import ssl
import subprocess
import threading
import time
import unittest

EXE = os.environ.get("LQ_EXE", "")
LAN_IP = os.environ.get("LQ_LAN_IP", "10.77.0.2")
URL_LOG = os.environ.get("LQ_URL_LOG", "")
START_TIMEOUT = 120  # a cold wine start plus two RSA keys on a busy machine

BANNER = [
    "========================================",
    " Lanternquill v13 - Custom Marker",
    "========================================",
    "[1/5] Detecting LAN address...",
    # The program is handed the address through the same variable, and says so.
    "[1/5] LAN IP: " + LAN_IP + (" (chosen with LQ_LAN_IP)" if "LQ_LAN_IP" in os.environ else ""),
]

BUSY_SETUP_PORT = [
    "[ERROR] HTTP port 8765 is already in use.",
    "        Another Lanternquill version may still be running.",
    "        Close old Lanternquill windows/processes and start v13 again.",
]


def in_private_namespace():
    if os.environ.get("LQ_WINE_NETNS") != "1":
        return False
    # No route out: only the namespace's own link-local subnet.
    routes = subprocess.run(["ip", "route", "show", "default"], capture_output=True, text=True).stdout
    return routes.strip() == ""


class Program:
    """One run of the .exe under wine with piped console."""

    def __init__(self):
        self.proc = subprocess.Popen(
            ["wine", EXE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=os.environ.copy())
        self.lines = []
        self._queue = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._pump, daemon=True).start()
        threading.Thread(target=self._drain_stderr, daemon=True).start()

    def _pump(self):
        for raw in self.proc.stdout:
            self._queue.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        self._queue.put(None)

    def _drain_stderr(self):
        for raw in self.proc.stderr:
            self.stderr.append(raw.decode("utf-8", "replace"))

    def read_until(self, last, timeout=START_TIMEOUT):
        """Collects console lines up to and including `last`."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r within %ss; got %r; stderr %r" % (last, timeout, self.lines, self.stderr))
            try:
                line = self._queue.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("program ended before %r; got %r; stderr %r" % (last, self.lines, self.stderr))
            self.lines.append(line)
            if line == last:
                return self.lines

    def press_enter(self, timeout=30):
        self.proc.stdin.write(b"\r\n")
        self.proc.stdin.flush()
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def http_get(host, port, path, timeout=10):
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n" % (path, host, port)).encode())
        return recv_all(s)


def recv_all(s):
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk


def split_reply(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for h in lines[1:]:
        k, _, v = h.partition(":")
        headers[k.strip().lower()] = v.strip()
    return lines[0], headers, body


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


def wait_port_free(port, timeout=30):
    """Waits until nothing listens on `port` (an earlier run's wine process
    may still be ending)."""
    deadline = time.monotonic() + timeout
    while port_open(port):
        if time.monotonic() > deadline:
            raise AssertionError("port %d still taken" % port)
        time.sleep(0.2)


def data_folder():
    prefix = os.environ["WINEPREFIX"]
    found = glob.glob(os.path.join(prefix, "drive_c", "users", "*", "AppData", "Local", "Lanternquill"))
    return found[0] if found else None


def hold_port(port):
    """A Linux listener on every address, as another program would hold it."""
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", port))
    s.listen(1)
    return s


@unittest.skipUnless(EXE, "LQ_EXE not set: run scripts/test-windows")
class WindowsProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not in_private_namespace():
            raise unittest.SkipTest("needs the private network namespace of scripts/test-windows")

    def setUp(self):
        wait_port_free(8765)
        wait_port_free(8766)
        self.program = None

    def tearDown(self):
        if self.program is not None:
            self.program.kill()

    def start(self):
        self.program = Program()
        return self.program

    def test_start_serve_and_exit(self):
        if URL_LOG and os.path.exists(URL_LOG):
            os.remove(URL_LOG)
        p = self.start()
        lines = p.read_until("Keep this window open. Press Enter to exit.")

        self.assertEqual(lines[:5], BANNER)
        # A first start has nothing saved, so nothing is said to be loaded;
        # wine may list other addresses of the PC after the chosen one.
        self.assertNotIn("[Marker] Saved marker/settings loaded", lines)
        f = lines.index("[Firewall] Allowing Lanternquill from the local subnet...")
        self.assertTrue(all(l.startswith(("[1/5] Other addresses", "      If the iPhone")) for l in lines[5:f]), lines)
        # wine's netsh and powershell are stubs, so either outcome of the
        # firewall step may show; what follows it is fixed.
        i = lines.index("[2/5] Creating/loading local HTTPS certificate...")
        self.assertIn(i, (f + 2, f + 3))
        rest = [l for l in lines[i:] if not l.startswith("[HTTP")]
        self.assertEqual(rest, [
            "[2/5] Creating/loading local HTTPS certificate...",
            "[2/5] Certificate OK",
            "[3/5] Starting local HTTP/HTTPS servers...",
            "[3/5] Servers OK",
            "[4/5] Opening setup QR page...",
            "[4/5] Setup + PC viewer opened",
            "",
            "iPhone setup URL: http://%s:8765/" % LAN_IP,
            "HTTPS app URL:    https://%s:8766/" % LAN_IP,
            "PC viewer URL:    http://127.0.0.1:8765/viewer (this PC only)",
            "",
            "[5/5] Waiting for iPhone",
            "IMPORTANT:",
            " - PC and iPhone must be on the same Wi-Fi/LAN.",
            " - First time only: install the Lanternquill CA profile on iPhone,",
            "   then enable full trust in Certificate Trust Settings.",
            " - Firewall rules allow only devices on the same local subnet, on any Windows network profile.",
            "",
            "Keep this window open. Press Enter to exit.",
        ])

        # Each probe is a sub-test, so that one failure does not hide the rest.
        with self.subTest("setup server"):
            self.check_setup_server()
        with self.subTest("app server verified with the program's CA"):
            self.check_app_server()
        with self.subTest("plain HTTP to the TLS port"):
            self.check_plain_http_refused()
        with self.subTest("browser launches"):
            self.check_browser_launches()
        with self.subTest("a second copy finds the setup port taken"):
            self.check_second_copy()

        self.assertEqual(p.press_enter(), 0)
        self.assertFalse(port_open(8765))

    def check_setup_server(self):
        # Plain HTTP; the setup page on every other path.
        status, headers, body = split_reply(http_get("127.0.0.1", 8765, "/"))
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertTrue(headers.get("content-type", "").startswith("text/html"), headers)
        self.assertIn(LAN_IP.encode(), body)

    def check_app_server(self):
        # Verified with the CA the program wrote into its data folder; the
        # certificate names the LAN address only.
        folder = data_folder()
        self.assertIsNotNone(folder, "no Lanternquill data folder in the prefix")
        ca = os.path.join(folder, "lan-cert", "ca-cert.pem")
        self.assertTrue(os.path.exists(os.path.join(folder, "lan-cert", "server-%s.pem" % LAN_IP.replace(".", "_"))))
        ctx = ssl.create_default_context(cafile=ca)
        self.assertTrue(ctx.check_hostname)
        with socket.create_connection(("127.0.0.1", 8766), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname=LAN_IP) as s:
                self.assertIn(s.version(), ("TLSv1.2", "TLSv1.3"))
                self.assertIsNone(s.selected_alpn_protocol())
                s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                status, headers, body = split_reply(recv_all(s))
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(body, b"OK")
        self.assertEqual(headers.get("content-type"), "text/plain; charset=utf-8")
        # A foreign CA is refused by the same check.
        other = ssl.create_default_context()
        with socket.create_connection(("127.0.0.1", 8766), timeout=10) as raw:
            with self.assertRaises(ssl.SSLCertVerificationError):
                other.wrap_socket(raw, server_hostname=LAN_IP)

    def check_plain_http_refused(self):
        # A whole request, as a browser sends it: the fixed 400 text, then
        # the close.
        raw = http_get("127.0.0.1", 8766, "/health")
        status, _, body = split_reply(raw)
        self.assertEqual(status, "HTTP/1.0 400 Bad Request")
        self.assertEqual(body, b"Client sent an HTTP request to an HTTPS server.\n")

    def check_browser_launches(self):
        # rundll32 -> wine's browser bridge -> the fake xdg-open; setup page
        # first.
        if not URL_LOG:
            self.skipTest("LQ_URL_LOG not set")
        deadline = time.monotonic() + 20
        urls = []
        while time.monotonic() < deadline:
            if os.path.exists(URL_LOG):
                with open(URL_LOG) as f:
                    urls = f.read().split()
            if len(urls) >= 2:
                break
            time.sleep(0.2)
        self.assertEqual(urls, ["http://127.0.0.1:8765/?local=1", "http://127.0.0.1:8765/viewer"])

    def check_second_copy(self):
        second = Program()
        try:
            lines = second.read_until("Press Enter to close.")
            self.assertEqual(lines[-4:-1], BUSY_SETUP_PORT)
            self.assertEqual(second.press_enter(), 0)
        finally:
            second.kill()

    def test_busy_setup_port(self):
        held = hold_port(8765)
        try:
            p = self.start()
            lines = p.read_until("Press Enter to close.")
            self.assertEqual(lines[-4:], BUSY_SETUP_PORT + ["Press Enter to close."])
            # The app port is never tried.
            self.assertFalse(port_open(8766))
            self.assertEqual(p.press_enter(), 0)
        finally:
            held.close()

    def test_busy_app_port(self):
        held = hold_port(8766)
        try:
            p = self.start()
            lines = p.read_until("Press Enter to close.")
            self.assertEqual(lines[-3:], [
                "[ERROR] HTTPS port 8766 is already in use.",
                "        Another Lanternquill version may still be running.",
                "Press Enter to close.",
            ])
            # The setup listener was closed before the message.
            self.assertFalse(port_open(8765))
            again = hold_port(8765)
            again.close()
            self.assertEqual(p.press_enter(), 0)
        finally:
            held.close()


if __name__ == "__main__":
    unittest.main()
