"""Black-box tests of fleet-dashboard: start-up messages, the fleet file, the login check
on the header block, the one page for every path, and how the single-threaded loop copes with
peers that stall, vanish, or arrive while another copy holds the port."""
import os
import socket
import struct
import subprocess
import time
import unittest

from tests.blackbox import harness

PORT = 8888
CREDENTIAL = "YWRtaW46d2lja2VycG9k"  # admin:wickerpod
GOOD = "Authorization: Basic " + CREDENTIAL
READY = "Login: "
DEFAULT_LOGIN = "Login: admin / wickerpod\n"
WARNING = ("[Fleet] WARNING: no login line in /etc/cindervox/fleet; "
           "using the default login admin:wickerpod\n")
BANNER = ("=" * 40 + "\n" + "  Cindervox Fleet Dashboard\n" + "  No libc. No dependencies.\n"
          + "=" * 40 + "\n")
REFUSAL = (b"HTTP/1.1 401 Unauthorized\r\n"
           b"WWW-Authenticate: Basic realm=\"Cindervox Fleet\"\r\n"
           b"Content-Type: text/plain\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"
           b"Unauthorized")


def fleet(files=None):
    return harness.Instance(program="fleet-dashboard", port=PORT, ready_text=READY, files=files)


def get(inst, *header_lines, path="/", line_end="\r\n"):
    lines = ["GET %s HTTP/1.1" % path, "Host: localhost"] + list(header_lines)
    return inst.raw(line_end.join(lines) + line_end + line_end, pace=False)


