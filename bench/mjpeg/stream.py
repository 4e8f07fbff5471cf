"""Posts one frame at a fixed rate while N clients read /stream.mjpg; prints
the program's CPU time per second and the post-to-part delay. Run by
bench/mjpeg/run.sh inside its namespace, with the program's PID."""
import http.client
import os
import re
import socket
import ssl
import sys
import threading
import time

SETUP_PORT, APP_PORT = 8765, 8766
DELIMITER = b"\r\n--lanternquill-frame\r\n"
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


class Reader(threading.Thread):
    """Reads parts and notes when each one (by its sequence) has arrived whole."""

    def __init__(self):
        super().__init__(daemon=True)
        self.arrived = {}
        self.served = False
        self.sock = socket.create_connection(("127.0.0.1", SETUP_PORT))
        self.sock.sendall(b"GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")

    def run(self):
        buf = bytearray()
        try:
            while b"\r\n\r\n" not in buf:
                buf += self._recv()
            self.served = buf.startswith(b"HTTP/1.1 200 ")
            if not self.served:
                return  # over the cap on open streams: 503
            del buf[:buf.index(b"\r\n\r\n") + 4 + len(DELIMITER) - 2]  # the head and the opening delimiter
            while True:
                while b"\r\n\r\n" not in buf:
                    buf += self._recv()
                end = buf.index(b"\r\n\r\n") + 4
                headers = bytes(buf[:end])
                length = int(re.search(rb"Content-Length: (\d+)", headers).group(1))
                seq = int(re.search(rb"X-Frame-Seq: (\d+)", headers).group(1))
                while len(buf) < end + length + len(DELIMITER):
                    buf += self._recv()
                self.arrived[seq] = time.monotonic()
                del buf[:end + length + len(DELIMITER)]
        except OSError:
            pass

    def _recv(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise OSError("stream ended")
        return chunk

    def close(self):
        # shutdown() wakes the thread blocked in recv; close() alone would not
        # end the connection while that call holds the socket.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def run(pid, frame, rate, readers, secs):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    conn = http.client.HTTPSConnection("127.0.0.1", APP_PORT, context=ctx)
    clients = [Reader() for _ in range(readers)]
    for c in clients:
        c.start()
    time.sleep(0.3)
    posted = {}
    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    interval = 1.0 / rate
    next_at = t0
    while time.monotonic() - t0 < secs:
        start = time.monotonic()
        conn.request("POST", "/frame", body=frame, headers={"Content-Type": "image/jpeg"})
        resp = conn.getresponse()
        seq = int(re.search(rb'"seq":(\d+)', resp.read()).group(1))
        posted[seq] = start
        next_at += interval
        time.sleep(max(0.0, next_at - time.monotonic()))
    time.sleep(0.3)  # the last parts arrive
    cpu = (cpu_seconds(pid) - cpu0) / (time.monotonic() - t0)
    for c in clients:
        c.close()
    conn.close()
    served = [c for c in clients if c.served]
    delays = sorted((t - posted[s]) * 1000 for c in served for s, t in list(c.arrived.items()) if s in posted)
    got = sum(len([s for s in c.arrived if s in posted]) for c in served)
    share = f"{got / (len(served) * len(posted)) * 100:.0f}%" if served else "-"
    pct = lambda p: f"{delays[min(len(delays) - 1, int(p * len(delays)))]:.1f} ms" if delays else "-"
    print(f"| {rate}/s | {readers} | {len(served)} | {len(posted)} | {share} | {cpu * 1000:.0f} ms "
          f"| {pct(0.5)} | {pct(0.9)} | {pct(0.99)} |", flush=True)
    # Closed streams notice within a second while no frame comes; their
    # places are free again after that.
    time.sleep(1.5)


def main():
    pid, path, secs = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
    with open(path, "rb") as f:
        frame = f.read()
    print("| posts | readers | streams served | frames posted | parts received per served reader | program CPU per second "
          "| delay p50 | p90 | p99 |")
    print("|---|---|---|---|---|---|---|---|---|")
    for rate in (10, 30):
        for readers in (0, 1, 4, 8, 16):
            run(pid, frame, rate, readers, secs)


if __name__ == "__main__":
    main()
