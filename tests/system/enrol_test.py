"""Phone enrolment end to end: the LAN address the program picks, the
certificate chain on the app port, the trust profile and the setup page."""
import os
import plistlib
import re
import shutil
import socket
import ssl
import stat
import subprocess
import tempfile
import time
import unittest
from unittest import mock

import harness
from harness import LAN_IP, Program, header, request

PROFILE_PATH = "/Lanternquill-CA.mobileconfig"


def s_client(ca_file, verify_ip, host=LAN_IP):
    """Handshake with the app server, trusting only `ca_file`; returns
    (exit status, combined output)."""
    r = subprocess.run(
        ["openssl", "s_client", "-connect", f"{host}:{harness.APP_PORT}", "-CAfile", ca_file,
         "-no-CApath", "-no-CAstore", "-verify_ip", verify_ip, "-verify_return_error", "-brief"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    return r.returncode, r.stdout + r.stderr


def wait_ports_free(timeout=15):
    """Waits until both ports can be bound again. A child that the previous
    run started (the browser launcher) can hold the listeners for a moment."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            for port in (harness.SETUP_PORT, harness.APP_PORT):
                s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
                try:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    s.bind(("::", port))
                finally:
                    s.close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def pem_der(path):
    with open(path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


class EnrolTest(unittest.TestCase):
    def test_fresh_start_serves_a_chain_the_profile_and_the_page_agree_on(self):
        with Program() as p:
            self.assertIn(f"[1/5] LAN IP: {LAN_IP}", p.lines)
            self.assertIn("[2/5] Certificate OK", p.lines)
            cert_dir = os.path.join(p.folder, "lan-cert")
            self.assertEqual(sorted(os.listdir(cert_dir)), [
                "ca-cert.pem", "ca-key.pem", "pair-key", "server-10_77_0_2-key.pem", "server-10_77_0_2.pem"])
            self.assertEqual(stat.S_IMODE(os.stat(cert_dir).st_mode), 0o700)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(cert_dir, "pair-key")).st_mode), 0o600)
            self.assertEqual(stat.S_IMODE(os.stat(p.ca_file).st_mode), 0o644)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(cert_dir, "ca-key.pem")).st_mode), 0o600)

            # The chain verifies against the stored CA alone, for the LAN address
            # and for no other.
            code, out = s_client(p.ca_file, LAN_IP)
            self.assertEqual(code, 0, out)
            self.assertIn("Verification: OK", out)
            code, out = s_client(p.ca_file, "10.77.0.3")
            self.assertNotEqual(code, 0, out)
            status, _, body = request("GET", harness.APP_PORT, "/health", host=LAN_IP, ca_file=p.ca_file)
            self.assertEqual((status, body), (200, b"OK"))

            # The setup page, opened locally, points the phone at the LAN address.
            status, headers, page = request("GET", harness.SETUP_PORT, "/?local=1")
            self.assertEqual(status, 200)
            self.assertEqual(header(headers, "Content-Type"), "text/html; charset=utf-8")
            page = page.decode("utf-8")
            profile_url = f"http://{LAN_IP}:8765{PROFILE_PATH}"
            self.assertIn(f'href="{profile_url}"', page)
            self.assertIn(f'href="https://{LAN_IP}:8766/?pair={p.pair_key}"', page)
            self.assertIn(f"size=360x360&data=http%3A%2F%2F{LAN_IP}%3A8765%2FLanternquill-CA.mobileconfig", page)

            # Following the page's link gives the profile, which carries the CA.
            link = re.search(r'href="http://([^":/]+):(\d+)(/[^"]*)"', page)
            self.assertIsNotNone(link)
            status, headers, body = request("GET", int(link.group(2)), link.group(3), host=link.group(1))
            self.assertEqual(status, 200)
            self.assertEqual(header(headers, "Content-Type"), "application/x-apple-aspen-config")
            self.assertEqual(header(headers, "Content-Disposition"),
                             'attachment; filename="Lanternquill-CA.mobileconfig"')
            profile = plistlib.loads(body)
            payload = profile["PayloadContent"][0]
            self.assertEqual(payload["PayloadType"], "com.apple.security.root")
            self.assertEqual(payload["PayloadContent"], pem_der(p.ca_file))
            self.assertEqual(profile["PayloadType"], "Configuration")

    def test_second_start_keeps_the_ca_and_issues_a_new_server_certificate(self):
        data = tempfile.mkdtemp(prefix="lq-enrol-")
        self.addCleanup(shutil.rmtree, data, True)
        with Program(data_dir=data) as p:
            first_ca = pem_der(p.ca_file)
            server_file = os.path.join(p.folder, "lan-cert", "server-10_77_0_2.pem")
            first_server = pem_der(server_file)
        wait_ports_free()
        with Program(data_dir=data) as p:
            self.assertEqual(pem_der(p.ca_file), first_ca)
            self.assertNotEqual(pem_der(server_file), first_server)
            code, out = s_client(p.ca_file, LAN_IP)
            self.assertEqual(code, 0, out)
            _, _, body = request("POST", harness.SETUP_PORT, PROFILE_PATH + "?ts=1", body=b"x")
            self.assertEqual(plistlib.loads(body)["PayloadContent"][0]["PayloadContent"], first_ca)

    def test_ca_key_of_another_certificate_ends_start_up(self):
        data = tempfile.mkdtemp(prefix="lq-enrol-")
        self.addCleanup(shutil.rmtree, data, True)
        with Program(data_dir=data) as p:
            key_file = os.path.join(p.folder, "lan-cert", "ca-key.pem")
        subprocess.run(["openssl", "genrsa", "-traditional", "-out", key_file, "2048"],
                       check=True, capture_output=True)
        wait_ports_free()
        p = Program(data_dir=data).start(wait_for="Press Enter to close.")
        try:
            self.assertEqual(p.lines[-2:], [
                "[ERROR] certificate: sign server certificate: CA private key does not match the CA certificate",
                "Press Enter to close.",
            ])
            self.assertEqual(p.press_enter(None), 0)
        finally:
            p.stop()


class LANChoiceTest(unittest.TestCase):
    """The program in a namespace of its own, with interfaces made for the case."""

    def start_with_links(self, commands):
        scratch = tempfile.mkdtemp(prefix="lq-lan-")
        self.addCleanup(shutil.rmtree, scratch, True)
        wrapper = os.path.join(scratch, "run-in-netns")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nset -e\nip link set lo up\n")
            f.write("".join(f"ip {c}\n" for c in commands))
            f.write(f'exec "{os.path.abspath(harness.BINARY)}"\n')
        os.chmod(wrapper, 0o755)
        with open(wrapper + ".sh", "w") as f:
            f.write(f'#!/bin/sh\nexec unshare --net -- "{wrapper}"\n')
        os.chmod(wrapper + ".sh", 0o755)
        with mock.patch.object(harness, "BINARY", wrapper + ".sh"):
            return Program().start(wait_for=re.compile(r"^\[1/5\] LAN IP:|^\[ERROR\]"))

    def test_private_address_on_a_later_interface_wins(self):
        cases = [
            # A down interface with a private address, a public address before a
            # private one: the private one on the up interface wins.
            ([
                "link add lqa0 type veth peer name lqa1",
                "link add lqb0 type veth peer name lqb1",
                "addr add 10.0.0.5/24 dev lqa0",
                "addr add 203.0.113.7/24 dev lqa1",
                "addr add 169.254.7.7/16 dev lqb1",
                "addr add 192.168.1.20/24 dev lqb0",
                "link set lqa1 up", "link set lqb0 up", "link set lqb1 up",
            ], "[1/5] LAN IP: 192.168.1.20"),
            # No private address on an up interface: the public one is the fallback.
            ([
                "link add lqa0 type veth peer name lqa1",
                "addr add 10.0.0.5/24 dev lqa0",
                "addr add 100.64.0.7/10 dev lqa1",
                "link set lqa1 up",
            ], "[1/5] LAN IP: 100.64.0.7"),
        ]
        for commands, want in cases:
            with self.subTest(want=want):
                p = self.start_with_links(commands)
                try:
                    self.assertIn(want, p.lines)
                finally:
                    p.stop()


if __name__ == "__main__":
    unittest.main()
