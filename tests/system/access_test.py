"""Who may reach what on the real program: the PC (loopback) against a second
device on the LAN, a foreign Host name from the PC, and changes posted by
another site's page."""
import json
import subprocess
import unittest

import harness
from harness import APP_PORT, LAN_IP, SETUP_PORT, Program, header

# The phone: an address on the veth end that does not carry the LAN address.
PHONE_IP = "10.77.0.3"
PC_ONLY = b"this page is only available on this PC (http://127.0.0.1:8765/)\n"
CROSS_SITE = b"cross-site request refused\n"
NOT_PAIRED = b"this phone is not paired: scan the QR code on the PC's screen\n"
JPEG = b"\xff\xd8\xff\xe0" + bytes(range(256)) * 2 + b"\xff\xd9"
PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4
CONFIG = b'{"scale":0.4,"offsetX":200,"offsetY":200}'


def send(method, port, path, source, headers=None, body=None):
    """One request on a fresh connection from `source` ("pc" or "phone")."""
    return harness.send(method, port, path, None if source == "pc" else PHONE_IP, headers, body)


class AccessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.p = Program().start()
        # Added after the start, so the program's choice of LAN address is not touched.
        subprocess.run(["ip", "addr", "add", f"{PHONE_IP}/32", "dev", "lqlan1"], check=True)
        cls.cookie = cls.p.pair(PHONE_IP)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["ip", "addr", "del", f"{PHONE_IP}/32", "dev", "lqlan1"], check=False)
        cls.p.stop()

    def marker_state(self):
        status, _, body = send("GET", SETUP_PORT, "/marker/state", "pc")
        self.assertEqual(status, 200)
        return json.loads(body)

    def test_routes_from_the_phone_and_from_the_pc(self):
        # The phone is paired: what it may do, it does with its cookie, which
        # opens nothing the PC keeps to itself.
        # A frame first, so that the frame download has a picture to give away.
        status, _, _ = send("POST", APP_PORT, "/frame", "phone", {"Content-Type": "image/jpeg", "Cookie": self.cookie},
                            JPEG)
        self.assertEqual(status, 200)
        cases = [
            # (port, method, path, headers, body, status from the phone, status from the PC)
            (SETUP_PORT, "GET", "/", {}, None, 200, 200),
            (SETUP_PORT, "GET", "/Lanternquill-CA.mobileconfig", {}, None, 200, 200),
            (SETUP_PORT, "GET", "/v1/create-qr-code/?size=360x360&data=https%3A%2F%2F10.77.0.2%3A8766%2F", {}, None,
             200, 200),
            (SETUP_PORT, "GET", "/v1/create-qr-code/?size=64x64&data=x", {}, None, 403, 200),
            (SETUP_PORT, "GET", "/favicon.ico", {}, None, 200, 200),
            (SETUP_PORT, "GET", "/viewer", {}, None, 403, 200),
            (SETUP_PORT, "GET", "/frame.jpg", {}, None, 403, 200),
            (SETUP_PORT, "GET", "//frame.jpg", {}, None, 403, 301),
            (SETUP_PORT, "GET", "/frame/status", {}, None, 403, 200),
            (SETUP_PORT, "GET", "/marker/state", {}, None, 403, 200),
            (SETUP_PORT, "GET", "/signal/offer", {}, None, 403, 204),
            (SETUP_PORT, "POST", "/marker/config", {}, CONFIG, 403, 200),
            (SETUP_PORT, "POST", "/marker/image", {"Content-Type": "image/png"}, PNG, 403, 200),
            (SETUP_PORT, "DELETE", "/marker/image", {}, None, 403, 200),
            (SETUP_PORT, "POST", "/marker/reset", {}, b"", 403, 200),
            (APP_PORT, "GET", "/", {}, None, 200, 200),
            (APP_PORT, "GET", "/app.js", {}, None, 200, 200),
            (APP_PORT, "GET", "/health", {}, None, 200, 200),
            (APP_PORT, "GET", "/frame/status", {}, None, 200, 200),
            (APP_PORT, "GET", "/marker/state", {}, None, 200, 200),
            (APP_PORT, "GET", "/marker/image", {}, None, 404, 404),
            (APP_PORT, "GET", "/signal/offer", {}, None, 204, 204),
            (APP_PORT, "POST", "/frame", {"Content-Type": "image/jpeg"}, JPEG, 200, 200),
            (APP_PORT, "POST", "/marker/config", {}, CONFIG, 403, 200),
            (APP_PORT, "POST", "/marker/image", {"Content-Type": "image/png"}, PNG, 403, 200),
            (APP_PORT, "DELETE", "/marker/image", {}, None, 403, 200),
            (APP_PORT, "POST", "/marker/reset", {}, b"", 403, 200),
        ]
        for port, method, path, headers, body, phone, pc in cases:
            for source, want in (("phone", phone), ("pc", pc)):
                with self.subTest(port=port, method=method, path=path, source=source):
                    version = self.marker_state()["version"]
                    sent = dict(headers, Cookie=self.cookie) if source == "phone" else headers
                    status, got_headers, got = send(method, port, path, source, sent, body)
                    self.assertEqual(status, want)
                    if status == 403:
                        self.assertEqual(got, PC_ONLY)
                        self.assertEqual(header(got_headers, "Content-Type"), "text/plain; charset=utf-8")
                        self.assertEqual(self.marker_state()["version"], version)

    def test_a_foreign_host_name_from_the_pc(self):
        for port, path in ((SETUP_PORT, "/frame/status"), (SETUP_PORT, "/viewer"), (APP_PORT, "/marker/reset")):
            with self.subTest(port=port, path=path):
                method = "POST" if path == "/marker/reset" else "GET"
                status, _, body = send(method, port, path, "pc", {"Host": f"evil.example:{port}"}, b"")
                self.assertEqual((status, body), (403, PC_ONLY))
        # The setup page itself is for anyone, under any name.
        status, _, _ = send("GET", SETUP_PORT, "/", "pc", {"Host": "evil.example:8765"})
        self.assertEqual(status, 200)

    def test_changes_posted_by_another_site(self):
        before = self.marker_state()
        for port in (SETUP_PORT, APP_PORT):
            for path, body in (("/marker/config", CONFIG), ("/marker/reset", b"")):
                with self.subTest(port=port, path=path):
                    status, _, got = send("POST", port, path, "pc",
                                          {"Origin": "http://evil.example", "Content-Type": "text/plain"}, body)
                    self.assertEqual((status, got), (403, CROSS_SITE))
        self.assertEqual(self.marker_state(), before)
        # The viewer's own origin passes.
        status, _, _ = send("POST", SETUP_PORT, "/marker/config", "pc", {"Origin": "http://127.0.0.1:8765"}, CONFIG)
        self.assertEqual(status, 200)
        self.assertEqual(self.marker_state()["config"]["scale"], 0.4)


if __name__ == "__main__":
    unittest.main()
