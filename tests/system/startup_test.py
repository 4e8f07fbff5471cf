"""The console sequence of the real program, its early ends and exit status."""
import os
import re
import socket
import subprocess
import time
import unittest

import harness
from harness import LAN_IP, Program

BANNER = [
    "=" * 40,
    " Lanternquill v13 - Custom Marker",
    "=" * 40,
    "[1/5] Detecting LAN address...",
]

NORMAL = BANNER + [
    f"[1/5] LAN IP: {LAN_IP}",
    "[Firewall] Allowing Lanternquill from the local subnet...",
    "[Firewall] No active firewall (firewalld or ufw) found: nothing blocks the ports",
    "[2/5] Creating/loading local HTTPS certificate...",
    "[2/5] Certificate OK",
    "[3/5] Starting local HTTP/HTTPS servers...",
    "[3/5] Servers OK",
    "[4/5] Opening setup QR page...",
    "[4/5] Setup + PC viewer opened",
    "",
    f"iPhone setup URL: http://{LAN_IP}:8765/",
    f"HTTPS app URL:    https://{LAN_IP}:8766/",
    "PC viewer URL:    http://127.0.0.1:8765/viewer (this PC only)",
    "",
    "[5/5] Waiting for iPhone",
    "IMPORTANT:",
    " - PC and iPhone must be on the same Wi-Fi/LAN.",
    " - First time only: install the Lanternquill CA profile on iPhone,",
    "   then enable full trust in Certificate Trust Settings.",
    "",
    "Keep this window open. Press Enter to exit.",
]


def bound(port):
    """Holds a listening socket on the port, as another program would."""
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", port))
    s.listen()
    return s


def snapshot(folder):
    """Every file under `folder`: its bytes and its modification time."""
    out = {}
    for root, _, names in os.walk(folder):
        for n in names:
            path = os.path.join(root, n)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = (f.read(), os.stat(path).st_mtime_ns)
    return out


def can_bind(port):
    try:
        bound(port).close()
        return True
    except OSError:
        return False


