"""The server spine seen from outside: start-up texts, configuration, the connection loop,
authentication, routing quirks and the exact bytes of answers."""
import os
import re
import socket
import struct
import time
import unittest

from tests.blackbox.harness import BUILD, DEFAULT_AUTH, ROOT, UNAUTHORIZED, Instance, json_answer, recv_all, too_many

BANNER_TOP = ("╔══════════════════════════════════════════════╗\n"
              "║  Cindervox v1.0.6 — AI Agent Sandbox        ║\n")
BANNER_BOTTOM = ("║  TLS: use nginx/caddy reverse proxy          ║\n"
                 "║  Binary: ~186KB  Dependencies: 0             ║\n"
                 "╚══════════════════════════════════════════════╝\n")


UNKNOWN = json_answer(404, "Not Found", '{"ok":false,"error":"unknown endpoint"}')


def wait_next_second():
    time.sleep(int(time.time()) + 1 - time.time() + 0.02)


class RoutingTest(unittest.TestCase):
    """One basic-mode server shared by the routing cases."""

    @classmethod
    def setUpClass(cls):
        cls.srv = Instance(mode="basic")

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def test_preflight_needs_no_credentials(self):
        raw = self.srv.raw("OPTIONS /api/exec HTTP/1.1\r\nOrigin: http://x\r\n\r\n")
        self.assertEqual(raw, json_answer(200, "OK", "{}"))

    def test_missing_credentials_get_fixed_401(self):
        self.assertEqual(self.srv.raw("GET /api/health HTTP/1.1\r\n\r\n"), UNAUTHORIZED)
        self.assertEqual(self.srv.get("/api/health", auth="Basic d3Jvbmc6cGFzcw==").raw, UNAUTHORIZED)

    def test_unknown_endpoint_exact_bytes(self):
        self.assertEqual(self.srv.get("/about").raw, UNKNOWN)

    def test_every_answer_line_ends_with_crlf(self):
        for path in ("/", "/api/health", "/api/audit", "/api/agents", "/api/policy", "/nope"):
            r = self.srv.get(path)
            head = r.raw.partition(b"\r\n\r\n")[0]
            self.assertNotIn(b"\n", head.replace(b"\r\n", b""), path)
            self.assertEqual(len(head.split(b"\r\n")), 6, path)
            self.assertEqual(int(r.headers["Content-Length"]), len(r.body), path)

    def test_credentials_come_from_the_header_block_and_match_exactly(self):
        ok = lambda auth: self.srv.get("/api/health", auth=auth).status
        self.assertEqual(ok("Bearer lanternfish-bearer-0000"), 200)
        self.assertEqual(self.srv.get("/api/health", auth="Bearer lanternfish-bearer-0000x").raw, UNAUTHORIZED)
        self.assertEqual(ok("Bearer lanternfish-bearer-000"), 401)
        self.assertEqual(ok(DEFAULT_AUTH + "trailing"), 401)
        # Header names are case-insensitive in HTTP.
        r = self.srv.raw("GET /api/health HTTP/1.1\r\nauthorization: %s\r\n\r\n" % DEFAULT_AUTH)
        self.assertTrue(r.startswith(b"HTTP/1.1 200 OK\r\n"), r[:40])
        # A line in the body is no header.
        for line in ("Authorization: Bearer lanternfish-bearer-0000", "Authorization: " + DEFAULT_AUTH):
            r = self.srv.post("/api/health", '{"x":1}\r\n%s\r\n' % line, auth=None)
            self.assertEqual(r.raw, UNAUTHORIZED)

    def test_unknown_host_names_are_misdirected(self):
        # A DNS-rebinding page reaches the server under its own name.
        rebound = self.srv.get("/api/health", headers={"Host": "evil.example:7575"})
        self.assertEqual(rebound.raw, json_answer(421, "Misdirected Request",
                         '{"ok":false,"error":"unknown host name (see server_names= in /etc/cindervox/config)"}'))
        self.assertEqual(self.srv.raw("OPTIONS /api/exec HTTP/1.1\r\nHost: evil.example\r\n\r\n")[:12], b"HTTP/1.1 421")
        for host in ("127.0.0.1:7575", "[::1]:7575", "LOCALHOST", socket.gethostname()):
            self.assertEqual(self.srv.get("/api/health", headers={"Host": host}).status, 200, host)
        r = self.srv.raw("GET /api/health HTTP/1.1\r\nAuthorization: %s\r\n\r\n" % DEFAULT_AUTH)
        self.assertTrue(r.startswith(b"HTTP/1.1 200 OK\r\n"), r[:40])  # no Host at all

    def test_cross_site_forms_and_navigations_are_refused_and_audited(self):
        evil = {"Origin": "http://evil.example", "Content-Type": "text/plain"}
        refused = json_answer(403, "Forbidden", '{"ok":false,"error":"cross-site request refused"}')
        self.assertEqual(self.srv.request("POST", "/api/profile", body='{"profile":2,"x":"="}', headers=evil).raw, refused)
        self.assertEqual(self.srv.request("POST", "/api/exec", body='{"cmd":"id"}', headers=evil).raw, refused)
        self.assertEqual(self.srv.get("/api/health", headers={"Sec-Fetch-Mode": "navigate"}).raw, refused)
        self.assertEqual(self.srv.get("/api/health").json()["profile"], "strict")
        entries = self.srv.get("/api/audit?agent=system").json()["entries"]
        self.assertTrue(any(e.endswith('[system] BLOCK CROSS_SITE "POST /api/profile" exit=0 dur=0ms\n') for e in entries), entries)
        # A preflighted type, the server's own page and clients without Origin pass.
        self.assertEqual(self.srv.post("/api/profile", '{"profile":0}', headers={"Origin": "http://evil.example"}).status, 200)
        own = {"Origin": "http://localhost", "Content-Type": "text/plain"}
        self.assertEqual(self.srv.request("POST", "/api/profile", body='{"profile":0}', headers=own, content_type=None).status, 200)
        self.assertEqual(self.srv.request("POST", "/api/profile", body='{"profile":0}', content_type=None).status, 200)

    def test_page_is_served_at_its_exact_paths_only(self):
        # The program carries the page deflated: what it serves is the embedder's plain
        # pieces joined with the credential, byte for byte, and sent as it is.
        with open(os.path.join(ROOT, BUILD, "generated", "admin_page_pieces.h"), encoding="utf-8") as f:
            pieces = re.findall(r'R"EMBED\((.*?)\)EMBED"', f.read(), re.S)
        credential = DEFAULT_AUTH.split(" ", 1)[1]
        for path in ("/", "/index.html"):
            page = self.srv.get(path)
            self.assertEqual((page.status, page.headers["Content-Type"]), (200, "text/html"), path)
            self.assertNotIn("Content-Encoding", page.headers)
            self.assertTrue(page.body == credential.join(pieces).encode(), path)
        for path in ("/favicon.ico", "/about", "/index.htm", "//"):
            self.assertEqual(self.srv.get(path).raw, UNKNOWN, path)

    def test_routes_are_exact_paths_and_other_methods_get_405_with_allow(self):
        for method, path in (("GET", "/api/healthz"), ("GET", "/api/healthcheck-typo"), ("POST", "/api/executioner"),
                             ("POST", "/api/exec/"), ("DROP", "/x"), ("DELETE", "/api/anything")):
            self.assertEqual(self.srv.request(method, path, body="{}" if method == "POST" else None).raw, UNKNOWN, path)
        for method, path, allow in (("POST", "/api/health", "GET"), ("GET", "/api/exec", "POST"), ("HEAD", "/api/health", "GET"),
                                    ("PUT", "/api/health", "GET"), ("DELETE", "/api/policy", "GET, POST"),
                                    ("GET", "/api/sandbox", "DELETE")):
            r = self.srv.request(method, path, body="{}" if method in ("POST", "PUT") else None)
            self.assertEqual(r.raw, json_answer(405, "Method Not Allowed", '{"ok":false,"error":"method not allowed"}',
                                                extra="Allow: %s\r\n" % allow), (method, path))
        # A query belongs to no path.
        self.assertEqual(self.srv.get("/api/health?x=1").status, 200)

    def test_malformed_request_line_gets_400(self):
        for line in ("GET /api/health", "GET  /api/health HTTP/1.1", "GET /api/health HTTP/1.1 extra"):
            raw = self.srv.raw("%s\r\nAuthorization: %s\r\n\r\n" % (line, DEFAULT_AUTH))
            self.assertEqual(raw, json_answer(400, "Bad Request", '{"ok":false,"error":"malformed request line"}'), line)

    def test_request_split_inside_header_block_is_read_whole(self):
        # The router answers from the whole header block: the credential after the split counts.
        for method, status in (("POST", b"HTTP/1.1 405 Method Not Allowed\r\n"), ("GET", b"HTTP/1.1 200 OK\r\n")):
            head = ("%s /api/health HTTP/1.1\r\nHost: localhost\r\n" % method).encode()
            rest = ("Authorization: %s\r\n\r\n" % DEFAULT_AUTH).encode()
            raw = self.srv.raw(head + rest, split=len(head), delay=0.2)
            self.assertTrue(raw.startswith(status), raw[:60])

    def test_silent_client_is_dropped_and_next_served(self):
        silent = self.srv.connect()
        silent.settimeout(10)
        started = time.time()
        r = self.srv.get("/api/health")
        self.assertEqual(r.status, 200)
        self.assertEqual(recv_all(silent), b"")
        self.assertLess(time.time() - started, 6)
        silent.close()

    def test_post_stalled_inside_headers_is_dropped_without_answer(self):
        s = self.srv.connect()
        s.settimeout(10)
        s.sendall(b"POST /api/health HTTP/1.1\r\nHost: x\r\n")
        started = time.time()
        self.assertEqual(recv_all(s), b"")
        self.assertLess(time.time() - started, 6)
        s.close()
        self.assertEqual(self.srv.get("/api/health").status, 200)

    def test_client_closing_before_reading_leaves_server_alive(self):
        for _ in range(5):
            self.srv.pace()
            s = self.srv.connect()
            s.sendall(("GET / HTTP/1.1\r\nAuthorization: %s\r\n\r\n" % DEFAULT_AUTH).encode())
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        time.sleep(0.2)
        self.assertTrue(self.srv.alive())
        self.assertEqual(self.srv.get("/api/health").status, 200)

    def test_every_server_descriptor_is_close_on_exec(self):
        self.srv.get("/api/health")
        pid = server_pid(self.srv)
        fds = [int(fd) for fd in os.listdir("/proc/%d/fd" % pid) if int(fd) > 2]
        self.assertTrue(fds)
        for fd in fds:
            with open("/proc/%d/fdinfo/%d" % (pid, fd)) as f:
                flags = int(next(l for l in f if l.startswith("flags:")).split()[1], 8)
            self.assertTrue(flags & 0o2000000, "fd %d lacks O_CLOEXEC" % fd)


