"""Both servers of the real program: route tables, TLS settings, plain HTTP on
the TLS port and the handshake log line."""
import re
import socket
import ssl
import subprocess
import time
import unittest

import harness
from harness import APP_PORT, SETUP_PORT, Program, header, raw, request, strip_date

HANDSHAKE_LINE = re.compile(
    r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: TLS handshake error from 127\.0\.0\.1:\d+: (.*)$")


class ServersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.p = Program().start()

    @classmethod
    def tearDownClass(cls):
        cls.p.stop()

    def test_route_tables_differ_as_designed(self):
        setup_page = request("GET", SETUP_PORT, "/")
        self.assertEqual(setup_page[0], 200)
        cases = [
            # (port, method, path, expected status, expected body or None for "the setup page")
            (SETUP_PORT, "GET", "/health", 200, None),
            (SETUP_PORT, "POST", "/frame", 200, None),
            (SETUP_PORT, "GET", "/favicon.ico", 200, None),
            (SETUP_PORT, "GET", "/frame/status/", 200, None),
            (APP_PORT, "GET", "/health", 200, b"OK"),
            (APP_PORT, "POST", "/health", 200, b"OK"),
            (APP_PORT, "GET", "/frame.jpg", 404, b"404 page not found\n"),
            (APP_PORT, "GET", "/viewer", 404, b"404 page not found\n"),
            (APP_PORT, "GET", "/Lanternquill-CA.mobileconfig", 404, b"404 page not found\n"),
            (APP_PORT, "GET", "/static/app.js", 404, b"404 page not found\n"),
            (APP_PORT, "GET", "/APP.JS", 404, b"404 page not found\n"),
        ]
        for port, method, path, status, body in cases:
            with self.subTest(port=port, method=method, path=path):
                got = request(method, port, path, body=b"" if method == "POST" else None)
                self.assertEqual(got[0], status)
                self.assertEqual(got[2], setup_page[2] if body is None else body)
        # Both tables reach the same frame status.
        for port in (SETUP_PORT, APP_PORT):
            status, headers, body = request("GET", port, "/frame/status")
            self.assertEqual((status, header(headers, "Content-Type")), (200, "application/json; charset=utf-8"))

    def test_redirects(self):
        cases = [
            (SETUP_PORT, "/frame//status?a=1", "/frame/status?a=1"),
            (APP_PORT, "/frame//status", "/frame/status"),
            (APP_PORT, "/vendor", "/vendor/"),
            (APP_PORT, "/vendor?x=1", "/vendor/?x=1"),
            (APP_PORT, "/index.html", "./"),
        ]
        for port, path, location in cases:
            with self.subTest(port=port, path=path):
                status, headers, _ = request("GET", port, path)
                self.assertEqual((status, header(headers, "Location")), (301, location))

    def test_capture_page_files(self):
        for path, ctype in (("/", "text/html; charset=utf-8"), ("/style.css", "text/css; charset=utf-8"),
                            ("/app.js", "text/javascript; charset=utf-8")):
            with self.subTest(path=path):
                status, headers, body = request("GET", APP_PORT, path)
                self.assertEqual(status, 200)
                self.assertEqual(header(headers, "Content-Type"), ctype)
                self.assertEqual(header(headers, "Accept-Ranges"), "bytes")
                self.assertIsNone(header(headers, "Last-Modified"))
                self.assertEqual(int(header(headers, "Content-Length")), len(body))
        _, _, full = request("GET", APP_PORT, "/app.js")
        status, headers, part = request("GET", APP_PORT, "/app.js", headers={"Range": "bytes=2-9"})
        self.assertEqual((status, part, header(headers, "Content-Range")), (206, full[2:10], f"bytes 2-9/{len(full)}"))
        # No time stamp: If-Modified-Since changes nothing.
        status, _, body = request("GET", APP_PORT, "/app.js", headers={"If-Modified-Since": "Tue, 02 Jan 2024 03:04:05 GMT"})
        self.assertEqual((status, body), (200, full))

    def test_plain_http_on_the_tls_port(self):
        before = len(self.p.err_lines)
        self.assertEqual(raw(APP_PORT, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", tls=False),
                         b"HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n")
        self.assertEqual(raw(APP_PORT, b"DELETE /x HTTP/1.1\r\n\r\n", tls=False), b"")
        raw(APP_PORT, b"", tls=False, read=False)  # connect, then close at once
        causes = []
        deadline = time.monotonic() + 5
        while len(causes) < 3 and time.monotonic() < deadline:
            causes = [HANDSHAKE_LINE.match(l).group(1) for l in self.p.err_lines[before:] if HANDSHAKE_LINE.match(l)]
            time.sleep(0.05)
        # Connections are served on threads of their own: the lines may come in any order.
        self.assertEqual(sorted(causes), sorted(["client sent an HTTP request to an HTTPS server",
                                                 "tls: first record does not look like a TLS handshake", "EOF"]))

    def test_header_block_limit(self):
        start = b"GET /frame/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX: "
        filler = b"a" * (1048576 + 4096 - len(start) - 4)
        self.assertTrue(raw(SETUP_PORT, start + filler + b"\r\n\r\n").startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertEqual(raw(SETUP_PORT, start + filler + b"a\r\n\r\n"),
                         b"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                         b"Connection: close\r\n\r\n431 Request Header Fields Too Large")

    def test_tls_settings(self):
        # HTTP/2 offered: nothing is selected and HTTP/1.1 is spoken.
        ctx = harness.tls_context()
        ctx.set_alpn_protocols(["h2", "http/1.1"])
        with socket.create_connection(("127.0.0.1", APP_PORT), timeout=5) as s:
            with ctx.wrap_socket(s) as t:
                self.assertIsNone(t.selected_alpn_protocol())
                self.assertEqual(t.version(), "TLSv1.3")
                t.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                reply = b""
                while chunk := t.recv(4096):
                    reply += chunk
                self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply)
                self.assertTrue(reply.endswith(b"\r\n\r\nOK"))
        # The server picks AES-128-GCM over the client's AES-256-GCM, and
        # keeps ChaCha20 for a client that puts it first.
        for offer, chosen in ((None, b"TLS_AES_128_GCM_SHA256"),
                              ("TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", b"TLS_CHACHA20_POLY1305_SHA256")):
            args = ["-ciphersuites", offer] if offer else []
            got = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{APP_PORT}", *args],
                                 input=b"", capture_output=True, timeout=10)
            self.assertIn(b"Cipher is " + chosen, got.stdout)
        # TLS 1.2 is accepted, TLS 1.1 refused with protocol_version.
        ok = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{APP_PORT}", "-tls1_2"],
                            input=b"", capture_output=True, timeout=10)
        self.assertIn(b"Protocol  : TLSv1.2", ok.stdout)
        before = len(self.p.err_lines)
        old = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{APP_PORT}", "-tls1_1",
                              "-cipher", "DEFAULT@SECLEVEL=0"], input=b"", capture_output=True, timeout=10)
        self.assertNotEqual(old.returncode, 0)
        self.assertIn(b"alert protocol version", old.stdout + old.stderr)
        deadline = time.monotonic() + 5
        causes = []
        while time.monotonic() < deadline:
            causes = [HANDSHAKE_LINE.match(l).group(1) for l in self.p.err_lines[before:] if HANDSHAKE_LINE.match(l)]
            if causes:
                break
            time.sleep(0.05)
        self.assertEqual(len(causes), 1, causes)
        self.assertTrue(causes[0].startswith("tls: client offered only unsupported versions: [302"), causes)
        # TLS 1.2 only with forward secrecy and an AEAD cipher.
        for cipher, taken in (("ECDHE-RSA-AES128-GCM-SHA256", True), ("ECDHE-RSA-CHACHA20-POLY1305", True),
                              ("ECDHE-RSA-AES256-GCM-SHA384", True), ("AES128-GCM-SHA256", False),
                              ("ECDHE-RSA-AES128-SHA", False), ("ECDHE-RSA-AES256-SHA384", False),
                              ("AES256-SHA", False), ("DHE-RSA-AES128-GCM-SHA256", False)):
            with self.subTest(cipher=cipher):
                got = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{APP_PORT}", "-tls1_2",
                                      "-cipher", cipher + "@SECLEVEL=0"], input=b"", capture_output=True, timeout=10)
                self.assertEqual(b"Cipher is " + cipher.encode() in got.stdout, taken, got.stdout[-300:])

    def test_handshake_failures_from_the_lan_are_summarised(self):
        """A device that does not trust the certificate fails every handshake:
        one line per address a minute, which says what to do about it."""
        device = "10.77.0.61"
        subprocess.run(["ip", "addr", "add", f"{device}/32", "dev", "lqlan1"], check=True)
        try:
            before = len(self.p.err_lines)
            untrusting = ssl.create_default_context()  # the system's roots only
            untrusting.check_hostname = False
            for _ in range(5):
                with socket.create_connection((harness.LAN_IP, APP_PORT), timeout=5,
                                              source_address=(device, 0)) as s:
                    with self.assertRaises(ssl.SSLError):
                        untrusting.wrap_socket(s)
            # A plain request after them shows that every handshake line was written.
            raw(APP_PORT, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", tls=False)
            deadline = time.monotonic() + 5
            while not any("client sent an HTTP request" in l for l in self.p.err_lines[before:]):
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            lines = [l for l in self.p.err_lines[before:] if f"TLS handshake error from {device}:" in l]
            self.assertEqual(len(lines), 1, lines)
            self.assertIn("remote error: tls: unknown certificate authority", lines[0])
            self.assertIn("install the trust profile", lines[0])
        finally:
            subprocess.run(["ip", "addr", "del", f"{device}/32", "dev", "lqlan1"], check=False)


if __name__ == "__main__":
    unittest.main()