def is_page(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    return (head == (b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                     b"Connection: close\r\nContent-Length: %d" % len(body))
            and body.startswith(b"<!DOCTYPE html>")
            and body.endswith(b"</html>\n"))


def sandbox_list(raw):
    """The script's table of sandboxes, as the page carries it."""
    body = raw.partition(b"\r\n\r\n")[2].decode()
    start = body.index("const S=[") + len("const S=[")
    return body[start:body.index("];", start)]


class FleetStartup(unittest.TestCase):
    def test_console_shows_banner_page_size_and_login(self):
        with fleet() as inst:
            page = get(inst, GOOD)
            self.assertTrue(is_page(page))
            self.assertEqual(inst.console(),
                             BANNER + WARNING + "HTML page built:\n%d\n" % len(page)
                             + "Cindervox Fleet Dashboard on http://localhost:\n8888\n" + DEFAULT_LOGIN)

    def test_second_copy_on_same_port_reports_bind_error_and_exits_one(self):
        with fleet() as inst:
            second = subprocess.run(
                ["nsenter", "--net=/proc/%d/ns/net" % inst.proc.pid,
                 harness.binary("fleet-dashboard")],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=10)
            out = second.stdout.decode()
            self.assertEqual(second.returncode, 1)
            self.assertTrue(out.startswith(BANNER + WARNING + "HTML page built:\n"), out)
            self.assertTrue(out.endswith("ERROR: bind() failed on port \n8888\n"), out)
            self.assertNotIn("Login:", out)
            # The first copy keeps its port and keeps serving.
            self.assertTrue(is_page(get(inst, GOOD)))

    def test_every_descriptor_is_close_on_exec(self):
        with fleet() as inst:
            silent = inst.connect()  # held open, so the accepted socket exists too
            try:
                time.sleep(0.3)
                fd_dir = "/proc/%d/fd" % inst.proc.pid
                sockets = [fd for fd in os.listdir(fd_dir)
                           if os.readlink(os.path.join(fd_dir, fd)).startswith("socket:")]
                self.assertEqual(len(sockets), 2)
                for fd in sockets:
                    with open("/proc/%d/fdinfo/%s" % (inst.proc.pid, fd)) as f:
                        flags = int(f.read().split("flags:")[1].split()[0], 8)
                    self.assertTrue(flags & 0o2000000, "fd %s lacks close-on-exec" % fd)
            finally:
                silent.close()


class FleetFile(unittest.TestCase):
    """/etc/cindervox/fleet names the sandboxes the page watches."""

    def test_file_replaces_built_in_sandboxes_with_own_logins(self):
        text = ("# the fleet\r\n"
                "east http://10.1.0.2:7575/ ops:pa55:w0rd\r\n"
                "west   http://10.1.0.3:7575\r\n"
                "bad-line\n"
                "evil http://x'+alert(1)+'\n"
                "north https://box.example:8443 u:p\n")
        with fleet({"fleet": text}) as inst:
            page = get(inst, GOOD)
            self.assertTrue(is_page(page))
            self.assertEqual(sandbox_list(page),
                             "{u:'http://10.1.0.2:7575',n:'east',a:'Basic b3BzOnBhNTU6dzByZA=='},"
                             "{u:'http://10.1.0.3:7575',n:'west'},"
                             "{u:'https://box.example:8443',n:'north',a:'Basic dTpw'}")
            self.assertEqual(page.count(b'<div class="card" id="c'), 3)
            self.assertNotIn(b"sandbox-01", page)
            self.assertNotIn(b"alert", page)
            console = inst.console()
            self.assertIn("Fleet file: line skipped (want: name url [user:password]):\n4\n"
                          "Fleet file: line skipped (want: name url [user:password]):\n5\n"
                          "Fleet sandboxes from /etc/cindervox/fleet:\n3\n", console)
            # The logins reach only a browser that passed the fleet login.
            self.assertEqual(get(inst), REFUSAL)

    def test_without_usable_entries_the_built_in_pair_stays(self):
        for name, files in (("no file", None), ("comments only", {"fleet": "# none yet\n"})):
            with self.subTest(name), fleet(files) as inst:
                self.assertEqual(sandbox_list(get(inst, GOOD)),
                                 "{u:'http://localhost:7575',n:'sandbox-01'},"
                                 "{u:'http://192.168.77.2:7575',n:'sandbox-02'}")
                said = "Fleet file names no sandbox; watching the built-in ones\n"
                self.assertEqual(said in inst.console(), files is not None)

    def test_a_file_it_may_not_read_is_named_on_the_console(self):
        inst = harness.Instance(program="fleet-dashboard", port=PORT, ready_text=READY, mode="basic",
                                files={"fleet": "east http://10.1.0.2:7575\n"},
                                extra_setup="chmod 600 /etc/cindervox/fleet")
        try:
            self.assertIn("Fleet file /etc/cindervox/fleet cannot be read (EACCES); "
                          "watching the built-in ones\n", inst.console())
            self.assertIn(b"n:'sandbox-01'", get(inst, GOOD))
        finally:
            inst.cleanup()

    def test_at_most_sixteen_sandboxes(self):
        text = "".join("s%d http://10.2.0.%d:7575\n" % (i, i + 2) for i in range(20))
        with fleet({"fleet": text}) as inst:
            page = get(inst, GOOD)
            self.assertEqual(page.count(b'<div class="card" id="c'), 16)
            self.assertIn(b"id=\"c15\"", page)
            self.assertIn("Fleet file: sandboxes beyond the table ignored:\n4\n"
                          "Fleet sandboxes from /etc/cindervox/fleet:\n16\n", inst.console())


class FleetLogin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = fleet()

    @classmethod
    def tearDownClass(cls):
        cls.inst.cleanup()

    def test_accepts_credential_at_line_end_blank_or_end_of_data(self):
        cases = {
            "CR LF": "GET / HTTP/1.1\r\n" + GOOD + "\r\n\r\n",
            "LF": "GET / HTTP/1.1\n" + GOOD + "\n\n",
            "blank": "GET / HTTP/1.1\r\n" + GOOD + " \r\n\r\n",
            "end of data": "GET / HTTP/1.1\r\n" + GOOD,
        }
        for name, req in cases.items():
            with self.subTest(name):
                self.assertTrue(is_page(self.inst.raw(req, pace=False)))

    def test_header_name_and_scheme_in_any_case(self):
        for header in ("authorization: Basic ", "AUTHORIZATION: basic ", "Authorization:BASIC\t"):
            with self.subTest(header):
                self.assertTrue(is_page(get(self.inst, header + CREDENTIAL)))

    def test_refuses_with_exact_401_text(self):
        cases = {
            "no header": get(self.inst),
            "bearer": get(self.inst, "Authorization: Bearer " + CREDENTIAL),
            "other header name": get(self.inst, "X-Authorization: Basic " + CREDENTIAL),
            "in the body": self.inst.raw(
                "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n%s\r\n" % (len(GOOD) + 2, GOOD),
                pace=False),
            "as the request line": self.inst.raw(GOOD + "\n", pace=False),
            "longer token": get(self.inst, GOOD + "x"),
            "shorter token": get(self.inst, GOOD[:-1]),
            "sandbox login": get(self.inst, "Authorization: Basic dGVyb3g6d2lja2VycG9k"),
            "wrong first header": get(self.inst, "Authorization: Basic d3Jvbmc6d3Jvbmc=", GOOD),
            "truncated": self.inst.raw("GET / HTTP/1.1\r\n" + GOOD[:-1], pace=False),
        }
        for name, raw in cases.items():
            with self.subTest(name):
                self.assertEqual(raw, REFUSAL)
                self.assertEqual(len(raw), 155)

    def test_any_authorised_request_gets_the_same_page(self):
        reference = get(self.inst, GOOD)
        self.assertTrue(is_page(reference))
        # CR LF ends the header's lines only; the page keeps its own LF line ends.
        self.assertNotIn(b"\r", reference.partition(b"\r\n\r\n")[2])
        others = {
            "favicon": get(self.inst, GOOD, path="/favicon.ico"),
            "api path": get(self.inst, GOOD, path="/api/health?x=1"),
            "post with body": self.inst.raw(
                "POST /api/exec HTTP/1.1\r\n" + GOOD + "\r\nContent-Length: 12\r\n\r\n"
                '{"cmd":"ls"}', pace=False),
        }
        for name, raw in others.items():
            with self.subTest(name):
                self.assertEqual(raw, reference)

    def test_only_the_first_read_of_4095_bytes_counts(self):
        def padded(total_before):
            # A filler header that puts the credential's first byte at total_before.
            start = "GET / HTTP/1.1\r\nX-Pad: "
            prefix = start + "p" * (total_before - len(start) - len("\r\n" + GOOD) + len(CREDENTIAL))
            return prefix + "\r\n" + GOOD + "\r\n\r\n" + "q" * 2000, len(prefix + "\r\n" + GOOD)

        beyond, cred_end = padded(4100)
        self.assertGreater(cred_end - len(CREDENTIAL), 4095)
        self.assertEqual(self.inst.raw(beyond, pace=False), REFUSAL)
        # Ends exactly at the last byte read: the data ends after the credential.
        at_edge, cred_end = padded(4095 - len(CREDENTIAL))
        self.assertEqual(cred_end, 4095)
        self.assertTrue(is_page(self.inst.raw(at_edge, pace=False)))
        # One byte of the credential falls outside the first read.
        cut, cred_end = padded(4096 - len(CREDENTIAL))
        self.assertEqual(cred_end, 4096)
        self.assertEqual(self.inst.raw(cut, pace=False), REFUSAL)


class FleetConfiguredLogin(unittest.TestCase):
    """A login line in the fleet file replaces the default login."""

    def test_configured_login_opens_the_page_and_the_default_no_longer_does(self):
        configured = "b3BzOm4zdy1wYXNz"  # ops:n3w-pass
        text = "# fleet\nlogin ops:n3w-pass\neast http://10.1.0.2:7575\n"
        with fleet({"fleet": text}) as inst:
            self.assertTrue(is_page(get(inst, "Authorization: Basic " + configured)))
            self.assertEqual(get(inst, GOOD), REFUSAL)
            body = "Authorization: Basic " + configured + "\r\n"
            self.assertEqual(inst.raw("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n%s"
                                      % (len(body), body), pace=False), REFUSAL)
            console = inst.console()
            self.assertIn("[Fleet] Login from /etc/cindervox/fleet\n", console)
            self.assertNotIn("WARNING", console)
            self.assertNotIn("n3w-pass", console)
            self.assertTrue(console.endswith("Login: from /etc/cindervox/fleet\n"), console)
            # The page's own login never reaches the page.
            self.assertNotIn(configured.encode(), get(inst, "Authorization: Basic " + configured))


class FleetPeers(unittest.TestCase):
    """The loop serves one peer at a time; none may stop it for good."""

    def test_silent_peer_is_dropped_and_next_one_served(self):
        with fleet() as inst:
            silent = inst.connect()
            silent.settimeout(10)
            time.sleep(0.2)
            started = time.time()
            page = get(inst, GOOD)
            waited = time.time() - started
            self.assertTrue(is_page(page))
            self.assertGreater(waited, 1.0)
            self.assertLess(waited, 5.0)
            self.assertEqual(harness.recv_all(silent), b"")
            silent.close()

    def test_peer_that_closes_before_reading_does_not_end_server(self):
        request = ("GET / HTTP/1.1\r\n" + GOOD + "\r\n\r\n").encode()
        with fleet() as inst:
            # The server is held by a silent peer while the others send their requests
            # and go away, so every answer is written to a peer that is already gone.
            blocker = inst.connect()
            time.sleep(0.2)
            for reset in (False, True, True, False, True):
                s = inst.connect()
                s.sendall(request)
                s.shutdown(socket.SHUT_WR)
                if reset:
                    # A reset after the FIN leaves the server's end with a broken pipe.
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
            time.sleep(0.2)
            blocker.close()
            time.sleep(0.5)
            self.assertTrue(inst.alive(), inst.console())
            self.assertTrue(is_page(get(inst, GOOD)))

if __name__ == "__main__":
    unittest.main()
