"""Detector files through the real program: without internet, or when a
download stalls, the copies built into the program are served and cached;
a reply or a cached file that is not the known file is refused."""
import hashlib
import json
import os
import re
import shutil
import socket
import socketserver
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
from unittest import mock

import harness


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


MANIFEST = json.load(open(os.path.join(os.path.dirname(__file__), "..", "..", "src", "vision",
                                     "detector-files.json")))
KNOWN = {f["name"]: f["sha256"] for f in MANIFEST["files"]}


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class BuiltInTest(unittest.TestCase):
    def test_without_internet_the_built_in_copies_are_served_and_cached(self):
        proxy = f"http://127.0.0.1:{closed_port()}"
        env = {"HTTPS_PROXY": proxy, "HTTP_PROXY": proxy}
        prog = harness.Program(env=env, keep_data=True)
        try:
            prog.start()
            for name, want in KNOWN.items():
                status, headers, body = harness.request("GET", harness.APP_PORT, "/vendor/" + name, timeout=60)
                self.assertEqual(status, 200, name)
                self.assertEqual(sha256(body), want, name)
                with open(os.path.join(prog.folder, "vendor-v9", name), "rb") as f:
                    self.assertEqual(sha256(f.read()), want, name)
            cause = prog.wait_line(re.compile(r"^AI download ERROR: vision_bundle\.mjs ")).split(" ", 4)[4]
            self.assertTrue(cause.startswith(
                "GET https://unpkg.com/@mediapipe/tasks-vision@0.10.21/vision_bundle.mjs: "), cause)
            self.assertIn("onnect", cause)
            built_in = " is served from the copy built into the program and now cached"
            # A console line may reach this test after the reply it goes with.
            for name in KNOWN:
                prog.wait_line("AI built-in: " + name + built_in)
            # One download is tried; after it failed, none is in this run.
            self.assertEqual([l for l in prog.lines if l.startswith("AI ")], [
                "AI download: vision_bundle.mjs",
                "AI download ERROR: vision_bundle.mjs " + cause,
            ] + ["AI built-in: " + name + built_in for name in KNOWN])

            # A name outside the table is refused before anything is fetched.
            status, _, body = harness.request("GET", harness.APP_PORT, "/vendor/Vision_bundle.mjs")
            self.assertEqual((status, body), (404, b"404 page not found\n"))
            prog.stop()

            # The next start serves the cache, by ranges too, and prints nothing.
            with harness.Program(data_dir=prog.data_dir, env=env) as again:
                status, headers, body = harness.request(
                    "GET", harness.APP_PORT, "/vendor/wasm/vision_wasm_internal.wasm", headers={"Range": "bytes=0-3"})
                self.assertEqual((status, body), (206, b"\0asm"))
                self.assertEqual(harness.header(headers, "Content-Type"), "application/wasm")
                status, _, body = harness.request("GET", harness.APP_PORT, "/vendor/vision_bundle.mjs")
                self.assertEqual(sha256(body), KNOWN["vision_bundle.mjs"])
                self.assertEqual([l for l in again.lines if l.startswith("AI ")], [])
        finally:
            prog.keep_data = False
            prog.stop()

    def test_a_cached_file_that_is_not_the_known_one_is_refused(self):
        prog = harness.Program()
        try:
            bundle = os.path.join(prog.folder, "vendor-v9", "vision_bundle.mjs")
            os.makedirs(os.path.dirname(bundle))
            with open(bundle, "wb") as f:
                f.write(b"// not the runtime\n" + b" " * 2000)
            prog.start()
            status, _, body = harness.request("GET", harness.APP_PORT, "/vendor/vision_bundle.mjs", timeout=60)
            self.assertEqual((status, sha256(body)), (200, KNOWN["vision_bundle.mjs"]))
            line = prog.wait_line(re.compile(r"^AI cache: vision_bundle\.mjs is refused and removed: SHA-256 "))
            self.assertIn("is not the known " + KNOWN["vision_bundle.mjs"], line)
        finally:
            prog.stop()

    def test_a_stalled_download_falls_back_after_15_seconds(self):
        # A proxy that takes the connection and never answers.
        stall = socket.socket()
        stall.bind(("127.0.0.1", 0))
        stall.listen(16)
        self.addCleanup(stall.close)
        proxy = f"http://127.0.0.1:{stall.getsockname()[1]}"
        with harness.Program(env={"HTTPS_PROXY": proxy, "HTTP_PROXY": proxy}) as prog:
            started = time.monotonic()
            status, _, body = harness.request("GET", harness.APP_PORT, "/vendor/vision_bundle.mjs", timeout=120)
            took = time.monotonic() - started
            self.assertEqual((status, sha256(body)), (200, KNOWN["vision_bundle.mjs"]))
            line = prog.wait_line(re.compile(r"^AI download ERROR: vision_bundle\.mjs "))
            self.assertIn("nothing arrived for 15 s", line)
            self.assertGreaterEqual(took, 14, line)
            self.assertLess(took, 60, line)  # not the two minutes it once took
            prog.wait_line("AI built-in: vision_bundle.mjs is served from the copy built into the program and now cached")


