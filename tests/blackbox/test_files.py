"""The file endpoints as an agent uses them: POST /api/write, /api/read and /api/list with
any bytes, parts of files, modes, appends, new folders and listings, checked against what
the agent's own commands see in the jail; their refusals name the cause; and the workspace
stays the boundary for every path and for every directory a write makes. Each case runs in
kernel isolation (server as root) and in basic isolation with rootless namespaces (server as
uid 65534).

The instance takes files of up to 2 MiB and gives each agent a 16 MiB workspace (1,024
inodes), so the limits are reached quickly; each case uses an agent of its own, so one
case's files do not fill another's workspace.
"""
import base64
import hashlib
import json
import os
import unittest

from tests.blackbox.harness import Instance

FILE_MAX = 2 * 1024 * 1024
BODY_MAX = 196608 + (FILE_MAX + 2) // 3 * 4
CONFIG = "max_file_bytes=%d\nworkspace_mb=16\n" % FILE_MAX
PERMISSIVE = {"policy.conf": "[config]\nprofile=2\n", "config": CONFIG}


class Files:
    mode = None

    @classmethod
    def setUpClass(cls):
        cls.inst = Instance(mode=cls.mode, files=PERMISSIVE)

    @classmethod
    def tearDownClass(cls):
        cls.inst.cleanup()

    def call(self, route, agent, **fields):
        return self.inst.post(route, json.dumps(fields), headers={"X-Agent": agent})

    def answer(self, route, agent, **fields):
        r = self.call(route, agent, **fields)
        self.assertEqual(r.status, 200, r.raw[:300])
        return r.json()

    def refused(self, route, agent, status, message, **fields):
        r = self.call(route, agent, **fields)
        self.assertEqual((r.status, r.json()), (status, {"ok": False, "error": message}), fields)

    def ok(self, cmd, agent):
        r = self.inst.exec(cmd, agent=agent)
        self.assertEqual(r.status, 200, r.raw[:300])
        out = r.json()
        self.assertEqual(out["exit_code"], 0, out)
        return out["stdout"]

    def test_large_text_and_binary_arrive_whole(self):
        text = "".join("line %06d of a report\n" % i for i in range(5000))  # 120 KB
        self.assertEqual(len(text), 120000)
        written = self.answer("/api/write", "big", path="/tmp/report.txt", content=text)
        self.assertEqual(written, {"ok": True, "path": "/tmp/report.txt", "bytes_written": 120000, "size": 120000})
        self.assertEqual(self.ok("wc -c < report.txt; tail -n 1 report.txt", "big"), "120000\nline 004999 of a report\n")
        data = os.urandom(1024 * 1024)
        written = self.answer("/api/write", "big", path="/tmp/blob.bin", content=base64.b64encode(data).decode(),
                              encoding="base64")
        self.assertEqual((written["bytes_written"], written["size"]), (len(data), len(data)))
        self.assertEqual(self.ok("sha256sum blob.bin", "big"), "%s  blob.bin\n" % hashlib.sha256(data).hexdigest())
        back = self.answer("/api/read", "big", path="/tmp/blob.bin", encoding="base64")
        self.assertEqual((back["size"], back["bytes"], back["encoding"], back["eof"]), (len(data), len(data), "base64", True))
        self.assertNotIn("lossy", back)
        self.assertEqual(base64.b64decode(back["content"], validate=True), data)

    def test_append_mode_new_folders_and_empty_files(self):
        self.answer("/api/write", "maker", path="/tmp/log.txt", content="one\n")
        appended = self.answer("/api/write", "maker", path="/tmp/log.txt", content="two\n", append=True)
        self.assertEqual((appended["bytes_written"], appended["size"]), (4, 8))
        self.assertEqual(self.ok("cat log.txt", "maker"), "one\ntwo\n")
        script = "#!/bin/sh\necho ran as $(id -u)\n"
        self.answer("/api/write", "maker", path="/tmp/tools/bin/run.sh", content=script, mode="0755")
        self.answer("/api/write", "maker", path="/tmp/tools/empty", content="")
        uid = self.ok("id -u", "maker").strip()
        self.assertEqual(self.ok("tools/bin/run.sh", "maker"), "ran as %s\n" % uid)
        stats = self.ok("stat -c '%n %F %u %a %s' tools/bin/run.sh tools/empty log.txt; stat -c '%n %F %u %a' tools tools/bin",
                        "maker")
        self.assertEqual(stats.splitlines(), ["tools/bin/run.sh regular file %s 755 %d" % (uid, len(script)),
                                              "tools/empty regular empty file %s 644 0" % uid,
                                              "log.txt regular file %s 644 8" % uid,
                                              "tools directory %s 755" % uid, "tools/bin directory %s 755" % uid])
        # A mode given for an existing file applies to it; one with special bits is refused.
        self.answer("/api/write", "maker", path="/tmp/log.txt", content="three\n", mode="600")
        self.assertEqual(self.ok("stat -c %a log.txt; cat log.txt", "maker"), "600\nthree\n")
        self.refused("/api/write", "maker", 400, "mode may not set setuid, setgid or sticky bits",
                     path="/tmp/log.txt", content="x", mode="4755")
        self.refused("/api/write", "maker", 400, 'mode must be octal text of 3 or 4 digits, such as "0644"',
                     path="/tmp/log.txt", content="x", mode=755)
        self.assertEqual(self.ok("cat log.txt", "maker"), "three\n")

    def test_over_the_limit_nothing_is_written(self):
        over = "x" * (FILE_MAX + 1)
        self.refused("/api/write", "limits", 413, "file too large (%d bytes, limit %d)" % (FILE_MAX + 1, FILE_MAX),
                     path="/tmp/new/over.txt", content=over)
        self.refused("/api/write", "limits", 413, "file too large (%d bytes, limit %d)" % (FILE_MAX + 1, FILE_MAX),
                     path="/tmp/over.bin", content=base64.b64encode(over.encode()).decode(), encoding="base64")
        self.answer("/api/write", "limits", path="/tmp/grows.txt", content="y" * (FILE_MAX - 10))
        self.refused("/api/write", "limits", 413, "file too large (%d bytes, limit %d)" % (FILE_MAX + 1, FILE_MAX),
                     path="/tmp/grows.txt", content="z" * 11, append=True)
        self.assertEqual(self.ok("ls; wc -c < grows.txt", "limits"), "grows.txt\n%d\n" % (FILE_MAX - 10))
        # Beyond the body limit the request is refused before it is read.
        r = self.inst.raw(("POST /api/write HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic dGVyb3g6d2lja2VycG9k\r\n"
                           "Content-Length: %d\r\n\r\n" % (BODY_MAX + 1)).encode())
        self.assertIn(b'"request body too large (limit %d bytes)"' % BODY_MAX, r)

    def test_a_full_workspace_is_refused_and_leaves_nothing(self):
        # 15 of the workspace's 16 MiB taken; then neither a new file nor an append fits.
        self.ok("head -c 8M /dev/zero > f1; head -c 7M /dev/zero > f2", "filler")
        self.answer("/api/write", "filler", path="/tmp/small.txt", content="keep")
        self.refused("/api/write", "filler", 507, "workspace full", path="/tmp/more.bin", content="m" * (FILE_MAX - 100))
        self.refused("/api/write", "filler", 507, "workspace full", path="/tmp/small.txt", content="a" * (FILE_MAX - 100),
                     append=True)
        self.assertEqual(self.ok("ls; cat small.txt", "filler"), "f1\nf2\nsmall.txt\nkeep")

    def test_parts_of_a_file_and_bytes_that_are_not_text(self):
        self.answer("/api/write", "reader", path="/tmp/digits", content="0123456789")
        part = self.answer("/api/read", "reader", path="/tmp/digits", offset=3, length=4)
        self.assertEqual(part, {"ok": True, "path": "/tmp/digits", "size": 10, "offset": 3, "bytes": 4,
                                "encoding": "utf-8", "content": "3456", "eof": False})
        tail = self.answer("/api/read", "reader", path="/tmp/digits", offset=8)
        self.assertEqual((tail["content"], tail["bytes"], tail["eof"]), ("89", 2, True))
        past = self.answer("/api/read", "reader", path="/tmp/digits", offset=50, length=5)
        self.assertEqual((past["content"], past["bytes"], past["eof"]), ("", 0, True))
        raw = bytes([99, 97, 102, 195, 169, 32, 255, 1, 10])
        self.answer("/api/write", "reader", path="/tmp/raw.bin", content=base64.b64encode(raw).decode(), encoding="base64")
        text = self.answer("/api/read", "reader", path="/tmp/raw.bin")
        self.assertEqual((text["content"], text["lossy"]), ("caf\u00e9 \ufffd\u0001\n", True))
        exact = self.answer("/api/read", "reader", path="/tmp/raw.bin", encoding="base64", offset=3, length=2)
        self.assertEqual(base64.b64decode(exact["content"]), "\u00e9".encode())
        self.assertNotIn("lossy", self.answer("/api/read", "reader", path="/tmp/digits"))
        # A part whose end would cut a character stops before it; the next part starts there.
        cut = self.answer("/api/read", "reader", path="/tmp/raw.bin", length=4)
        self.assertEqual((cut["content"], cut["bytes"], cut["eof"]), ("caf", 3, False))
        self.assertNotIn("lossy", cut)
        self.refused("/api/read", "reader", 400, "offset must be a whole number of at least 0", path="/tmp/digits", offset=-1)
        self.refused("/api/write", "reader", 400, "content is not valid base64 (standard alphabet, padded, no line breaks)",
                     path="/tmp/bad", content="AAA", encoding="base64")

    def test_reads_are_bounded_by_the_limit_and_the_answer_buffer(self):
        self.ok("head -c %d /dev/zero > zeros; head -c %d /dev/zero | tr '\\0' a > long.txt" % (FILE_MAX, FILE_MAX + 10), "bounds")
        # Text of control bytes escapes six to one: past the answer buffer, so refused whole.
        room = (FILE_MAX + 2) // 3 * 4 + 2
        self.refused("/api/read", "bounds", 413,
                     'text answer too large (%d bytes, limit %d): read the file with "encoding":"base64", '
                     "or in parts with offset and length" % (6 * FILE_MAX + 2, room), path="/tmp/zeros")
        zeros = self.answer("/api/read", "bounds", path="/tmp/zeros", encoding="base64")
        self.assertEqual(base64.b64decode(zeros["content"]), b"\0" * FILE_MAX)
        # At most max_file_bytes at once; the answer says where it stopped.
        first = self.answer("/api/read", "bounds", path="/tmp/long.txt")
        self.assertEqual((first["size"], first["bytes"], first["eof"], len(first["content"])),
                         (FILE_MAX + 10, FILE_MAX, False, FILE_MAX))
        rest = self.answer("/api/read", "bounds", path="/tmp/long.txt", offset=first["bytes"])
        self.assertEqual((rest["content"], rest["eof"]), ("a" * 10, True))

    def test_list_entries_and_bounds(self):
        self.ok("mkdir -p -m 755 proj/src; printf 12345 > proj/a.txt; chmod 640 proj/a.txt; ln -s a.txt proj/ln; "
                "mkfifo -m 644 proj/pipe; touch -d @1700000000 proj/a.txt", "lister")
        listing = self.answer("/api/list", "lister", path="/tmp/proj")
        entries = sorted(listing["entries"], key=lambda e: e["name"])
        self.assertEqual([(e["name"], e["type"], e["mode"]) for e in entries],
                         [("a.txt", "file", "0640"), ("ln", "link", "0777"), ("pipe", "other", "0644"),
                          ("src", "dir", "0755")])
        self.assertEqual((entries[0]["size"], entries[0]["mtime"], entries[1]["size"]), (5, 1700000000, 5))
        self.assertEqual((listing["path"], listing["count"], listing["truncated"]), ("/tmp/proj", 4, False))
        top = self.answer("/api/list", "lister")
        self.assertEqual((top["path"], [e["name"] for e in top["entries"]]), ("/tmp", ["proj"]))
        self.assertEqual(self.answer("/api/list", "lister", path="/tmp/proj/src/"), {
            "ok": True, "path": "/tmp/proj/src/", "entries": [], "count": 0, "truncated": False})
        self.ok("mkdir many && cd many && seq -f f%04g 1001 | xargs touch", "lister")
        many = self.answer("/api/list", "lister", path="/tmp/many")
        self.assertEqual((many["count"], len(many["entries"]), many["truncated"]), (1000, 1000, True))
        self.ok("rm many/f0001", "lister")
        self.assertEqual(self.answer("/api/list", "lister", path="/tmp/many")["truncated"], False)
        self.refused("/api/list", "lister", 404, "no such directory: /tmp/nothing", path="/tmp/nothing")
        self.refused("/api/list", "lister", 400, "not a directory: /tmp/proj/a.txt", path="/tmp/proj/a.txt")
        audit = self.inst.get("/api/audit?agent=lister").json()["entries"]
        self.assertTrue(any(' LIST OK "/tmp/proj"' in e for e in audit), audit[-3:])

    def test_errors_name_their_cause(self):
        self.ok("mkdir d; echo x > f; mkfifo p", "errors")
        cases = [
            ("/api/read", {"path": "/tmp/nothing"}, 404, "no such file: /tmp/nothing"),
            ("/api/read", {"path": "/tmp/no/file"}, 404, "no such directory: /tmp/no"),
            ("/api/read", {"path": "/tmp/d"}, 400, "is a directory: /tmp/d"),
            ("/api/read", {"path": "/tmp/f/x"}, 400, "not a directory: /tmp/f"),
            ("/api/read", {"path": "/tmp/p"}, 400, "not a regular file: /tmp/p"),
            ("/api/write", {"path": "/tmp/d", "content": "x"}, 400, "is a directory: /tmp/d"),
            ("/api/write", {"path": "/tmp/d/", "content": "x"}, 400, "is a directory: /tmp/d/"),
            ("/api/write", {"path": "/tmp/f/new/x", "content": "x"}, 400, "not a directory: /tmp/f"),
            ("/api/write", {"path": "/tmp/p", "content": "x"}, 400, "not a regular file: /tmp/p"),
            ("/api/write", {"path": "/tmp/x"}, 400, "missing content field"),
            ("/api/write", {"path": "/tmp/" + "n" * 250, "content": "x"}, 400, "path too long (255 bytes, limit 250)"),
            ("/api/write", {"path": "/tmp/a\u0000b", "content": "x"}, 400, "path must not contain a NUL byte"),
        ]
        for route, fields, status, message in cases:
            self.refused(route, "errors", status, message, **fields)
        self.assertEqual(self.ok("ls", "errors"), "d\nf\np\n")

    def test_the_workspace_stays_the_boundary(self):
        self.ok("e=/etc; ln -s $e/passwd planted; ln -s $e out; ln -s / root; mkdir real", "edge")
        for route in ("/api/write", "/api/read", "/api/list"):
            fields = {"content": "owned"} if route == "/api/write" else {}
            self.refused(route, "edge", 403, "path traversal not allowed", path="/tmp/../etc/passwd", **fields)
            self.refused(route, "edge", 403, "path traversal not allowed", path="/tmp/real/../../etc", **fields)
            self.refused(route, "edge", 403, "path must start with /tmp/", path="/etc/passwd", **fields)
            self.refused(route, "edge", 403, "symbolic links not allowed: /tmp/out", path="/tmp/out/passwd", **fields)
            self.refused(route, "edge", 403, "symbolic links not allowed: /tmp/root", path="/tmp/root/etc/x/y", **fields)
        self.refused("/api/write", "edge", 403, "symbolic links not allowed: /tmp/planted", path="/tmp/planted", content="x")
        self.refused("/api/read", "edge", 403, "symbolic links not allowed: /tmp/planted", path="/tmp/planted")
        self.refused("/api/list", "edge", 403, "symbolic links not allowed: /tmp/out", path="/tmp/out")
        # Directories a write makes stay below a link too: none appears where it points.
        self.refused("/api/write", "edge", 403, "symbolic links not allowed: /tmp/out", path="/tmp/out/made/deep", content="x")
        self.assertIn("root:x:0:0", self.ok("cd /etc && cat passwd", "edge"))
        self.assertEqual(self.ok("ls -d /etc/made /made 2>&1 | wc -l; ls real", "edge"), "2\n")
        for host in ("/etc/made", "/etc/x", self.inst.path("ov", "etc-up", "made"), self.inst.path("ov", "etc-up", "x")):
            self.assertFalse(os.path.exists(host), host)

    def test_agents_see_only_their_own_files(self):
        self.answer("/api/write", "owner-a", path="/tmp/secret/s.txt", content="only a")
        self.refused("/api/read", "owner-b", 404, "no such directory: /tmp/secret", path="/tmp/secret/s.txt")
        self.refused("/api/list", "owner-b", 404, "no such directory: /tmp/secret", path="/tmp/secret")
        self.assertEqual([e["name"] for e in self.answer("/api/list", "owner-b")["entries"]], [])


class KernelFiles(Files, unittest.TestCase):
    mode = "kernel"


class RootlessFiles(Files, unittest.TestCase):
    mode = "basic"


class PlainLandlockFiles(Files, unittest.TestCase):
    """Plain basic isolation: the agent's /tmp is its directory under /tmp/cindervox-ws,
    which has no size bound of its own."""
    mode = "plain"
    test_a_full_workspace_is_refused_and_leaves_nothing = None


if __name__ == "__main__":
    unittest.main()
