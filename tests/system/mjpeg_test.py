"""The MJPEG stream on the setup server, read by ffmpeg and by a raw client
while frames are posted to the app server."""
import http.client
import os
import re
import socket
import statistics
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import APP_PORT, SETUP_PORT, Program

BOUNDARY = b"lanternquill-frame"


def make_frames(folder, count):
    """`count` distinct small JPEGs (a moving test pattern)."""
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10",
                    "-frames:v", str(count), "-q:v", "5", os.path.join(folder, "f%03d.jpg")], check=True)
    frames = []
    for i in range(1, count + 1):
        with open(os.path.join(folder, f"f{i:03d}.jpg"), "rb") as f:
            frames.append(f.read())
    assert len(set(frames)) == count
    return frames


class Poster:
    """Posts frames to /frame on one keep-alive HTTPS connection."""

    def __init__(self):
        self.conn = http.client.HTTPSConnection("127.0.0.1", APP_PORT, timeout=10, context=harness.tls_context())

    def post(self, frame):
        """Returns (seq, seconds taken)."""
        start = time.monotonic()
        self.conn.request("POST", "/frame", body=frame, headers={"Content-Type": "image/jpeg"})
        resp = self.conn.getresponse()
        body = resp.read()
        took = time.monotonic() - start
        assert resp.status == 200, (resp.status, body)
        return int(re.search(rb'"seq":(\d+)', body).group(1)), took

    def close(self):
        self.conn.close()


class StreamReader:
    """A raw client of /stream.mjpg that parses the parts itself."""

    def __init__(self, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(20)
        self.sock.connect(("127.0.0.1", SETUP_PORT))
        self.sock.sendall(b"GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.buf = b""
        self.head = self._until(b"\r\n\r\n")
        assert self._take(len(BOUNDARY) + 4) == b"--" + BOUNDARY + b"\r\n"

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("stream ended")
        self.buf += chunk

    def _until(self, marker):
        while marker not in self.buf:
            self._fill()
        i = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def part(self):
        """(seq, bytes) of the next part."""
        headers = self._until(b"\r\n\r\n").decode()
        length = int(re.search(r"Content-Length: (\d+)\r\n", headers).group(1))
        seq = int(re.search(r"X-Frame-Seq: (\d+)\r\n", headers).group(1))
        assert "Content-Type: image/jpeg\r\n" in headers, headers
        data = self._take(length)
        assert self._take(len(BOUNDARY) + 6) == b"\r\n--" + BOUNDARY + b"\r\n"
        return seq, data

    def close(self):
        self.sock.close()


class MjpegStream(unittest.TestCase):
    def setUp(self):
        self.prog = Program()
        self.prog.start()
        self.addCleanup(self.prog.stop)
        self.work = tempfile.mkdtemp(prefix="lq-mjpeg-", dir=self.prog.scratch)

    def test_ffmpeg_reads_the_posted_frames_in_order(self):
        frames = make_frames(self.work, 80)
        wanted = 20
        parts = os.path.join(self.work, "parts")
        os.mkdir(parts)
        # One output copies each part's bytes unchanged, the other decodes them.
        reader = subprocess.Popen(
            ["ffmpeg", "-v", "error", "-nostdin", "-i", f"http://127.0.0.1:{SETUP_PORT}/stream.mjpg",
             "-map", "0:v", "-c", "copy", "-frames:v", str(wanted), "-f", "image2", os.path.join(parts, "p%03d.jpg"),
             "-map", "0:v", "-frames:v", str(wanted), "-f", "framemd5", os.path.join(self.work, "decoded.txt")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: reader.poll() is None and reader.kill())
        poster = Poster()
        self.addCleanup(poster.close)
        time.sleep(0.5)  # let ffmpeg connect, so it sees most frames
        posted = 0
        for frame in frames:
            if reader.poll() is not None:
                break
            poster.post(frame)
            posted += 1
            time.sleep(0.1)
        _, err = reader.communicate(timeout=30)
        self.assertEqual(reader.returncode, 0, err.decode())
        self.assertLess(posted, len(frames), "ffmpeg did not finish while frames came")

        got = []
        for name in sorted(os.listdir(parts)):
            with open(os.path.join(parts, name), "rb") as f:
                got.append(f.read())
        self.assertEqual(len(got), wanted)
        indices = [frames.index(g) if g in frames else -1 for g in got]
        self.assertNotIn(-1, indices, "a part that is no posted frame")
        self.assertEqual(indices, sorted(set(indices)), "parts out of order or repeated")
        with open(os.path.join(self.work, "decoded.txt")) as f:
            decoded = [line for line in f if line.strip() and not line.startswith("#")]
        self.assertEqual(len(decoded), wanted)

    def test_a_stalled_reader_holds_no_poster_and_resumes_with_the_latest(self):
        # Frames far larger than the socket buffers, so the stalled stream's
        # sending really blocks.
        frames = [b"\xff\xd8" + bytes([i]) * 1000 + os.urandom(1 << 20) for i in range(24)]
        poster = Poster()
        self.addCleanup(poster.close)
        without = [poster.post(f)[1] for f in frames[:8]]

        # A new stream starts with the frame there is, then follows the posts.
        reader = StreamReader(rcvbuf=4096)
        self.addCleanup(reader.close)
        seq, data = reader.part()
        self.assertTrue((seq, data) == (8, frames[7]), f"first part {seq}")
        seq, _ = poster.post(frames[8])
        self.assertTrue(reader.part() == (seq, frames[8]))
        # The reader stops reading; posts go on.
        results = [poster.post(f) for f in frames[9:]]
        last_seq = results[-1][0]
        stalled = [took for _, took in results]
        print(f"post latency, median: {statistics.median(without) * 1000:.1f} ms without a stalled reader, "
              f"{statistics.median(stalled) * 1000:.1f} ms with one")
        # Generous: a poster that waited on the stalled stream would not finish at all.
        self.assertLess(statistics.median(stalled), statistics.median(without) + 1.0)

        # Reading again: the frame that was in flight, then straight to the latest.
        by_seq = {seq: f for (seq, _), f in zip(results, frames[9:])}
        seqs = []
        while not seqs or seqs[-1] != last_seq:
            seq, data = reader.part()
            seqs.append(seq)
            self.assertTrue(data == by_seq.get(seq), f"part {seq} is not the frame posted as {seq}")
        self.assertEqual(seqs, sorted(set(seqs)))
        self.assertLess(len(seqs), len(results), "the stalled reader was sent every frame it missed")

    def test_only_the_pc_gets_the_stream(self):
        phone = "10.77.0.3"  # a second device on the LAN
        subprocess.run(["ip", "addr", "add", f"{phone}/32", "dev", "lqlan1"], check=True)
        self.addCleanup(subprocess.run, ["ip", "addr", "del", f"{phone}/32", "dev", "lqlan1"], check=False)
        refused = b"this page is only available on this PC (http://127.0.0.1:8765/)\n"
        for host, source, headers in ((harness.LAN_IP, phone, {}),
                                      ("127.0.0.1", "127.0.0.1", {"Host": "evil.example:8765"})):
            with self.subTest(source=source, headers=headers):
                conn = http.client.HTTPConnection(host, SETUP_PORT, timeout=10, source_address=(source, 0))
                self.addCleanup(conn.close)
                conn.request("GET", "/stream.mjpg", headers=headers)
                resp = conn.getresponse()
                self.assertEqual((resp.status, resp.read()), (403, refused))


if __name__ == "__main__":
    unittest.main()
