"""A crowd of devices on the Wi-Fi cannot lock the phone out or take the
PC's memory: 16 addresses hold every LAN place with idle connections, heads
and bodies trickled over TLS and handshakes that never finish, and keep
coming back when they are ended. Meanwhile the phone (the address whose
paired frames were taken last) opens new connections and posts frames, the PC
polls, the program's threads and memory stay under fixed bounds, and its
memory goes back near where it started once the crowd leaves."""
import http.client
import os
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
CROWD_IPS = [f"10.77.0.{n}" for n in range(40, 56)]
PER_CLIENT = 64
JPEG = b"\xff\xd8\xff\xe0" + bytes(range(256)) * 40 + b"\xff\xd9"

# The bounds, whatever the size of the crowd. Threads: each server's pool
# has a hard maximum (http::threadBound): its loops (one per core, at least
# 2), 2 threads kept waiting in accept, the 32 reads that may wait for LAN
# clients other than the phone, 8 for the phone and 8 for streams. Beside
# the two pools: the main thread, the two serving threads, the two loops'
# monitors and the waiters of the two browser launches. Memory: well under
# the 200 MB that the crowd's buffers once took many times over.
LOOPS = max(2, os.cpu_count() or 1)
SERVER_THREADS = LOOPS + 2 + 32 + 8 + 8
MAX_THREADS = 7 + 2 * SERVER_THREADS
MAX_RSS_MB = 200
# Back near the start: within this of the RSS before the crowd came.
SETTLED_MB = 10
# Under AddressSanitizer freed memory waits in its quarantine and every
# allocation weighs more, and ThreadSanitizer keeps shadow memory for every
# byte the threads touch: the memory bounds are for the release build.
SANITIZED = "ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "Threads"):
                out[key] = int(value.split()[0])
    return out


class Sampler:
    """Peak threads and resident memory of the program, sampled ten times a second."""

    def __init__(self, pid):
        self.pid = pid
        self.peak_threads = 0
        self.peak_rss_kb = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.1):
            s = proc_status(self.pid)
            self.peak_threads = max(self.peak_threads, s["Threads"])
            self.peak_rss_kb = max(self.peak_rss_kb, s["VmRSS"])

    def close(self):
        self.stop.set()
        self.thread.join(5)


def tls_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class Device:
    """One device of the crowd: it keeps PER_CLIENT + 4 connections to the app
    server of four kinds, trickles a byte a second into the slow ones, and
    opens a new one for each that the program ends."""

    KINDS = ("idle", "half-handshake", "slow-head", "slow-body")
    HEAD = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * (64 << 10)
    BODY_HEAD = (b"POST /frame HTTP/1.1\r\nHost: x\r\nContent-Type: image/jpeg\r\nContent-Length: 2097152\r\n\r\n"
                 + b"\xff\xd8" + b"b" * (256 << 10))

    def __init__(self, ip, ctx):
        self.ip = ip
        self.ctx = ctx
        # A few over its share, so that the caps refuse some.
        self.socks = [None] * (PER_CLIENT + 4)
        self.opened = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def open(self, i):
        kind = self.KINDS[i % len(self.KINDS)]
        sock = socket.create_connection((LAN_IP, APP_PORT), timeout=5, source_address=(self.ip, 0))
        if kind == "half-handshake":
            sock.sendall(b"\x16\x03\x01\x02\x00\x01")  # a ClientHello's first bytes, the rest never
        elif kind == "slow-head":
            sock = self.ctx.wrap_socket(sock)
            sock.sendall(self.HEAD)
        elif kind == "slow-body":
            sock = self.ctx.wrap_socket(sock)
            sock.sendall(self.BODY_HEAD)
        self.opened += 1
        return sock

    def run(self):
        while not self.stop.is_set():
            for i in range(len(self.socks)):
                if self.stop.is_set():
                    break
                sock = self.socks[i]
                try:
                    if sock is None:
                        self.socks[i] = self.open(i)
                    elif i % len(self.KINDS) != 0:
                        sock.sendall(b"a")
                except (OSError, ssl.SSLError):
                    if sock is not None:
                        sock.close()
                    self.socks[i] = None
            self.stop.wait(1.0)

    def close(self):
        self.stop.set()
        self.thread.join(30)
        for s in self.socks:
            if s is not None:
                s.close()