class ResetTest(unittest.TestCase):
    """Only DELETE /api/sandbox resets; a DELETE of any other path leaves the sandbox as it was."""

    def test_only_delete_of_the_sandbox_resets(self):
        srv = Instance()
        try:
            self.assertEqual(srv.exec("echo hi", agent="keeper").status, 200)
            wrote = srv.post("/api/write", '{"path":"/tmp/kept.txt","content":"kept"}', headers={"X-Agent": "keeper"})
            self.assertEqual(wrote.status, 200)
            for method, path in (("DELETE", "/api/anything"), ("DELETE", "/api/sandbox/"), ("DROP", "/x"),
                                 ("DELETE", "/"), ("POST", "/api/sandbox")):
                self.assertIn(srv.request(method, path).status, (404, 405), (method, path))
                health = srv.get("/api/health").json()
                self.assertEqual((health["total_execs"], health["agents_count"]), (1, 1), (method, path))
            kept = srv.post("/api/read", '{"path":"/tmp/kept.txt"}', headers={"X-Agent": "keeper"})
            self.assertEqual(kept.json()["content"], "kept")
            self.assertNotIn("RESET", "".join(srv.get("/api/audit").json()["entries"]))

            self.assertEqual(srv.request("DELETE", "/api/sandbox").raw,
                             json_answer(200, "OK", '{"ok":true,"message":"sandbox reset"}'))
            health = srv.get("/api/health").json()
            self.assertEqual((health["total_execs"], health["agents_count"]), (0, 0))
            gone = srv.post("/api/read", '{"path":"/tmp/kept.txt"}', headers={"X-Agent": "keeper"})
            self.assertEqual(gone.status, 404)
        finally:
            srv.cleanup()


