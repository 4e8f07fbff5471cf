"""A flood of idle and slow connections cannot stop the phone and the PC
viewer from being served: one device is held to its share of connections,
many devices to the LAN's, and the PC itself and the phone have places of
their own."""
import http.client
import json
import re
import resource
import socket
import ssl
import subprocess
import threading
import time
import unittest

import harness
from harness import APP_PORT, LAN_IP, SETUP_PORT, Program

PHONE_IP = "10.77.0.3"
FLOOD_IP = "10.77.0.4"
# Further devices, enough to reach the server's cap together.
CROWD_IPS = [f"10.77.0.{n}" for n in range(10, 27)]
PER_CLIENT = 64
PER_SERVER = 1024
JPEG = b"\xff\xd8\xff\xe0" + bytes(range(256)) * 8 + b"\xff\xd9"


def connect(ip, port, tls=False):
    sock = socket.create_connection((LAN_IP, port), timeout=10, source_address=(ip, 0))
    if tls:
        sock = harness.tls_context().wrap_socket(sock)
    return sock


def closed_soon(sock, timeout):
    """True when the server ends the connection within `timeout`."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except (ConnectionResetError, ssl.SSLError, OSError):
        return True


def still_open(sock):
    """True when the server has neither ended the connection nor replied on it
    (checked at once; under TLS the session tickets are taken in passing)."""
    sock.setblocking(False)
    try:
        if isinstance(sock, ssl.SSLSocket):
            sock.recv(1)
        else:
            socket.socket.recv(sock, 1, socket.MSG_PEEK)
        return False
    except (BlockingIOError, ssl.SSLWantReadError):
        return True
    except OSError:
        return False
    finally:
        sock.setblocking(True)


class Trickler:
    """Sends a request head one byte a second on each of its connections, as a
    slowloris client does."""

    HEAD = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 200

    def __init__(self, socks):
        self.socks = socks
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        i = 0
        while not self.stop.wait(1.0) and i < len(self.HEAD):
            for s in self.socks:
                try:
                    s.sendall(self.HEAD[i:i + 1])
                except OSError:
                    pass
            i += 1

    def close(self):
        self.stop.set()
        self.thread.join(5)


class Phone:
    """The capture page's side: frame posts over one keep-alive connection."""

    cookie = None  # the paired phone's, set once the program runs

    def __init__(self):
        self.conn = http.client.HTTPSConnection(LAN_IP, APP_PORT, timeout=10, context=harness.tls_context(),
                                                source_address=(PHONE_IP, 0))

    def post(self, frame):
        self.conn.request("POST", "/frame", body=frame, headers={"Content-Type": "image/jpeg", "Cookie": Phone.cookie})
        resp = self.conn.getresponse()
        resp.read()
        return resp.status


def post_on_new_connection(frame):
    phone = Phone()
    try:
        return phone.post(frame)
    finally:
        phone.conn.close()


def viewer_polls():
    """What the PC viewer asks for, each on a fresh connection from the PC:
    path -> (status, body)."""
    out = {}
    for path in ("/frame/status", "/frame.jpg", "/marker/state"):
        status, _, body = harness.request("GET", SETUP_PORT, path)
        out[path] = (status, body)
    return out