def make_source_certs(folder, host):
    """A test root and a certificate for `host` that it signed."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "root.key", "-out", "root.pem", "-days", "2",
        "-subj", "/CN=Lanternquill test root", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "host.key", "-out", "host.csr", "-subj", f"/CN={host}")
    with open(os.path.join(folder, "host.ext"), "w") as f:
        f.write(f"subjectAltName=DNS:{host}\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "host.csr", "-CA", "root.pem", "-CAkey", "root.key", "-CAcreateserial",
        "-out", "host.pem", "-days", "2", "-extfile", "host.ext")


class SourceThroughProxy(socketserver.ThreadingTCPServer):
    """A proxy on loopback that ends each CONNECT tunnel itself, with a
    certificate for the package host, and answers every GET with 200: a
    sign-in page for the paths in `portal`, a script for the others."""
    daemon_threads = True

    def __init__(self, tls, portal):
        self.tls = tls
        self.portal = portal
        self.paths = []
        super().__init__(("127.0.0.1", 0), SourceHandler)


class SourceHandler(socketserver.StreamRequestHandler):
    def handle(self):
        head = self.rfile.readline()
        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
            pass
        if not head.startswith(b"CONNECT "):
            return
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        with self.server.tls.wrap_socket(self.connection, server_side=True) as conn:
            f = conn.makefile("rb")
            path = f.readline().split(b" ")[1].decode()
            while f.readline() not in (b"\r\n", b"\n", b""):
                pass
            self.server.paths.append(path)
            if any(path.endswith(p) for p in self.server.portal):
                body = b"<!DOCTYPE html>\n<html><body>Sign in to use the Wi-Fi" + b" " * 2000 + b"</body></html>\n"
            else:
                body = b"// the loader\n" + b"var x = 1;\n" * 200
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)


class RefusedDownloadTest(unittest.TestCase):
    def test_a_sign_in_page_answered_with_200_is_refused_and_not_cached(self):
        scratch = tempfile.mkdtemp(prefix="lq-vision-source-")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        make_source_certs(scratch, "unpkg.com")
        # The program trusts the test root only: a private mount of a folder
        # holding it over the system's certificate folder, for its run alone.
        roots = os.path.join(scratch, "roots")
        os.makedirs(roots)
        shutil.copy(os.path.join(scratch, "root.pem"), os.path.join(roots, "ca-certificates.crt"))
        wrapper = os.path.join(scratch, "run-with-test-roots")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec unshare --mount -- sh -c 'mount --bind \"$1\" /etc/ssl/certs && exec \"$2\"' "
                    f"sh '{roots}' '{os.path.abspath(harness.BINARY)}'\n")
        os.chmod(wrapper, 0o755)

        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(os.path.join(scratch, "host.pem"), os.path.join(scratch, "host.key"))
        source = SourceThroughProxy(tls, portal=["/vision_bundle.mjs"])
        threading.Thread(target=source.serve_forever, daemon=True).start()
        self.addCleanup(source.server_close)
        self.addCleanup(source.shutdown)
        proxy = f"http://127.0.0.1:{source.server_address[1]}"

        env = {"HTTPS_PROXY": proxy, "HTTP_PROXY": proxy}
        with mock.patch.object(harness, "BINARY", wrapper):
            with harness.Program(env=env) as prog:
                status, _, body = harness.request("GET", harness.APP_PORT, "/vendor/vision_bundle.mjs")
                cause = ("GET https://unpkg.com/@mediapipe/tasks-vision@0.10.21/vision_bundle.mjs: the reply is a "
                         "web page, not JavaScript (a Wi-Fi sign-in page or a proxy's answer?)")
                # The page gets the program's own copy; the sign-in page is kept nowhere.
                self.assertEqual((status, sha256(body)), (200, KNOWN["vision_bundle.mjs"]))
                prog.wait_line("AI download ERROR: vision_bundle.mjs " + cause)
                cache = os.path.join(prog.folder, "vendor-v9", "vision_bundle.mjs")
                with open(cache, "rb") as f:
                    self.assertEqual(sha256(f.read()), KNOWN["vision_bundle.mjs"])
                self.assertFalse(os.path.exists(cache + ".tmp"))

            # At the next start, a script of the same host that is not the
            # known file is refused too, though it looks like a script.
            with harness.Program(env=env) as prog:
                status, _, body = harness.request("GET", harness.APP_PORT, "/vendor/wasm/vision_wasm_internal.js")
                self.assertEqual((status, sha256(body)), (200, KNOWN["wasm/vision_wasm_internal.js"]))
                line = prog.wait_line(re.compile(r"^AI download ERROR: wasm/vision_wasm_internal\.js "))
                self.assertIn(": SHA-256 ", line)
                self.assertIn(" is not the known " + KNOWN["wasm/vision_wasm_internal.js"], line)
        self.assertEqual(source.paths, ["/@mediapipe/tasks-vision@0.10.21/vision_bundle.mjs",
                                        "/@mediapipe/tasks-vision@0.10.21/wasm/vision_wasm_internal.js"])

if __name__ == "__main__":
    unittest.main()