class StartupTest(unittest.TestCase):
    def test_normal_start_prints_the_whole_sequence_and_ends_on_enter(self):
        p = Program().start(wait_for=NORMAL[-1])
        try:
            # The firewall step on a machine without an active firewall succeeds
            # without asking; the browser launcher is absent here and stays silent.
            self.assertEqual(p.lines, NORMAL)
            deadline = time.monotonic() + 5
            while len(p.opened()) < 2 and time.monotonic() < deadline:
                time.sleep(0.05)
            opened = p.opened()
            self.assertEqual([u for _, u in opened], ["http://127.0.0.1:8765/?local=1", "http://127.0.0.1:8765/viewer"])
            self.assertGreaterEqual(opened[1][0] - opened[0][0], 0.2)  # 250 ms apart, less the launcher's own start-up
            self.assertEqual(p.press_enter(b"\n"), 0)
        finally:
            p.stop()

    def test_text_before_enter_and_end_of_input_both_end_the_program(self):
        for typed in (b"quit\n", None):
            p = Program().start(wait_for=NORMAL[-1])
            try:
                self.assertEqual(p.press_enter(typed), 0)
                self.assertEqual(p.lines[-1], "Keep this window open. Press Enter to exit.")
            finally:
                p.stop()

    def test_busy_setup_port_prints_three_lines_and_never_tries_the_app_port(self):
        holder = bound(8765)
        p = Program().start(wait_for="Press Enter to close.")
        try:
            self.assertEqual(p.lines[-4:], [
                "[ERROR] HTTP port 8765 is already in use.",
                "        Another Lanternquill version may still be running.",
                "        Close old Lanternquill windows/processes and start v13 again.",
                "Press Enter to close.",
            ])
            # The ports are looked at before anything else is done.
            self.assertNotIn("[2/5] Creating/loading local HTTPS certificate...", p.lines)
            self.assertTrue(can_bind(8766))
            self.assertEqual(p.press_enter(None), 0)
        finally:
            holder.close()
            p.stop()

    def test_a_second_copy_leaves_the_files_of_the_first_alone(self):
        first = Program(keep_data=True).start(wait_for=NORMAL[-1])
        try:
            harness.request("POST", 8765, "/marker/config", body=b'{"scale":2}')
            before = snapshot(first.folder)
            self.assertIn(os.path.join("lan-cert", "server-10_77_0_2.pem"), before)
            second = Program(data_dir=first.data_dir).start(wait_for="Press Enter to close.")
            try:
                self.assertIn("[ERROR] HTTP port 8765 is already in use.", second.lines)
                self.assertEqual(second.press_enter(None), 0)
            finally:
                second.keep_data = True
                second.stop()
            self.assertEqual(snapshot(first.folder), before)
        finally:
            first.keep_data = False
            first.stop()

    def test_browser_that_cannot_be_opened_is_said_with_the_addresses(self):
        p = Program()
        for name in ("xdg-open", "open"):
            os.remove(os.path.join(p.scratch, "bin", name))
        p.env["PATH"] = os.path.join(p.scratch, "bin")  # no launcher anywhere
        p.start(wait_for=NORMAL[-1])
        try:
            i = p.lines.index("[4/5] Opening setup QR page...")
            self.assertEqual(p.lines[i + 1:i + 4], [
                "[4/5] The browser could not be opened. Open these pages in the browser of this PC:",
                "      Setup page: http://127.0.0.1:8765/?local=1",
                "      PC viewer:  http://127.0.0.1:8765/viewer",
            ])
            self.assertNotIn("[4/5] Setup + PC viewer opened", p.lines)
        finally:
            p.stop()

    def test_a_restart_right_after_exit_finds_both_ports_free(self):
        # The browser launcher outlives the program; it must not hold the ports.
        for _ in range(2):
            p = Program().start(wait_for=NORMAL[-1])
            try:
                self.assertEqual(p.press_enter(b"\n"), 0)
            finally:
                p.stop()
        self.assertTrue(can_bind(8765) and can_bind(8766))

    def test_busy_app_port_prints_two_lines_and_frees_the_setup_port(self):
        holder = bound(8766)
        p = Program().start(wait_for="Press Enter to close.")
        try:
            self.assertEqual(p.lines[-3:], [
                "[ERROR] HTTPS port 8766 is already in use.",
                "        Another Lanternquill version may still be running.",
                "Press Enter to close.",
            ])
            self.assertTrue(can_bind(8765))
            self.assertEqual(p.press_enter(b"\n"), 0)
        finally:
            holder.close()
            p.stop()

    def test_no_lan_address_ends_early(self):
        subprocess.run(["ip", "addr", "del", f"{LAN_IP}/{harness.LAN_PREFIX}", "dev", "lqlan0"], check=True)
        try:
            p = Program().start(wait_for="Press Enter to close.")
            try:
                self.assertEqual(p.lines, BANNER + [
                    "[ERROR] LAN IPv4 address not found. Connect the PC to Wi-Fi/LAN first",
                    "Press Enter to close.",
                ])
                self.assertEqual(p.press_enter(None), 0)
            finally:
                p.stop()
        finally:
            subprocess.run(["ip", "addr", "add", f"{LAN_IP}/{harness.LAN_PREFIX}", "dev", "lqlan0"], check=True)

    def test_certificate_failure_ends_early(self):
        p = Program()
        # A file where the data folder must be makes every certificate step fail.
        import os
        os.makedirs(p.data_dir, exist_ok=True)
        with open(os.path.join(p.data_dir, "Lanternquill"), "w") as f:
            f.write("not a folder")
        p.start(wait_for="Press Enter to close.")
        try:
            self.assertTrue(p.lines[-2].startswith("[ERROR] certificate: "), p.lines)
            self.assertNotIn("[3/5] Starting local HTTP/HTTPS servers...", p.lines)
            self.assertTrue(can_bind(8765) and can_bind(8766))
            self.assertEqual(p.press_enter(None), 0)
        finally:
            p.stop()


if __name__ == "__main__":
    unittest.main()
