"""Vision assets through the real program: downloads fail cleanly when the
proxy refuses, and cached files are served by the app server."""
import os
import socket
import unittest

import harness


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class VisionAssetTest(unittest.TestCase):
    def test_refused_proxy_gives_the_console_lines_and_502(self):
        proxy = f"http://127.0.0.1:{closed_port()}"
        with harness.Program(env={"HTTPS_PROXY": proxy, "HTTP_PROXY": proxy}) as prog:
            status, headers, body = harness.request("GET", harness.APP_PORT, "/vendor/vision_bundle.mjs")
            self.assertEqual(status, 502)
            self.assertEqual(harness.header(headers, "Content-Type"), "text/plain; charset=utf-8")
            text = body.decode()
            prefix = ("AI download failed: GET "
                      "https://unpkg.com/@mediapipe/tasks-vision@0.10.21/vision_bundle.mjs: ")
            self.assertTrue(text.startswith(prefix), text)
            self.assertTrue(text.endswith("\n"))
            cause = text[len("AI download failed: "):-1]
            self.assertIn("onnect", cause)

            prog.wait_line("AI download: vision_bundle.mjs")
            prog.wait_line("AI download ERROR: vision_bundle.mjs " + cause)
            cache = os.path.join(prog.folder, "vendor-v9", "vision_bundle.mjs")
            self.assertFalse(os.path.exists(cache))
            self.assertFalse(os.path.exists(cache + ".tmp"))

            # A name outside the table is refused before anything is fetched.
            status, _, body = harness.request("GET", harness.APP_PORT, "/vendor/Vision_bundle.mjs")
            self.assertEqual((status, body), (404, b"404 page not found\n"))
            self.assertEqual([l for l in prog.lines if l.startswith("AI download")], [
                "AI download: vision_bundle.mjs",
                "AI download ERROR: vision_bundle.mjs " + cause,
            ])

    def test_cached_file_is_served_with_ranges(self):
        prog = harness.Program()
        try:
            data = bytes(range(256)) * 8  # 2048 bytes
            wasm = os.path.join(prog.folder, "vendor-v9", "wasm", "vision_wasm_internal.wasm")
            os.makedirs(os.path.dirname(wasm))
            with open(wasm, "wb") as f:
                f.write(data)
            prog.start()
            status, headers, body = harness.request(
                "GET", harness.APP_PORT, "/vendor/wasm/vision_wasm_internal.wasm", headers={"Range": "bytes=-5"})
            self.assertEqual(status, 206)
            self.assertEqual(body, data[-5:])
            self.assertEqual(harness.header(headers, "Content-Range"), "bytes 2043-2047/2048")
            self.assertEqual(harness.header(headers, "Content-Type"), "application/wasm")
            self.assertEqual([l for l in prog.lines if l.startswith("AI download")], [])
        finally:
            prog.stop()


if __name__ == "__main__":
    unittest.main()
