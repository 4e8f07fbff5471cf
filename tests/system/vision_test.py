"""Vision assets through the real program: downloads fail cleanly when the
proxy refuses, a reply that is not the asset is refused, and cached files are
served by the app server."""
import os
import shutil
import socket
import socketserver
import ssl
import subprocess
import tempfile
import threading
import unittest
from unittest import mock

import harness


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class VisionAssetTest(unittest.TestCase):
    def test_refused_proxy_gives_the_console_lines_and_502(self):
        proxy = f"http://127.0.0.1:{closed_port()}"
        with harness.Program(env={"HTTPS_PROXY": proxy, "HTTP_PROXY": proxy}) as prog:
            status, headers, body = harness.request("GET", harness.APP_PORT, "/vendor/vision_bundle.mjs")
            self.assertEqual(status, 502)
            self.assertEqual(harness.header(headers, "Content-Type"), "text/plain; charset=utf-8")
            text = body.decode()
            prefix = ("AI download failed: GET "
                      "https://unpkg.com/@mediapipe/tasks-vision@0.10.21/vision_bundle.mjs: ")
            self.assertTrue(text.startswith(prefix), text)
            self.assertTrue(text.endswith("\n"))
            cause = text[len("AI download failed: "):-1]
            self.assertIn("onnect", cause)

            prog.wait_line("AI download: vision_bundle.mjs")
            prog.wait_line("AI download ERROR: vision_bundle.mjs " + cause)
            cache = os.path.join(prog.folder, "vendor-v9", "vision_bundle.mjs")
            self.assertFalse(os.path.exists(cache))
            self.assertFalse(os.path.exists(cache + ".tmp"))

            # A name outside the table is refused before anything is fetched.
            status, _, body = harness.request("GET", harness.APP_PORT, "/vendor/Vision_bundle.mjs")
            self.assertEqual((status, body), (404, b"404 page not found\n"))
            self.assertEqual([l for l in prog.lines if l.startswith("AI download")], [
                "AI download: vision_bundle.mjs",
                "AI download ERROR: vision_bundle.mjs " + cause,
            ])

    def test_cached_file_is_served_with_ranges(self):
        prog = harness.Program()
        try:
            data = bytes(range(256)) * 8  # 2048 bytes
            wasm = os.path.join(prog.folder, "vendor-v9", "wasm", "vision_wasm_internal.wasm")
            os.makedirs(os.path.dirname(wasm))
            with open(wasm, "wb") as f:
                f.write(data)
            prog.start()
            status, headers, body = harness.request(
                "GET", harness.APP_PORT, "/vendor/wasm/vision_wasm_internal.wasm", headers={"Range": "bytes=-5"})
            self.assertEqual(status, 206)
            self.assertEqual(body, data[-5:])
            self.assertEqual(harness.header(headers, "Content-Range"), "bytes 2043-2047/2048")
            self.assertEqual(harness.header(headers, "Content-Type"), "application/wasm")
            self.assertEqual([l for l in prog.lines if l.startswith("AI download")], [])
        finally:
            prog.stop()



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

        with mock.patch.object(harness, "BINARY", wrapper), \
                harness.Program(env={"HTTPS_PROXY": proxy, "HTTP_PROXY": proxy}) as prog:
            status, _, body = harness.request("GET", harness.APP_PORT, "/vendor/vision_bundle.mjs")
            cause = ("GET https://unpkg.com/@mediapipe/tasks-vision@0.10.21/vision_bundle.mjs: the reply is a web "
                     "page, not JavaScript (a Wi-Fi sign-in page or a proxy's answer?)")
            self.assertEqual((status, body.decode()), (502, "AI download failed: " + cause + "\n"))
            prog.wait_line("AI download ERROR: vision_bundle.mjs " + cause)
            cache = os.path.join(prog.folder, "vendor-v9", "vision_bundle.mjs")
            self.assertFalse(os.path.exists(cache))
            self.assertFalse(os.path.exists(cache + ".tmp"))

            # The same way in, a script is taken: the refusal was the check's.
            status, headers, body = harness.request("GET", harness.APP_PORT, "/vendor/wasm/vision_wasm_internal.js")
            self.assertEqual(status, 200)
            self.assertTrue(body.startswith(b"// the loader\n"))
            self.assertTrue(os.path.exists(os.path.join(prog.folder, "vendor-v9", "wasm", "vision_wasm_internal.js")))
            self.assertEqual(source.paths, ["/@mediapipe/tasks-vision@0.10.21/vision_bundle.mjs",
                                            "/@mediapipe/tasks-vision@0.10.21/wasm/vision_wasm_internal.js"])


if __name__ == "__main__":
    unittest.main()