class GlobalLimitTest(unittest.TestCase):
    def test_21st_request_in_a_second_is_refused(self):
        with Instance(mode="basic") as srv:
            wait_next_second()
            answers = []
            for i in range(21):
                if i % 2:
                    answers.append(srv.raw("OPTIONS / HTTP/1.1\r\n\r\n", pace=False))
                else:
                    answers.append(srv.raw("GET /api/health HTTP/1.1\r\n\r\n", pace=False))
            self.assertEqual(answers[0], UNAUTHORIZED)
            self.assertEqual(answers[18], UNAUTHORIZED)
            self.assertEqual(answers[19], json_answer(200, "OK", "{}"))
            self.assertEqual(answers[20], too_many("rate limit exceeded", 1))
            # Strangers have a window of their own: the authenticated window is untouched.
            second = int(time.time())
            self.assertEqual(srv.get("/api/health", pace=False).status, 200)
            if int(time.time()) == second:
                self.assertEqual(srv.raw("GET /api/health HTTP/1.1\r\n\r\n", pace=False)[:12], b"HTTP/1.1 429")
            wait_next_second()
            self.assertEqual(srv.raw("OPTIONS / HTTP/1.1\r\n\r\n", pace=False), json_answer(200, "OK", "{}"))


def server_pid(inst):
    # unshare execs sh, which execs the server: the harness's child is the server itself.
    return inst.proc.pid


