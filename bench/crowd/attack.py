"""One attack of a crowd on the LAN against the real program, in a private
network namespace (see tests/system/harness.py): 16 addresses, each holding
68 connections of one kind (or of every kind), while the phone posts 100 KB
frames at 10 fps on a kept-alive TLS connection and opens a new connection
every half second, and the PC polls /frame/status.

    python3 bench/crowd/attack.py KIND [SECONDS]
    KIND: none | slow-body | big-head | half-handshake | idle | all
    LQ_BINARY=path picks the build (default build/release/lanternquill).

Prints one table row: peak threads, peak RSS, the phone's new connections
ok/failed, the PC's median poll time, and RSS 20 s and 60 s after the crowd
left."""
import http.client
import os
import resource
import socket
import ssl
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "system"))
import harness  # noqa: E402  (re-executes this script in a network namespace)
from harness import APP_PORT, LAN_IP, SETUP_PORT, Program  # noqa: E402

PHONE_IP = "10.77.0.3"
CROWD_IPS = [f"10.77.0.{n}" for n in range(40, 56)]
PER_DEVICE = 68
FRAME = b"\xff\xd8" + os.urandom(100_000) + b"\xff\xd9"


def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "Threads"):
                out[k] = int(v.split()[0])
    return out


def ctx():
    c = ssl.create_default_context()
    c.check_hostname = False
    c.verify_mode = ssl.CERT_NONE
    return c


HEAD_1M = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * ((1 << 20) - 64)
BODY_HEAD = b"POST /frame HTTP/1.1\r\nHost: x\r\nContent-Type: image/jpeg\r\nContent-Length: 2097152\r\n\r\n\xff\xd8"


def open_conn(ip, kind, port, tls_ctx):
    s = socket.create_connection((LAN_IP, port), timeout=10, source_address=(ip, 0))
    if kind == "half-handshake":
        s.sendall(b"\x16\x03\x01\x02\x00\x01")
    elif kind == "big-head":
        if port == APP_PORT:
            s = tls_ctx.wrap_socket(s)
        s.sendall(HEAD_1M[: len(HEAD_1M) - 100])
    elif kind == "slow-body":
        if port == APP_PORT:
            s = tls_ctx.wrap_socket(s)
        s.sendall(BODY_HEAD)
    return s


def device(ip, kinds, stop, tls_ctx, opened):
    socks = [None] * PER_DEVICE
    while not stop.is_set():
        for i in range(PER_DEVICE):
            if stop.is_set():
                break
            kind, port = kinds[i % len(kinds)]
            try:
                if socks[i] is None:
                    socks[i] = open_conn(ip, kind, port, tls_ctx)
                    opened[0] += 1
                elif kind != "idle":
                    socks[i].sendall(b"a")
            except (OSError, ssl.SSLError):
                if socks[i] is not None:
                    socks[i].close()
                socks[i] = None
        stop.wait(1.0 if kinds[0][0] != "half-handshake" else 20.0)
    for s in socks:
        if s is not None:
            s.close()


def main():
    kind = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
    p = Program(open_files=1024).start()
    for ip in [PHONE_IP, *CROWD_IPS]:
        subprocess.run(["ip", "addr", "add", f"{ip}/32", "dev", "lqlan1"], check=True)
    pid = p.proc.pid
    cookie = {"Cookie": p.pair(PHONE_IP)} if hasattr(p, "pair") else {}
    tls_ctx = ctx()
    phone = http.client.HTTPSConnection(LAN_IP, APP_PORT, timeout=10, context=ctx(), source_address=(PHONE_IP, 0))
    phone.request("POST", "/frame", body=FRAME, headers={"Content-Type": "image/jpeg", **cookie})
    phone.getresponse().read()
    base = status(pid)
    peak = {"Threads": 0, "VmRSS": 0}
    stop = threading.Event()
    kinds = {
        "none": [],
        "slow-body": [("slow-body", APP_PORT)],
        "big-head": [("big-head", APP_PORT)],
        "half-handshake": [("half-handshake", APP_PORT)],
        "idle": [("idle", APP_PORT)],
        "all": [("slow-body", APP_PORT), ("big-head", APP_PORT), ("half-handshake", APP_PORT), ("idle", APP_PORT),
                ("slow-body", SETUP_PORT), ("big-head", SETUP_PORT), ("idle", SETUP_PORT)],
    }[kind]
    opened = [0]
    devices = [threading.Thread(target=device, args=(ip, kinds, stop, tls_ctx, opened), daemon=True)
               for ip in (CROWD_IPS if kinds else [])]
    for d in devices:
        d.start()

    def sample():
        while not stop.wait(0.1):
            s = status(pid)
            for k in peak:
                peak[k] = max(peak[k], s[k])

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()

    def post_frames():
        while not stop.wait(0.1):
            try:
                phone.request("POST", "/frame", body=FRAME, headers={"Content-Type": "image/jpeg", **cookie})
                phone.getresponse().read()
            except (OSError, http.client.HTTPException):
                pass

    poster = threading.Thread(target=post_frames, daemon=True)
    poster.start()
    ok = failed = 0
    polls = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        c = http.client.HTTPSConnection(LAN_IP, APP_PORT, timeout=5, context=ctx(), source_address=(PHONE_IP, 0))
        try:
            c.request("GET", "/health")
            ok += c.getresponse().status == 200
        except (OSError, http.client.HTTPException):
            failed += 1
        finally:
            c.close()
        t = time.monotonic()
        try:
            harness.request("GET", SETUP_PORT, "/frame/status")
            polls.append((time.monotonic() - t) * 1000)
        except OSError:
            pass
        time.sleep(0.5)
    stop.set()
    for d in devices:
        d.join(60)
    poster.join(10)
    sampler.join(5)
    phone.close()
    time.sleep(20)
    after20 = status(pid)["VmRSS"]
    time.sleep(40)
    after60 = status(pid)["VmRSS"]
    mb = lambda kb: f"{kb / 1024:.0f} MB"  # noqa: E731
    print(f"| {kind} | {peak['Threads']} | {mb(peak['VmRSS'])} | {ok}/{failed} | "
          f"{statistics.median(polls) if polls else float('nan'):.1f} ms | {mb(after20)} / {mb(after60)} | "
          f"base {base['Threads']} threads, {mb(base['VmRSS'])}; crowd opened {opened[0]} |")
    for ip in [PHONE_IP, *CROWD_IPS]:
        subprocess.run(["ip", "addr", "del", f"{ip}/32", "dev", "lqlan1"], check=False)
    p.stop()


if __name__ == "__main__":
    main()
