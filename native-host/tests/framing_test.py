"""The host as the browser sees it: start-up, log file, frames in and out,
shutdown."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import hosttest  # noqa: E402
from hosttest import frame, frames  # noqa: E402

BUFFER_LINE = "IO buffer reader created with buffer size of 65536."
START_LINE = "Chrome native messaging host started. Native byte order: LittleEndian."
EXIT_LINE = "Chrome native messaging host exited."


class StartupAndShutdown(hosttest.HostTestCase):
    def test_empty_input(self):
        run = self.run_host(b"")
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stdout, b"")
        self.assertEqual(run.messages(), [START_LINE, BUFFER_LINE, "Stdin closed.", EXIT_LINE])
        self.assertEqual([e.level for e in run.entries], ["TRACE"] * 4)
        self.assertEqual(run.entries[0].file, "main.cpp")

    def test_tmpdir_forms(self):
        for tmpdir in (self.tmpdir + "/", self.tmpdir + "//./", self.tmpdir + "/sub/.."):
            os.makedirs(self.tmpdir + "/sub", exist_ok=True)
            run = hosttest.run_host(b"", tmpdir=tmpdir)
            self.assertEqual(run.returncode, 0)
        log = hosttest.read_log(self.tmpdir)
        self.assertEqual(log.count(START_LINE), 3, "every form names the same log file")

    def test_unset_or_empty_tmpdir_logs_to_tmp(self):
        path = os.path.join("/tmp", hosttest.LOG_NAME)
        if os.path.islink(path) or (os.path.exists(path) and os.stat(path).st_uid != os.geteuid()):
            self.skipTest("/tmp holds a log file that is not ours")
        for value in (None, ""):
            before = os.path.getsize(path) if os.path.exists(path) else 0
            run = hosttest.run_host(b"", env={"TMPDIR": value})
            self.assertEqual(run.returncode, 0)
            self.assertEqual(run.stderr, b"")
            self.assertGreater(os.path.getsize(path), before)

    def test_log_is_appended_and_only_its_owner_reads_it(self):
        path = os.path.join(self.tmpdir, hosttest.LOG_NAME)
        with open(path, "w") as f:
            f.write("earlier run\n")
        os.chmod(path, 0o644)  # as an older host left it
        self.run_host(b"")
        self.assertTrue(hosttest.read_log(self.tmpdir).startswith("earlier run\nTRACE: "))
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        os.remove(path)
        old = os.umask(0)  # the mode is the host's own, not the umask's
        try:
            self.run_host(b"")
        finally:
            os.umask(old)
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)

    def assert_fallback(self, run, reason_fragment):
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stdout, b"", "standard output carries frames only")
        entries = hosttest.parse_log(run.stderr.decode())
        first = entries[0]
        self.assertEqual(first.level, "ERROR")
        prefix = "Unable to create and/or open log file. Will log to Stdout and Stderr. Error: "
        self.assertTrue(first.message.startswith(prefix), first.message)
        self.assertIn(reason_fragment, first.message)
        self.assertEqual(entries[1].message, START_LINE)
        self.assertEqual(entries[-1].message, EXIT_LINE)

    def test_fallback_when_directory_is_missing(self):
        missing = os.path.join(self.tmp, "nope")
        run = hosttest.run_host(b"", tmpdir=missing)
        self.assert_fallback(run, "open %s/%s: no such file or directory" % (missing, hosttest.LOG_NAME))

    def test_planted_link_or_foreign_file_is_refused(self):
        victim = os.path.join(self.tmp, "bashrc")
        with open(victim, "w") as f:
            f.write("precious\n")
        path = os.path.join(self.tmpdir, hosttest.LOG_NAME)
        os.symlink(victim, path)
        run = self.run_host(b"")
        self.assert_fallback(run, path)
        with open(victim) as f:
            self.assertEqual(f.read(), "precious\n")
        # A FIFO would block the open until someone reads it; a hard link
        # would append to the linked file.
        os.remove(path)
        os.mkfifo(path)
        run = self.run_host(b"", timeout=20)
        self.assert_fallback(run, "no such device or address")
        os.remove(path)
        os.link(victim, path)
        run = self.run_host(b"")
        self.assert_fallback(run, "file has more than one link")
        with open(victim) as f:
            self.assertEqual(f.read(), "precious\n")

    def test_a_shared_log_of_another_user_leaves_a_log_per_user_beside_it(self):
        # The host of a second user on the machine, whose shared log belongs
        # to the first: opened by root (who could, but must not, write to it)
        # and by user 65534, whom its mode keeps out.
        if os.geteuid() != 0:
            self.skipTest("making a file of another user needs root")
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", hosttest.HOST]
        cases = [("root, the log another user's", 65534, None, 0),
                 ("a user the log's mode keeps out", 0, nobody, 65534)]
        for name, owner, command, uid in cases:
            with self.subTest(name):
                # Where the other user can reach it, as /tmp is.
                tmpdir = tempfile.mkdtemp(prefix="lindenmoor-shared-")
                self.addCleanup(shutil.rmtree, tmpdir, True)
                os.chmod(tmpdir, 0o1777)
                shared = os.path.join(tmpdir, hosttest.LOG_NAME)
                with open(shared, "w") as f:
                    f.write("first user's page\n")
                os.chmod(shared, 0o600)
                os.chown(shared, owner, owner)
                run = hosttest.run_host(b"", tmpdir=tmpdir, command=command)
                self.assertEqual(run.returncode, 0)
                own = os.path.join(tmpdir, "lindenmoor-chromeext-log-%d.txt" % uid)
                note = "The log file %s belongs to another user: this host logs to %s instead." % (shared, own)
                self.assertEqual([e.message for e in hosttest.parse_log(run.stderr.decode())], [note])
                with open(shared) as f:
                    self.assertEqual(f.read(), "first user's page\n")
                with open(own) as f:
                    messages = [e.message for e in hosttest.parse_log(f.read())]
                self.assertEqual(messages, [note, START_LINE, BUFFER_LINE, "Stdin closed.", EXIT_LINE])
                info = os.stat(own)
                self.assertEqual((info.st_uid, info.st_mode & 0o777), (uid, 0o600))
                helped = hosttest.run_host(b"", tmpdir=tmpdir, command=(command or [hosttest.HOST]) + ["--help"])
                self.assertIn("The log of every run: %s\n" % own, helped.stdout.decode())

    def test_hook_or_child_does_not_inherit_log(self):
        # The log descriptor is close-on-exec: checked through /proc while the
        # host waits for input.
        proc = subprocess.Popen([hosttest.HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                env=dict(os.environ, TMPDIR=self.tmpdir), cwd=self.tmp)
        try:
            log = []
            for _ in range(200):
                for fd in os.listdir("/proc/%d/fd" % proc.pid):
                    try:
                        if os.readlink("/proc/%d/fd/%s" % (proc.pid, fd)).endswith(hosttest.LOG_NAME):
                            log.append(fd)
                    except FileNotFoundError:
                        pass
                if log:
                    break
                time.sleep(0.01)
            self.assertTrue(log)
            with open("/proc/%d/fdinfo/%s" % (proc.pid, log[0])) as f:
                flags = f.read()
            fdflags = int([l for l in flags.splitlines() if l.startswith("flags:")][0].split()[1], 8)
            self.assertTrue(fdflags & 0o2000000, "O_CLOEXEC")
            self.assertTrue(fdflags & 0o2000, "O_APPEND")
        finally:
            proc.communicate(b"")


class Framing(hosttest.HostTestCase):
    def framing_errors(self, run):
        """Errors of the reading loop and the records; the publishing steps
        that follow each body log their own failures for these bare bodies."""
        return [e.message for e in run.entries
                if e.level == "ERROR" and e.file in ("framing.cpp", "message.cpp")]

    def trace_sizes(self, run):
        return [m for m in run.messages() if m.startswith(("Message size in bytes", "Read "))]

    def framing_errors(self, run):
        """Errors of reading and decoding; each body is published after that,
        and what publishing logs is not the concern here."""
        return [e.message for e in run.entries
                if e.level == "ERROR" and e.file in ("framing.cpp", "message.cpp")]

    def test_42_byte_body(self):
        body = b'{"multipartid":"abcdefghijklmnopqrstu12"} '
        self.assertEqual(len(body), 42)
        run = self.run_host(b"\x2a\x00\x00\x00" + body)
        self.assertEqual(self.trace_sizes(run), ["Message size in bytes: 42", "Read 42 bytes out of announced 42."])
        self.assertIn("iMsg.Multipart: false, iMsg.MultipartID: abcdefghijklmnopqrstu12, iMsg.MultipartNext: false",
                      run.messages())
        self.assertEqual(self.framing_errors(run), [])

    def test_several_frames_in_order(self):
        run = self.run_host(frames(*({"multipartid": "m%d" % i} for i in range(5))))
        ids = [m for m in run.messages() if m.startswith("iMsg.")]
        self.assertEqual(ids, ["iMsg.Multipart: false, iMsg.MultipartID: m%d, iMsg.MultipartNext: false" % i
                               for i in range(5)])

    def test_frames_split_over_many_writes(self):
        data = frames({"multipartid": "x1"}, {"multipartid": "x2"})
        proc = subprocess.Popen([hosttest.HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                env=dict(os.environ, TMPDIR=self.tmpdir), cwd=self.tmp)
        for i in range(len(data)):
            proc.stdin.write(data[i:i + 1])
            proc.stdin.flush()
        proc.communicate()
        entries = hosttest.parse_log(hosttest.read_log(self.tmpdir))
        ids = [e.message for e in entries if e.message.startswith("iMsg.")]
        self.assertEqual([i.split("MultipartID: ")[1].split(",")[0] for i in ids], ["x1", "x2"])

    def test_exactly_buffer_size_and_one_more(self):
        filler = lambda n: b'{"multipartid":"' + b"a" * (n - 18) + b'"}'
        exact, over = filler(65536), filler(65537)
        self.assertEqual((len(exact), len(over)), (65536, 65537))
        run = self.run_host(frame(exact) + frame(over) + frame({"multipartid": "after"}))
        self.assertEqual(self.framing_errors(run)[0],
                         "Message size of 65537 exceeds buffer size of 65536. Message will be truncated "
                         "and is unlikely to unmarshal to JSON.")
        self.assertEqual(len([e for e in run.errors() if "exceeds" in e]), 1)
        sizes = self.trace_sizes(run)
        self.assertEqual(sizes[:4], ["Message size in bytes: 65536", "Read 65536 bytes out of announced 65536.",
                                     "Message size in bytes: 65537", "Read 65536 bytes out of announced 65537."])
        self.assertIn("iMsg.Multipart: false, iMsg.MultipartID: after, iMsg.MultipartNext: false", run.messages())

    def test_huge_announcement_reserves_no_memory(self):
        run = self.run_host(b"\xff\xff\xff\xff" + b"{}")
        self.assertEqual(run.returncode, 0)
        self.assertIn("Read 2 bytes out of announced 4294967295.", run.messages())

    def test_cut_off_inputs(self):
        cases = [
            (b"", []),
            (b"\x2a\x00", []),
            (b"\x2a\x00\x00\x00" + b'{"a":"bcd"', ["Message size in bytes: 42", "Read 10 bytes out of announced 42."]),
            (b"\x00\x00\x00\x00", ["Message size in bytes: 0", "Read 0 bytes out of announced 0."]),
        ]
        for data, want in cases:
            with self.subTest(data=data):
                run = self.run_host(data)
                self.assertEqual(run.returncode, 0)
                self.assertEqual(self.trace_sizes(run), want)
                self.assertEqual(run.messages()[-2:], ["Stdin closed.", EXIT_LINE])
                if want:
                    errors = self.framing_errors(run)
                    self.assertEqual(len(errors), 1, errors)
                    self.assertTrue(errors[0].startswith("Unable to unmarshal json to struct: "))

    def test_read_failure_inside_a_body_is_fatal(self):
        # A directory as standard input: the prefix read fails like end of
        # input. A read failure inside a body needs a descriptor that fails
        # later: EIO is hard to provoke, so a non-blocking empty pipe (EAGAIN)
        # after the prefix stands in.
        r, w = os.pipe()
        os.write(w, b"\x10\x00\x00\x00")
        os.set_blocking(r, False)
        proc = subprocess.run([hosttest.HOST], stdin=r, capture_output=True,
                              env=dict(os.environ, TMPDIR=self.tmpdir), cwd=self.tmp)
        os.close(r)
        os.close(w)
        self.assertEqual(proc.returncode, 1)
        entries = hosttest.parse_log(hosttest.read_log(self.tmpdir))
        self.assertEqual(entries[-1].level, "ERROR")
        self.assertIn("read /dev/stdin: resource temporarily unavailable", entries[-1].message)
        self.assertNotIn(EXIT_LINE, [e.message for e in entries])


if __name__ == "__main__":
    hosttest.main()
