#!/usr/bin/env python3
"""Opens N TLS keep-alive connections to a server, one request each, holds
them, and prints the server's RSS and thread count before and at the peak.

The program holds a loopback client to 64 connections per address, so the
connections come from 127.0.0.2, 127.0.0.3, ... (64 each): one address would
be refused beyond its 64th connection.
Usage: hold.py PORT PID N [HOLD_SECONDS]
"""
import socket
import ssl
import sys
import time


def status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "Threads"):
                out[k] = int(v.split()[0])
    return out


def main():
    port, pid, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    hold = float(sys.argv[4]) if len(sys.argv) > 4 else 3.0
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    req = ("GET /marker/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port).encode()
    before = status(pid)
    peak = dict(before)
    conns = []
    try:
        for i in range(n):
            raw = socket.create_connection(("127.0.0.1", port), timeout=10,
                                           source_address=("127.0.0.%d" % (2 + i // 64), 0))
            s = ctx.wrap_socket(raw)
            s.sendall(req)
            got = b""
            while b"\r\n\r\n" not in got:
                got += s.recv(4096)
            if not got.startswith(b"HTTP/1.1 200"):
                raise RuntimeError("connection %d: %r" % (i, got[:40]))
            head, _, rest = got.partition(b"\r\n\r\n")
            length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
            while len(rest) < length:
                rest += s.recv(4096)
            conns.append(s)
        end = time.time() + hold
        while time.time() < end:
            now = status(pid)
            peak = {k: max(peak[k], now[k]) for k in peak}
            time.sleep(0.2)
    finally:
        for s in conns:
            s.close()
    print("conns %d  RSS %.1f -> %.1f MB  %.1f KB/conn  threads %d -> %d" % (
        n, before["VmRSS"] / 1024, peak["VmRSS"] / 1024, (peak["VmRSS"] - before["VmRSS"]) / n,
        before["Threads"], peak["Threads"]))


main()