class ConnectionFlood(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The crowd needs over a thousand sockets in this process.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
        # The program raises its own limit: started here under the common
        # default of 1024, it would run out of sockets before its server cap.
        cls.p = Program(open_files=1024).start()
        for ip in [PHONE_IP, FLOOD_IP, *CROWD_IPS]:
            subprocess.run(["ip", "addr", "add", f"{ip}/32", "dev", "lqlan1"], check=True)
        Phone.cookie = cls.p.pair(PHONE_IP)

    @classmethod
    def tearDownClass(cls):
        for ip in [PHONE_IP, FLOOD_IP, *CROWD_IPS]:
            subprocess.run(["ip", "addr", "del", f"{ip}/32", "dev", "lqlan1"], check=False)
        cls.p.stop()

    def assert_served(self, phone, frame):
        self.assertEqual(phone.post(frame), 200)
        polls = viewer_polls()
        self.assertEqual({p: s for p, (s, _) in polls.items()}, {"/frame/status": 200, "/frame.jpg": 200,
                                                                 "/marker/state": 200})
        self.assertEqual(polls["/frame.jpg"][1], frame)
        self.assertGreater(json.loads(polls["/frame/status"][1])["seq"], 0)

    def test_the_program_raises_its_open_file_limit(self):
        with open(f"/proc/{self.p.proc.pid}/limits") as f:
            line = next(x for x in f if x.startswith("Max open files"))
        soft, hard = line.split()[3:5]
        self.assertEqual(soft, hard)

    def test_one_device_is_held_to_its_share_and_the_rest_is_served(self):
        phone = Phone()
        self.assertEqual(phone.post(JPEG), 200)
        held = []
        try:
            for port, tls in ((SETUP_PORT, False), (APP_PORT, True)):
                socks = [connect(FLOOD_IP, port, tls) for _ in range(PER_CLIENT)]
                held.extend(socks)
                trickler = Trickler(socks[: PER_CLIENT // 2])
                try:
                    time.sleep(0.5)
                    # Over its share a connection is ended at once, with no reply.
                    extra = [connect(FLOOD_IP, port) for _ in range(4)]
                    held.extend(extra)
                    self.assertTrue(all(closed_soon(s, 3) for s in extra), f"port {port}")
                    self.assertTrue(all(still_open(s) for s in socks), f"port {port}")
                    # Meanwhile the phone posts, on its own connection and on
                    # new ones, and the viewer polls.
                    for n in range(3):
                        frame = JPEG[:-2] + bytes([port & 0xFF, n]) + JPEG[-2:]
                        self.assert_served(phone, frame)
                    self.assertEqual(post_on_new_connection(JPEG), 200)
                finally:
                    trickler.close()
        finally:
            for s in held:
                s.close()
            phone.conn.close()

    def test_a_crowd_fills_the_server_and_the_pc_and_held_connections_are_still_served(self):
        phone = Phone()
        self.assertEqual(phone.post(JPEG), 200)
        crowd = []
        try:
            for ip in CROWD_IPS:
                crowd.extend(connect(ip, APP_PORT) for _ in range(PER_CLIENT))
            # 17 devices of 64 connections each: the phone's first connection
            # (opened before its frame made it known) and 1023 of the crowd's
            # are held, the rest ended once the program has taken them from
            # its backlog. The phone's later connections have places of their own.
            deadline = time.monotonic() + 20
            while (open_now := sum(still_open(s) for s in crowd)) > PER_SERVER - 1 and time.monotonic() < deadline:
                time.sleep(0.2)
            self.assertEqual(open_now, PER_SERVER - 1)
            # A new connection from another device waits for a place to free up...
            late = connect(FLOOD_IP, APP_PORT)
            self.assertTrue(closed_soon(late, 3))
            late.close()
            # The console says so, once, naming where they came from.
            line = self.p.wait_line(re.compile("refusing new connections over the limits"), timeout=10, stream="err")
            self.assertRegex(line, r"from 10\.77\.0\.\d+")
            refused = [l for l in self.p.err_lines if "refusing new connections over the limits" in l]
            self.assertEqual(len(refused), 1, refused)
            # ...while the phone (whose frame was taken) opens new ones, and
            # its open connection and the PC go on.
            self.assertEqual(post_on_new_connection(JPEG), 200)
            frame = JPEG[:-2] + b"\x01\x02" + JPEG[-2:]
            self.assert_served(phone, frame)
            # Once the crowd leaves, new connections from the LAN are taken again.
            for s in crowd:
                s.close()
            crowd = []
            deadline = time.monotonic() + 10
            while True:
                try:
                    self.assertEqual(post_on_new_connection(JPEG), 200)
                    break
                except (OSError, http.client.HTTPException):
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.2)
        finally:
            for s in crowd:
                s.close()
            phone.conn.close()


if __name__ == "__main__":
    unittest.main()
