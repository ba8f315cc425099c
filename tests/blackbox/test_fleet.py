"""Black-box tests of fleet-dashboard: start-up messages, the fleet file, the login check
on the header block, the one page for every path, and how the connection loop copes with
peers that stall, trickle, vanish, crowd the table, or arrive while another copy holds the port."""
import os
import socket
import struct
import subprocess
import threading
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
TOO_LARGE = (b"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\n"
             b"Content-Length: 36\r\nConnection: close\r\n\r\nRequest header block over 4095 bytes")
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
                opened = {fd: os.readlink(os.path.join(fd_dir, fd)) for fd in os.listdir(fd_dir)
                          if int(fd) > 2}
                kinds = sorted(target.split(":")[0] if target.startswith("socket:") else target
                               for target in opened.values())
                self.assertEqual(kinds, ["anon_inode:[eventpoll]", "socket", "socket"])
                for fd in opened:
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

    def test_accepts_credential_at_line_end_or_before_blank(self):
        cases = {
            "CR LF": "GET / HTTP/1.1\r\n" + GOOD + "\r\n\r\n",
            "LF": "GET / HTTP/1.1\n" + GOOD + "\n\n",
            "blank": "GET / HTTP/1.1\r\n" + GOOD + " \r\n\r\n",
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
            "as the request line": self.inst.raw(GOOD + "\n\n", pace=False),
            "longer token": get(self.inst, GOOD + "x"),
            "shorter token": get(self.inst, GOOD[:-1]),
            "sandbox login": get(self.inst, "Authorization: Basic dGVyb3g6d2lja2VycG9k"),
            "wrong first header": get(self.inst, "Authorization: Basic d3Jvbmc6d3Jvbmc=", GOOD),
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

    def test_header_block_of_at_most_4095_bytes_else_431(self):
        def padded(block_len, after=""):
            # A filler header before the credential makes the block block_len bytes long.
            start = "GET / HTTP/1.1\r\nX-Pad: "
            end = "\r\n" + GOOD + "\r\n\r\n"
            return start + "p" * (block_len - len(start) - len(end)) + end + after

        self.assertTrue(is_page(self.inst.raw(padded(4095), pace=False)))
        self.assertEqual(self.inst.raw(padded(4096), pace=False), TOO_LARGE)
        # A peer that keeps sending past the limit still receives the whole 431.
        self.assertEqual(self.inst.raw(padded(6000, "q" * 2000), pace=False), TOO_LARGE)

    def test_request_in_parts_is_answered_once_its_header_block_is_complete(self):
        request = "GET / HTTP/1.1\r\nHost: localhost\r\n" + GOOD + "\r\n\r\n"
        cuts = {
            "Authorization in the second part": request.index("Authorization"),
            "inside the credential": request.index(CREDENTIAL) + 5,
            "inside the empty line": len(request) - 1,
        }
        for name, cut in cuts.items():
            with self.subTest(name):
                self.assertTrue(is_page(self.inst.raw(request, pace=False, split=cut, delay=0.5)))

    def test_body_larger_than_the_buffer_does_not_cut_the_page(self):
        # The server reads and drops the rest of the body after its answer: closing with
        # unread input would reset the connection and lose the part of the page still
        # waiting for room in this peer's small receive window.
        body = "x" * 65536
        s = self.inst.ns.socket()
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(10)
            s.connect(("127.0.0.1", PORT))
            s.sendall(("POST / HTTP/1.1\r\n" + GOOD + "\r\nContent-Length: %d\r\n\r\n" % len(body)
                       + body).encode())
            raw = harness.recv_all(s)
        finally:
            s.close()
        self.assertEqual(raw, get(self.inst, GOOD))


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


def closed_after(sock, trickle=None, limit=15.0):
    """Seconds until the server closes sock, which receives nothing before that; trickle:
    one byte sent every that many seconds meanwhile."""
    started = time.time()
    sock.settimeout(trickle or limit)
    while time.time() - started < limit:
        try:
            if sock.recv(1) != b"":
                raise AssertionError("an answer came to a peer that sent no whole request")
            return time.time() - started
        except socket.timeout:
            try:
                sock.send(b"X")
            except OSError:
                return time.time() - started
        except ConnectionResetError:
            return time.time() - started
    raise AssertionError("still open after %s s" % limit)


class FleetPeers(unittest.TestCase):
    """Connections are served side by side; a slow or silent peer costs the others nothing."""

    def test_silent_connections_do_not_delay_a_logged_in_request(self):
        with fleet() as inst:
            silent = inst.idle_connections(20)
            try:
                started = time.time()
                page = get(inst, GOOD)
                self.assertLess(time.time() - started, 1.0)
                self.assertTrue(is_page(page))
            finally:
                for s in silent:
                    s.close()

    def test_peers_without_a_whole_request_are_closed_at_their_deadline(self):
        with fleet() as inst:
            silent = inst.connect()
            partial = inst.connect()
            partial.sendall(("GET / HTTP/1.1\r\n" + GOOD + "\r\n").encode())
            trickling = inst.connect()
            trickling.sendall(b"G")
            waited = {}
            threads = [threading.Thread(target=lambda n=n, s=s, t=t: waited.__setitem__(n, closed_after(s, t)))
                       for n, s, t in (("silent", silent, None), ("partial", partial, None),
                                       ("trickling", trickling, 0.5))]
            try:
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
            finally:
                for s in (silent, partial, trickling):
                    s.close()
            # Two seconds of silence end the first two; a byte every half second keeps the
            # third going until its ten seconds are up.
            self.assertTrue(1.5 < waited["silent"] < 4.0, waited)
            self.assertTrue(1.5 < waited["partial"] < 4.0, waited)
            self.assertTrue(9.0 < waited["trickling"] < 13.0, waited)
            self.assertTrue(is_page(get(inst, GOOD)))

    def test_a_full_table_drops_its_oldest_connection(self):
        with fleet() as inst:
            idle = inst.idle_connections(65)
            try:
                idle[0].settimeout(2.0)
                self.assertEqual(idle[0].recv(1), b"")
                idle[1].settimeout(0.3)
                with self.assertRaises(socket.timeout):
                    idle[1].recv(1)
                # The request takes the place of the oldest that is left.
                self.assertTrue(is_page(get(inst, GOOD)))
                self.assertEqual(idle[1].recv(1), b"")
            finally:
                for s in idle:
                    s.close()

    def test_peer_that_closes_before_reading_does_not_end_server(self):
        request = ("GET / HTTP/1.1\r\n" + GOOD + "\r\n\r\n").encode()
        with fleet() as inst:
            # Every answer is written to a peer that is already gone.
            for reset in (False, True, True, False, True):
                s = inst.connect()
                s.sendall(request)
                s.shutdown(socket.SHUT_WR)
                if reset:
                    # A reset after the FIN leaves the server's end with a broken pipe.
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
            time.sleep(0.5)
            self.assertTrue(inst.alive(), inst.console())
            self.assertTrue(is_page(get(inst, GOOD)))


if __name__ == "__main__":
    unittest.main()
