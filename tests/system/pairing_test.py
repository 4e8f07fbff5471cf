"""Pairing on the real program: a device on the Wi-Fi that did not scan the
PC's screen sends and reads nothing private; the paired phone does; the PC
forgets every phone at once."""
import json
import os
import re
import stat
import subprocess
import unittest

import harness
from harness import APP_PORT, LAN_IP, SETUP_PORT, Program, header, send

PHONE_IP = "10.77.0.3"
STRANGER_IP = "10.77.0.4"
NOT_PAIRED = b"this phone is not paired: scan the QR code on the PC's screen\n"
JPEG = b"\xff\xd8\xff\xe0" + bytes(range(256)) * 2 + b"\xff\xd9"
PRIVATE = [
    ("POST", "/frame", {"Content-Type": "image/jpeg"}, JPEG),
    ("GET", "/frame/status", {}, None),
    ("GET", "/marker/state", {}, None),
    ("GET", "/marker/image", {}, None),
    ("GET", "/signal/offer", {}, None),
    ("GET", "/signal/answer", {}, None),
    ("POST", "/signal/offer", {"Content-Type": "application/json"}, b"{}"),
    ("POST", "/signal/answer", {"Content-Type": "application/json"}, b"{}"),
    ("POST", "/signal/reset", {}, b""),
]


class PairingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.p = Program().start()
        for ip in (PHONE_IP, STRANGER_IP):
            subprocess.run(["ip", "addr", "add", f"{ip}/32", "dev", "lqlan1"], check=True)

    @classmethod
    def tearDownClass(cls):
        for ip in (PHONE_IP, STRANGER_IP):
            subprocess.run(["ip", "addr", "del", f"{ip}/32", "dev", "lqlan1"], check=False)
        cls.p.stop()

    def status(self):
        s, _, body = send("GET", SETUP_PORT, "/frame/status")
        self.assertEqual(s, 200)
        return json.loads(body)

    def assert_unpaired(self, source_ip, cookie=None):
        """Every private route refuses; no frame of this device reaches the viewer."""
        before = self.status()
        for method, path, headers, body in PRIVATE:
            with self.subTest(method=method, path=path, cookie=cookie):
                sent = dict(headers, Cookie=cookie) if cookie else headers
                s, got_headers, got = send(method, APP_PORT, path, source_ip, sent, body)
                self.assertEqual((s, got), (403, NOT_PAIRED))
                self.assertEqual(header(got_headers, "Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(self.status()["seq"], before["seq"])

    def pair(self, source_ip, key):
        s, headers, body = send("GET", APP_PORT, "/?pair=" + key, source_ip)
        return s, header(headers, "Set-Cookie"), header(headers, "Location"), body

    def test_the_setup_page_shows_the_key_on_the_pc_only(self):
        key = self.p.pair_key
        self.assertRegex(key, r"^[0-9a-f]{32}$")
        path = os.path.join(self.p.folder, "lan-cert", "pair-key")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        _, _, pc = send("GET", SETUP_PORT, "/?local=1")
        self.assertIn(f"https://{LAN_IP}:8766/?pair={key}".encode(), pc)
        _, _, lan = send("GET", SETUP_PORT, "/", PHONE_IP)
        self.assertNotIn(key.encode(), lan)
        self.assertNotIn(b"pair=", lan)
        self.assertIn("ペアリングにはPCの画面に表示されているQRコードが必要です。".encode(), lan)
        # Nor for a page of another site that the PC's browser opened.
        _, _, framed = send("GET", SETUP_PORT, "/", None, {"Sec-Fetch-Site": "cross-site"})
        self.assertNotIn(key.encode(), framed)

    def test_unpaired_and_paired_devices_and_forgetting(self):
        self.assert_unpaired(STRANGER_IP)
        # A wrong key pairs nothing.
        key = self.p.pair_key
        wrong = key[:-1] + ("0" if key[-1] != "0" else "1")
        for bad in (wrong, key.upper(), key + "0", "x"):
            s, cookie, _, body = self.pair(STRANGER_IP, bad)
            self.assertEqual(s, 403, bad)
            self.assertIsNone(cookie)
            self.assertIn(b"scan the QR code on the PC's screen", body)
        self.assert_unpaired(STRANGER_IP)

        # The phone scans the PC's screen: a cookie for this site alone, and
        # the capture page without the key in its address.
        s, set_cookie, location, _ = self.pair(PHONE_IP, key)
        self.assertEqual((s, location), (303, "/"))
        parts = [p.strip() for p in set_cookie.split(";")]
        self.assertTrue(parts[0].startswith("__Host-lanternquill-pair="))
        self.assertEqual(sorted(parts[1:]), sorted(["Path=/", "Max-Age=34560000", "Secure", "HttpOnly",
                                                    "SameSite=Strict"]))
        self.assertNotIn(key, set_cookie)
        cookie = parts[0]
        s, _, body = send("POST", APP_PORT, "/frame", PHONE_IP, {"Content-Type": "image/jpeg", "Cookie": cookie}, JPEG)
        self.assertEqual(s, 200)
        seq = json.loads(body)["seq"]
        for method, path in (("GET", "/frame/status"), ("GET", "/marker/state"), ("GET", "/signal/offer")):
            with self.subTest(path=path):
                s, _, _ = send(method, APP_PORT, path, PHONE_IP, {"Cookie": cookie})
                self.assertIn(s, (200, 204))
        # The viewer sees the frame and who sent it.
        st = self.status()
        self.assertEqual((st["seq"], st["from"], st["senders"][0]), (seq, PHONE_IP, PHONE_IP))
        self.assertNotIn(STRANGER_IP, st["senders"])
        s, headers, got = send("GET", SETUP_PORT, "/frame.jpg")
        self.assertEqual((s, got), (200, JPEG))
        # The cookie opens nothing that the PC keeps to itself.
        s, _, _ = send("POST", APP_PORT, "/marker/reset", PHONE_IP, {"Cookie": cookie}, b"")
        self.assertEqual(s, 403)

        # The PC forgets every phone: a new key, the old key and cookie refused.
        s, _, body = send("POST", SETUP_PORT, "/pairing/forget", PHONE_IP, {}, b"")
        self.assertEqual(s, 403)
        s, _, body = send("POST", SETUP_PORT, "/pairing/forget", None, {"Origin": "http://evil.example"}, b"")
        self.assertEqual(s, 403)
        self.assertEqual(self.p.pair_key, key)
        s, _, body = send("POST", SETUP_PORT, "/pairing/forget", None, {"Origin": f"http://127.0.0.1:{SETUP_PORT}"}, b"")
        self.assertEqual((s, json.loads(body)), (200, {"ok": True}))
        self.p.wait_line("[Pairing] Paired phones forgotten: the setup page shows a new QR code to pair again")
        new_key = self.p.pair_key
        self.assertNotEqual(new_key, key)
        self.assert_unpaired(PHONE_IP, cookie)
        s, set_cookie, _, _ = self.pair(PHONE_IP, key)
        self.assertEqual((s, set_cookie), (403, None))
        _, _, pc = send("GET", SETUP_PORT, "/?local=1")
        self.assertIn(f"?pair={new_key}".encode(), pc)
        self.assertNotIn(key.encode(), pc)
        # Scanning the new code pairs again.
        s, set_cookie, _, _ = self.pair(PHONE_IP, new_key)
        self.assertEqual(s, 303)
        s, _, _ = send("GET", APP_PORT, "/marker/state", PHONE_IP, {"Cookie": set_cookie.split(";")[0]})
        self.assertEqual(s, 200)

    def test_the_pc_needs_no_pairing(self):
        s, _, _ = send("POST", APP_PORT, "/frame", None, {"Content-Type": "image/jpeg"}, JPEG)
        self.assertEqual(s, 200)
        s, _, _ = send("GET", APP_PORT, "/marker/state")
        self.assertEqual(s, 200)


class PairingAcrossStartsTest(unittest.TestCase):
    def test_the_key_and_the_phones_cookie_outlive_a_restart(self):
        data = None
        with Program(keep_data=True) as p:
            data = p.data_dir
            key = p.pair_key
            cookie = p.pair()
        with Program(data_dir=data) as p:
            self.assertEqual(p.pair_key, key)
            s, _, _ = harness.request("GET", APP_PORT, "/marker/state", {"Cookie": cookie}, host=LAN_IP)
            self.assertEqual(s, 200)

    def test_an_unusable_key_file_is_replaced_and_said(self):
        with Program(keep_data=True) as p:
            data = p.data_dir
            path = os.path.join(p.folder, "lan-cert", "pair-key")
        with open(path, "w") as f:
            f.write("not a key\n")
        with Program(data_dir=data) as p:
            p.wait_line(re.compile(r"^\[Pairing\] The stored pairing key was unusable"))
            self.assertRegex(p.pair_key, r"^[0-9a-f]{32}$")


if __name__ == "__main__":
    unittest.main()
