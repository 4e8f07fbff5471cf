"""The marker store through the real program: its endpoints on both servers,
and what survives a restart."""
import hashlib
import json
import os
import re
import shutil
import stat
import tempfile
import unittest
from unittest import mock

import harness
from harness import APP_PORT, SETUP_PORT, Program, header, request

DEFAULT_STATE = (b'{"config":{"scale":1,"offsetX":0,"offsetY":0,"flipH":false},'
                 b'"custom":false,"mime":"","version":2}\n')
PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 40


class MarkerAcrossRestarts(unittest.TestCase):
    def setUp(self):
        self.data = tempfile.mkdtemp(prefix="lq-marker-data-")
        self.addCleanup(shutil.rmtree, self.data, True)

    def run_program(self):
        prog = Program(data_dir=self.data)
        prog.start()
        self.addCleanup(prog.stop)
        return prog

    def test_state_and_image_survive_a_restart(self):
        prog = self.run_program()
        # Nothing saved yet: nothing is said to be loaded.
        self.assertNotIn("[Marker] Saved marker/settings loaded", prog.lines)
        status, headers, body = request("GET", SETUP_PORT, "/marker/state?ts=1")
        self.assertEqual((status, body), (200, DEFAULT_STATE))
        self.assertEqual(header(headers, "Content-Type"), "application/json; charset=utf-8")

        # Changes on the setup server, read back on the app server (TLS).
        status, _, body = request("POST", SETUP_PORT, "/marker/image",
                                  {"Content-Type": "Image/PNG; foo=bar"}, PNG)
        self.assertEqual((status, body), (200, b'{"ok":true,"version":3}\n'))
        prog.wait_line("[Marker] Custom image updated")
        status, _, body = request("POST", SETUP_PORT, "/marker/config", {},
                                  b'{"scale":3,"offsetX":-12.5,"flipH":true}')
        self.assertEqual((status, body), (200, b'{"ok":true,"version":4}\n'))
        status, headers, body = request("GET", APP_PORT, "/marker/image?v=4")
        self.assertEqual((status, body), (200, PNG))
        self.assertEqual(header(headers, "Content-Type"), "image/png")
        self.assertEqual(header(headers, "X-Marker-Version"), "4")
        self.assertEqual(header(headers, "Cache-Control"), "no-store")

        folder = os.path.join(prog.folder, "marker")
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        for name in ("marker.json", "marker.bin"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, name)).st_mode), 0o600)
        with open(os.path.join(folder, "marker.json"), "rb") as f:
            self.assertEqual(f.read(), b'{\n  "config": {\n    "scale": 2.5,\n    "offsetX": -12.5,\n'
                                       b'    "offsetY": 0,\n    "flipH": true\n  },\n  "mime": "image/png",\n'
                                       b'  "imageLength": %d,\n  "imageSHA256": "%s"\n}'
                             % (len(PNG), hashlib.sha256(PNG).hexdigest().encode()))
        self.assertEqual(prog.press_enter(), 0)

        # The next start loads it; the version starts over at 2.
        prog = self.run_program()
        self.assertIn("[Marker] Saved marker/settings loaded", prog.lines)
        status, _, body = request("GET", APP_PORT, "/marker/state")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), {
            "config": {"scale": 2.5, "offsetX": -12.5, "offsetY": 0, "flipH": True},
            "custom": True, "mime": "image/png", "version": 2})
        status, headers, body = request("GET", SETUP_PORT, "/marker/image")
        self.assertEqual((status, body, header(headers, "X-Marker-Version")), (200, PNG, "2"))

        # A reset is saved too: the start after it finds the defaults.
        status, _, body = request("POST", APP_PORT, "/marker/reset")
        self.assertEqual((status, body), (200, b'{"ok":true,"version":3}\n'))
        prog.wait_line("[Marker] Reset to default")
        self.assertFalse(os.path.exists(os.path.join(folder, "marker.bin")))
        self.assertEqual(prog.press_enter(), 0)

        prog = self.run_program()
        status, _, body = request("GET", SETUP_PORT, "/marker/state")
        self.assertEqual((status, body), (200, DEFAULT_STATE))
        status, _, body = request("GET", SETUP_PORT, "/marker/image")
        self.assertEqual((status, body), (404, b""))

    def test_image_without_its_description(self):
        # marker.bin alone: the image is served with the type its bytes show.
        folder = os.path.join(self.data, "Lanternquill", "marker")
        os.makedirs(folder)
        with open(os.path.join(folder, "marker.bin"), "wb") as f:
            f.write(PNG)
        self.run_program()
        status, _, body = request("GET", SETUP_PORT, "/marker/state")
        self.assertEqual(json.loads(body)["custom"], True)
        self.assertEqual(json.loads(body)["mime"], "image/png")
        status, headers, body = request("GET", APP_PORT, "/marker/image")
        self.assertEqual((status, body), (200, PNG))
        self.assertEqual(header(headers, "Content-Type"), "image/png")

    def test_a_text_file_is_no_marker(self):
        self.run_program()
        status, headers, body = request("POST", SETUP_PORT, "/marker/image", {"Content-Type": "image/png"},
                                        b"hello, world\n")
        self.assertEqual((status, body), (415, b"PNG/WebP/JPEG required: the file's content is not a PNG, "
                                               b"WebP or JPEG image\n"))
        status, _, body = request("GET", SETUP_PORT, "/marker/state")
        self.assertEqual(body, DEFAULT_STATE)

    def test_damaged_settings_are_moved_aside_and_named(self):
        folder = os.path.join(self.data, "Lanternquill", "marker")
        os.makedirs(folder)
        with open(os.path.join(folder, "marker.json"), "w") as f:
            f.write('{"config": {"scale": 2')
        prog = self.run_program()
        bad = os.path.join(folder, "marker.json.bad")
        self.assertIn(f"[Marker] The saved settings file was damaged; it was moved to {bad} and the default "
                      "settings are used", prog.lines)
        self.assertNotIn("[Marker] Saved marker/settings loaded", prog.lines)
        with open(bad) as f:
            self.assertEqual(f.read(), '{"config": {"scale": 2')
        self.assertFalse(os.path.exists(os.path.join(folder, "marker.json")))

    def test_saves_into_a_read_only_folder_are_not_called_saved(self):
        prog = self.run_program()
        self.assertEqual(prog.press_enter(), 0)
        scratch = tempfile.mkdtemp(prefix="lq-marker-ro-")
        self.addCleanup(shutil.rmtree, scratch, True)
        with mock.patch.object(harness, "BINARY", harness.read_only_binary(scratch, self.data)):
            prog = self.run_program()
        status, _, body = request("POST", SETUP_PORT, "/marker/image", {"Content-Type": "image/png"}, PNG)
        self.assertEqual(status, 200)
        reply = json.loads(body)
        self.assertEqual((reply["ok"], reply["version"], reply["saved"]), (True, 3, False))
        self.assertIn("read-only file system", reply["saveError"].lower())
        prog.wait_line(re.compile(r"^\[Marker\] save image: .*read-only file system", re.I))
        prog.wait_line("[Marker] Custom image updated for this run only: NOT saved, so it is lost when the "
                       "program ends")
        self.assertNotIn("[Marker] Custom image updated", prog.lines)
        # The change applies, and the state tells the viewer it is not kept.
        status, _, body = request("GET", SETUP_PORT, "/marker/state")
        state = json.loads(body)
        self.assertEqual((state["custom"], state["saveError"]), (True, reply["saveError"]))

    def test_folder_that_cannot_be_created(self):
        # A file where the data folder should be: the load fails, the program goes on.
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "Lanternquill"), "w") as f:
            f.write("not a folder")
        prog = Program(data_dir=self.data)
        prog.start(wait_for=None)
        self.addCleanup(prog.stop)
        line = prog.wait_line(re.compile(r"^\[Marker\] Could not load saved marker: "))
        self.assertIn("not a directory", line)


if __name__ == "__main__":
    unittest.main()