LANDLOCK_LINE = re.compile(r"\[Cindervox\] Landlock (ABI \d+ ACTIVE \(files[^)]*\)|unavailable on this kernel)\n")
LAYERS_LINE = re.compile(r"║  Layers: [a-z ]+║\n")


def without_layer_lines(console):
    """The console with the Landlock probe line and the banner's Layers line taken out
    (each is checked on its own: both depend on what the kernel offers)."""
    assert LANDLOCK_LINE.match(console), console
    return LAYERS_LINE.sub("", LANDLOCK_LINE.sub("", console, count=1), count=1)


class StartupTest(unittest.TestCase):
    def test_kernel_mode_banner_and_messages(self):
        with Instance(mode="kernel") as srv:
            self.assertRegex(srv.console(), LAYERS_LINE)
            self.assertEqual(without_layer_lines(srv.console()), (
                "[Cindervox] Kernel isolation ACTIVE (ns + chroot + rlimits)\n"
                "[Cindervox] Audit log: /var/log/cindervox/audit.log\n"
                "[Cindervox] No policy.conf found, using defaults\n"
                "[Cindervox] Using default auth (terox:wickerpod)\n"
                "[Cindervox] Using default bearer token\n"
                + BANNER_TOP +
                "║  Port: 7575  Auth: Basic + Bearer            ║\n"
                "║  Isolation: KERNEL (ns + chroot + rlimits)   ║\n"
                + BANNER_BOTTOM +
                "[Cindervox] Listening on port 7575...\n"
                "[Cindervox] Dashboard: http://localhost:7575/\n"
                "[Cindervox] API: POST http://localhost:7575/api/exec\n"))
            # The jail is mounted on this directory in the server's own mount namespace only.
            self.assertEqual(os.listdir(srv.path("terox")), ["jail"])
            self.assertEqual(os.listdir(srv.path("terox", "jail")), [])

    def test_basic_mode_falls_back_to_tmp_audit_log(self):
        with Instance(mode="basic") as srv:
            out = without_layer_lines(srv.console())
            self.assertTrue(out.startswith(
                "[Cindervox] WARNING: Running as non-root. Using basic isolation (blacklist + rlimits).\n"
                "[Cindervox] Rootless namespaces ACTIVE (user + pid + mount + net + ipc, jail)\n"
                "[Cindervox] No cgroup controller delegated: per-process memory limits only\n"
                "[Cindervox] Audit log: /tmp/cindervox_audit.log\n"), out)
            self.assertIn("║  Isolation: BASIC + rootless namespaces       ║\n", out)
            self.assertEqual(os.listdir(srv.path("terox")), [])
            self.assertTrue(os.path.exists(srv.path("tmp", "cindervox_audit.log")))

    def test_no_writable_audit_destination_uses_stdout(self):
        # /tmp owned by root and not world-writable: the nobody user can write nowhere.
        srv = Instance(mode="basic", extra_setup="chmod 0755 /tmp")
        try:
            self.assertIn("[Cindervox] Audit log: stdout (no file persistence)\n", srv.console())
            self.assertEqual(srv.get("/api/health").status, 200)
        finally:
            srv.cleanup()

    def test_closed_console_pipe_does_not_end_the_server(self):
        # Audit entries go to standard output here; its reader takes one byte and leaves.
        setup = ("chmod 0755 /tmp; mkfifo /mnt/console; (head -c 1 /mnt/console >/dev/null) & "
                 "exec >/mnt/console")
        srv = Instance(mode="basic", extra_setup=setup, wait_for_port=False)
        try:
            for _ in range(3):
                self.assertEqual(srv.request("DELETE", "/api/sandbox").status, 200)
            self.assertTrue(srv.alive())
        finally:
            srv.cleanup()

    def test_port_and_credential_from_crlf_configuration(self):
        with Instance(mode="basic", port=8080,
                      files={"config": "ops:password1\r\nport=8080\r\n", "token": "abc \r\n"}) as srv:
            out = srv.console()
            self.assertIn("[Cindervox] Port configured:\n8080\n"
                          "[Cindervox] Auth config loaded from /etc/cindervox/config\n"
                          "[Cindervox] Bearer token loaded from /etc/cindervox/token\n", out)
            self.assertIn("║  Port: 8080  Auth: Basic + Bearer", out)
            self.assertIn("[Cindervox] Listening on port 8080...\n"
                          "[Cindervox] Dashboard: http://localhost:8080/\n"
                          "[Cindervox] API: POST http://localhost:8080/api/exec\n", out)
            self.assertEqual(srv.get("/api/health", auth="Basic b3BzOnBhc3N3b3JkMQ==").status, 200)
            self.assertEqual(srv.get("/api/health").status, 401)
            self.assertEqual(srv.get("/api/health", auth="Bearer abc").status, 200)

    def test_numbers_out_of_range_are_ignored_and_defaults_stand(self):
        config = ("port=70000\nmax_connections=3\nmax_concurrent_runs=100\n"
                  "# sizes\nworkspace_mb=0\nworkspace_total_mb=99999999\n")
        with Instance(mode="kernel", files={"config": config}) as srv:
            out = srv.console()
            for line in ("line 1: port must be a whole number from 1 to 65535", "line 2: max_connections must be a whole number from 16 to 16384",
                         "line 3: max_concurrent_runs must be a whole number from 1 to 64", "line 5: workspace_mb must be a whole number from 1 to 1048576",
                         "line 6: workspace_total_mb must be a whole number from 1 to 1048576"):
                self.assertIn("[Cindervox] /etc/cindervox/config %s; ignored\n" % line, out)
            self.assertNotIn("Port configured", out)
            self.assertIn("[Cindervox] Listening on port 7575...\n", out)
            self.assertEqual(srv.get("/api/health").status, 200)
            # The file is written back with every capacity that differs from its default:
            # none does.
            self.assertEqual(srv.post("/api/config", '{"username":"ops","password":"secret99"}').status, 200)
            with open(srv.path("etc", "config"), "rb") as f:
                self.assertEqual(f.read(), b"ops:secret99\nport=7575\n")

    def test_port_in_use_ends_the_server_with_status_1(self):
        with Instance(mode="basic", wait_for_port=False,
                      extra_setup="python3 -c 'import socket,time,os\n"
                      "s=socket.socket(); s.bind((\"0.0.0.0\",7575)); s.listen(1)\n"
                      "os.fork() and os._exit(0)\ntime.sleep(8)' &\nsleep 0.3") as srv:
            self.assertEqual(srv.proc.wait(timeout=10), 1)
            out = srv.console()
            self.assertTrue(out.endswith("[ERROR] bind() failed\n"
                                         "[ERROR] Cannot listen on port 7575; is another program using it? Exiting.\n"), out)
            self.assertNotIn("Listening on port", out)


if __name__ == "__main__":
    unittest.main()
