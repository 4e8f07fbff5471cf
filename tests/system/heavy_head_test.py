"""Request heads cost what they weigh: many clients sending heads of tiny
header lines up to the size limit at once leave the program's memory bounded,
each gets 431, and the program serves on."""
import socket
import threading
import unittest

from harness import SETUP_PORT, Program, request

TOO_LARGE = (b"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
             b"Connection: close\r\n\r\n431 Request Header Fields Too Large")
# About a megabyte of one-letter lines: inside the head's size limit.
LINES_HEAD = b"GET /frame/status HTTP/1.1\r\nHost: x\r\n" + b"a\r\n" * 350000 + b"\r\n"
CLIENTS = 20


def memory_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


def send_heavy_head(port, replies, index):
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)

    def send():
        try:
            sock.sendall(LINES_HEAD)
        except OSError:
            pass  # refused before the end, as it should be

    sender = threading.Thread(target=send)
    sender.start()
    got = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    sender.join(20)
    sock.close()
    replies[index] = got


class HeavyHeads(unittest.TestCase):
    def test_heads_of_tiny_lines_are_refused_without_memory_growth(self):
        with Program() as prog:
            pid = prog.proc.pid
            before = memory_kib(pid, "VmRSS")
            replies = [None] * CLIENTS
            # Plain connections only: a client here must read the reply while
            # it is still sending, and Python's TLS sockets cannot read and
            # write from two threads at once. The app server reads heads with
            # the same code once its handshake is done.
            threads = [threading.Thread(target=send_heavy_head, args=(SETUP_PORT, replies, i)) for i in range(CLIENTS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            for i, reply in enumerate(replies):
                self.assertEqual(reply, TOO_LARGE, f"client {i}")
            # Holding these heads as lines cost about 39 MiB each; the
            # receive buffers they need are a small fraction of that.
            grown = memory_kib(pid, "VmHWM") - before
            self.assertLess(grown, 64 * 1024, f"peak memory grew by {grown} KiB")

            status, _, body = request("GET", SETUP_PORT, "/frame/status")
            self.assertEqual((status, body), (200, b'{"ageMs":-1,"fps":0,"from":"","senders":[],"seq":0}\n'))
            self.assertIsNone(prog.proc.poll())


if __name__ == "__main__":
    unittest.main()
