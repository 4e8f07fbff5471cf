"""The LAN address with two interfaces: the one that carries the default
route is chosen over one listed before it (a virtual machine's host-only
adapter), the others are listed, and --lan-ip / LQ_LAN_IP choose."""
import subprocess
import unittest

import harness
from harness import LAN_IP, Program, request

WIFI_IP = "192.168.1.20"


def ip(*args):
    subprocess.run(["ip", *args], check=True)


class LanChoiceTest(unittest.TestCase):
    def setUp(self):
        # LAN_IP's interface comes first and has no route out; a second one,
        # like the Wi-Fi, carries the default route.
        ip("link", "add", "lqwifi0", "type", "veth", "peer", "name", "lqwifi1")
        self.addCleanup(ip, "link", "del", "lqwifi0")
        ip("addr", "add", f"{WIFI_IP}/24", "dev", "lqwifi0")
        ip("link", "set", "lqwifi0", "up")
        ip("link", "set", "lqwifi1", "up")
        ip("route", "add", "default", "via", "192.168.1.1", "dev", "lqwifi0")

    def test_the_default_route_wins_and_the_choice_overrides_it(self):
        with Program() as p:
            self.assertIn(f"[1/5] LAN IP: {WIFI_IP}", p.lines)
            self.assertIn(f"[1/5] Other addresses of this PC: {LAN_IP} (lqlan0)", p.lines)
            p.wait_line(f"iPhone setup URL: http://{WIFI_IP}:8765/")
        for how, env in (("--lan-ip", None), ("LQ_LAN_IP", {"LQ_LAN_IP": LAN_IP})):
            prog = Program(env=env)
            if env is None:
                prog.args = ["--lan-ip", LAN_IP]
            with prog as p:
                self.assertIn(f"[1/5] LAN IP: {LAN_IP} (chosen with {how})", p.lines)
                p.wait_line(f"HTTPS app URL:    https://{LAN_IP}:8766/")
                # The setup page names the address the phone must reach.
                _, _, body = request("GET", harness.SETUP_PORT, "/", host=LAN_IP)
                self.assertIn(LAN_IP.encode(), body)

    def test_an_address_that_is_not_the_pcs_is_refused(self):
        prog = Program()
        prog.args = ["--lan-ip=10.9.9.9"]
        prog.start(wait_for="Press Enter to close.")
        try:
            self.assertEqual(prog.lines[-2], "[ERROR] the chosen LAN address 10.9.9.9 is not an IPv4 address of "
                                             f"this PC (its addresses: {LAN_IP}, {WIFI_IP})")
        finally:
            prog.stop()


if __name__ == "__main__":
    unittest.main()