COOKIE = {}  # the paired phone's Cookie header, once the program runs


def post_frame(conn, frame):
    conn.request("POST", "/frame", body=frame, headers={"Content-Type": "image/jpeg", **COOKIE})
    resp = conn.getresponse()
    resp.read()
    return resp.status


def phone_connection():
    return http.client.HTTPSConnection(LAN_IP, APP_PORT, timeout=10, context=harness.tls_context(),
                                       source_address=(PHONE_IP, 0))


class Crowd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
        cls.p = Program(open_files=1024).start()
        for ip in [PHONE_IP, *CROWD_IPS]:
            subprocess.run(["ip", "addr", "add", f"{ip}/32", "dev", "lqlan1"], check=True)
        COOKIE["Cookie"] = cls.p.pair(PHONE_IP)

    @classmethod
    def tearDownClass(cls):
        for ip in [PHONE_IP, *CROWD_IPS]:
            subprocess.run(["ip", "addr", "del", f"{ip}/32", "dev", "lqlan1"], check=False)
        cls.p.stop()

    def test_the_phone_is_served_and_threads_and_memory_stay_bounded(self):
        pid = self.p.proc.pid
        phone = phone_connection()
        self.assertEqual(post_frame(phone, JPEG), 200)  # the program learns the phone's address
        baseline_kb = proc_status(pid)["VmRSS"]
        sampler = Sampler(pid)
        ctx = tls_context()
        crowd = [Device(ip, ctx) for ip in CROWD_IPS]
        new_ok = new_failed = kept_ok = 0
        failures = []
        try:
            # The crowd fills its places, then keeps coming back for a while.
            deadline = time.monotonic() + 25
            n = 0
            while time.monotonic() < deadline:
                n += 1
                frame = JPEG[:-2] + n.to_bytes(2, "big") + JPEG[-2:]
                fresh = phone_connection()
                try:
                    status = post_frame(fresh, frame)
                    new_ok += status == 200
                    if status != 200:
                        failures.append(status)
                        new_failed += 1
                except (OSError, http.client.HTTPException) as e:
                    failures.append(repr(e))
                    new_failed += 1
                finally:
                    fresh.close()
                kept_ok += post_frame(phone, frame) == 200
                status, _, _ = harness.request("GET", SETUP_PORT, "/frame/status")
                self.assertEqual(status, 200)
                time.sleep(0.3)
            opened = sum(d.opened for d in crowd)
        finally:
            for d in crowd:
                d.close()
            sampler.close()
            phone.close()
        print(f"\ncrowd: {opened} connections opened; phone: new connections {new_ok}/{new_failed} ok/failed, "
              f"kept-alive posts {kept_ok}/{n}; peak threads {sampler.peak_threads}, "
              f"peak RSS {sampler.peak_rss_kb // 1024} MB (baseline {baseline_kb // 1024} MB)")
        self.assertEqual(new_failed, 0, failures)
        self.assertEqual(kept_ok, n)
        self.assertLessEqual(sampler.peak_threads, MAX_THREADS)
        if not SANITIZED:
            self.assertLess(sampler.peak_rss_kb, MAX_RSS_MB * 1024)
            # Once the crowd leaves, what it took goes back to the system.
            deadline = time.monotonic() + 90
            while (rss := proc_status(pid)["VmRSS"]) > baseline_kb + SETTLED_MB * 1024 and time.monotonic() < deadline:
                time.sleep(0.5)
            print(f"RSS after the crowd left: {rss // 1024} MB")
            self.assertLessEqual(rss, baseline_kb + SETTLED_MB * 1024)
        # The console said that slow connections were ended, and not once
        # per connection; the failed handshakes are summarised per address.
        ended = [line for line in self.p.err_lines if "ending slow connections" in line]
        self.assertTrue(ended)
        self.assertLessEqual(len(ended), 2)
        handshakes = [line for line in self.p.err_lines if "TLS handshake error from" in line]
        self.assertLessEqual(len(handshakes), 2 * len(CROWD_IPS), handshakes[:5])


if __name__ == "__main__":
    unittest.main()
