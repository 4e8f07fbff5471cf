#!/usr/bin/env python3
"""N clients that wait on the program's long polls: each opens its own
connection and asks "/marker/state?after=VERSION" over TLS (as phones do) or
"/frame.jpg?after=SEQ" over plain HTTP (as viewers do), with the version or
seq the program holds, so every request waits. While they wait, the program's
RSS, threads and CPU time are read; then one change (a marker setting, or a
frame) is made and the time until every waiter has its answer is measured.
One client more than the program's cap is refused with 503.

Usage: wait.py marker|frame PID N [HOLD_SECONDS]
"""
import json
import os
import socket
import ssl
import sys
import threading
import time

APP, SETUP = 8766, 8765
TICK = os.sysconf("SC_CLK_TCK")


def status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "Threads"):
                out[k] = int(v.split()[0])
    return out


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def connect(kind, i):
    raw = socket.create_connection(("127.0.0.1", APP if kind == "marker" else SETUP), timeout=60,
                                   source_address=("127.0.0.%d" % (2 + i // 64), 0))
    if kind != "marker":
        return raw
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx.wrap_socket(raw)


def reply(s):
    """Status and body of one reply on `s`."""
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("closed")
        got += chunk
    head, _, rest = got.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    length = 0
    for l in lines[1:]:
        k, _, v = l.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(rest) < length:
        rest += s.recv(65536)
    return int(lines[0].split()[1]), rest[:length]


def ask(s, kind, port, target, method="GET", body=b"", ctype=None):
    extra = ""
    if body:
        extra = "Content-Length: %d\r\nContent-Type: %s\r\n" % (len(body), ctype)
    s.sendall(("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n" % (method, target, port, extra)).encode() + body)
    return reply(s)


def main():
    kind, pid, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    hold = float(sys.argv[4]) if len(sys.argv) > 4 else 10.0
    port = APP if kind == "marker" else SETUP
    ctl = socket.create_connection(("127.0.0.1", SETUP), timeout=30)
    jpeg = b"\xff\xd8" + b"x" * 100000
    post = connect("marker", 0)
    if kind == "marker":
        code, body = ask(ctl, kind, SETUP, "/marker/state")
        after = json.loads(body)["version"]
        target = "/marker/state?after=%d" % after
    else:
        ask(post, kind, APP, "/frame", "POST", jpeg, "image/jpeg")
        code, body = ask(ctl, kind, SETUP, "/frame/status")
        target = "/frame.jpg?after=%d" % json.loads(body)["seq"]

    before = status(pid)
    conns = [connect(kind, i) for i in range(n)]
    for s in conns:
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (target, port)).encode())
    answered = [None] * n

    def wait(i):
        try:
            code, _ = reply(conns[i])
            answered[i] = (time.monotonic(), code)
        except Exception as e:  # noqa: BLE001
            answered[i] = (time.monotonic(), str(e))

    threads = [threading.Thread(target=wait, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    time.sleep(1.0)  # every request has reached its wait
    extra = connect(kind, n)
    code_extra, body_extra = ask(extra, kind, port, target)
    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    peak = status(pid)
    while time.monotonic() - t0 < hold:
        now = status(pid)
        peak = {k: max(peak[k], now[k]) for k in peak}
        time.sleep(0.2)
    cpu = (cpu_seconds(pid) - cpu0) / (time.monotonic() - t0)
    early = sum(1 for a in answered if a is not None)
    changed = time.monotonic()
    if kind == "marker":
        ask(ctl, kind, SETUP, "/marker/config", "POST", b'{"scale":1.5}', "application/json")
    else:
        ask(post, kind, APP, "/frame", "POST", jpeg, "image/jpeg")
    for t in threads:
        t.join(30)
    delays = sorted((a[0] - changed) * 1000 for a in answered if a and a[1] == 200)
    codes = sorted(set(a[1] for a in answered if a))
    after_status = status(pid)
    print("%s waits %d: RSS %.1f -> %.1f MB (%.1f KB each), threads %d -> %d (after the answers %d), "
          "CPU while waiting %.1f ms/s, answered before the change %d; after it: codes %s, all answered in %.1f ms "
          "(median %.1f); one more: %d %s" % (
              kind, n, before["VmRSS"] / 1024, peak["VmRSS"] / 1024, (peak["VmRSS"] - before["VmRSS"]) / n,
              before["Threads"], peak["Threads"], after_status["Threads"], cpu * 1000, early, codes,
              delays[-1] if delays else -1, delays[len(delays) // 2] if delays else -1,
              code_extra, body_extra.decode(errors="replace").strip()))


main()
