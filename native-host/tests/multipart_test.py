"""Multipart pages through the running host: the spool files in the
temporary directory, the replies, the log lines, and the pages published."""

import json
import os
import resource
import signal
import stat

import hosttest
from hosttest import frame, frames, page, write_hook

SPOOL_PREFIX = "lindenmoor_hugocontent_"
KEPT_PREFIX = "lindenmoor_kept_"


def part(message_id, content, final=False, **fields):
    """A part of a multipart transfer. A non-final part carries nothing that
    the host uses besides the identifier and the content."""
    message = {"multipart": True, "multipartid": message_id, "multipartnext": not final,
               "hugocontent": content}
    message.update(fields)
    return message


def next_message(message_id):
    return {"action": "nextMessage", "actionid": message_id}


def redirect(path):
    return {"action": "redirect", "actionid": path}


class MultipartTestCase(hosttest.HostTestCase):
    def setUp(self):
        super().setUp()
        self.repo = self.make_repo()
        self.published = os.path.join(self.tmp, "published")
        # The hook marks every page that was published.
        write_hook(self.repo, '#!/bin/sh\necho x >> "%s"\n' % self.published)

    def final(self, message_id, content, name="page.md", **fields):
        """The final part of a transfer, carrying the page's other fields."""
        message = page(self.repo, name=name, content=content)
        message.update(part(message_id, content, final=True), **fields)
        return message

    def spool(self, message_id):
        return os.path.join(self.tmpdir, SPOOL_PREFIX + message_id)

    def read_spool(self, message_id):
        with open(self.spool(message_id), "rb") as f:
            return f.read()

    def spool_names(self):
        return sorted(n for n in os.listdir(self.tmpdir) if n.startswith(SPOOL_PREFIX))

    def publish_count(self):
        if not os.path.exists(self.published):
            return 0
        with open(self.published) as f:
            return len(f.read().split())

    def errors_without_hook(self, run):
        return [e for e in run.errors() if not e.startswith("ERROR Combined output")]

    def check_page_bodies(self, expected):
        """The bodies of the content files written, {name: body}."""
        for name, body in expected.items():
            with open(os.path.join(self.repo, "content", name), encoding="utf-8") as f:
                text = f.read()
            self.assertTrue(text.startswith("+++\n"), text[:80])
            self.assertEqual(text.split("+++\n", 2)[2], body, name)


class AssemblyTest(MultipartTestCase):
    def test_interleaved_transfers(self):
        host = self.start_host()
        host.send(part("A", "A1 "))
        self.assertEqual(host.reply(), next_message("A"))
        host.send(part("B", "B1 ", gitpath="/ignored", protocol="ignored"))
        self.assertEqual(host.reply(), next_message("B"))
        self.assertEqual((self.read_spool("A"), self.read_spool("B")), (b"A1 ", b"B1 "))
        self.assertEqual(stat.S_IMODE(os.stat(self.spool("A")).st_mode), 0o600 & ~current_umask())

        host.send(self.final("A", "A2", name="a.md"))
        self.assertEqual(host.reply(), redirect("/a.md"))
        self.assertEqual(self.spool_names(), [SPOOL_PREFIX + "B"])
        self.assertEqual(self.read_spool("B"), b"B1 ")
        host.send(self.final("B", "B2", name="b.md"))
        self.assertEqual(host.reply(), redirect("/b.md"))
        run = host.finish()

        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.replies(), [])
        self.assertEqual(self.spool_names(), [])
        self.assertEqual(self.errors_without_hook(run), [])
        self.assertEqual(self.publish_count(), 2)
        self.check_page_bodies({"a.md": "A1 A2", "b.md": "B1 B2"})

    def test_final_part_without_spool_file(self):
        run = self.run_host(frames(self.final("lone", "only this")))
        self.assertEqual(self.errors_without_hook(run), [
            "Error reading file: open %s: no such file or directory" % self.spool("lone")])
        self.assertEqual(run.replies(), [redirect("/page.md")])
        self.assertEqual(self.publish_count(), 1)
        self.check_page_bodies({"page.md": "only this"})

    def kept_files(self):
        return sorted(n for n in os.listdir(self.tmpdir) if n.startswith(KEPT_PREFIX))

    def test_spool_is_kept_aside_when_the_page_is_not_written(self):
        # The content file cannot be written (its directory is missing): the
        # spool file holds the only copy of the earlier parts, so it stays,
        # under a name that no later transfer uses.
        unwritable = os.path.join(self.repo, "no-such-directory", "page.md")
        run = self.run_host(frames(part("keep", "one|"),
                                   self.final("keep", "last", filepath=unwritable)))
        self.assertEqual(run.replies(), [next_message("keep"), redirect("/page.md")])
        kept = self.kept_files()
        self.assertEqual(len(kept), 1, os.listdir(self.tmpdir))
        self.assertRegex(kept[0], r"^lindenmoor_kept_\d{8}T\d{6}Z_[0-9a-f]{16}_keep$")
        kept_path = os.path.join(self.tmpdir, kept[0])
        self.assertIn("Kept the spool file %s as %s: the page it completes could not be written; "
                      "it holds the parts sent before the last, and a new transfer under that "
                      "identifier starts afresh" % (self.spool("keep"), kept_path), run.errors())
        with open(kept_path, "rb") as f:
            self.assertEqual(f.read(), b"one|")
        self.assertEqual(self.spool_names(), [])
        # The retry of the same page under the same identifier starts from
        # nothing: "one|one|two" must not be published.
        run = self.run_host(frames(part("keep", "one|"), self.final("keep", "two")))
        self.assertEqual(self.errors_without_hook(run), [])
        self.assertEqual(self.spool_names(), [])
        self.check_page_bodies({"page.md": "one|two"})
        self.assertEqual(self.kept_files(), kept)

    def test_refused_page_keeps_its_parts_aside_without_hook_or_reply(self):
        outside = os.path.join(self.tmp, "outside.md")
        run = self.run_host(frames(part("out", "one|"), self.final("out", "two", filepath=outside)))
        self.assertEqual(run.replies(), [next_message("out")])
        self.assertEqual(self.publish_count(), 0)
        self.assertFalse(os.path.exists(outside))
        self.assertEqual(self.spool_names(), [])
        self.assertEqual(len(self.kept_files()), 1)

    def test_abandoned_spool_is_continued(self):
        # A transfer abandoned behind its first part, in an earlier run...
        first = self.run_host(frames(part("same", "old;")))
        self.assertEqual(first.replies(), [next_message("same")])
        self.assertEqual(self.read_spool("same"), b"old;")
        # ...is continued by the next transfer under that identifier.
        run = self.run_host(frames(part("same", "new;"), part("same", ""),
                                   self.final("same", "end")))
        self.assertEqual(run.replies(), [next_message("same")] * 2 + [redirect("/page.md")])
        self.assertEqual(self.spool_names(), [])
        self.assertEqual(self.errors_without_hook(run), [])
        self.check_page_bodies({"page.md": "old;new;end"})

    def test_spool_file_is_for_its_owner_alone(self):
        """A spool file holds a draft: created 0600 whatever the umask, and
        one that others may read (left by an older host) is narrowed."""
        old = os.umask(0)
        try:
            run = self.run_host(frames(part("draft", "secret;")))
        finally:
            os.umask(old)
        self.assertEqual(run.replies(), [next_message("draft")])
        self.assertEqual(stat.S_IMODE(os.stat(self.spool("draft")).st_mode), 0o600)
        os.chmod(self.spool("draft"), 0o644)
        run = self.run_host(frames(part("draft", "more;")))
        self.assertEqual(run.replies(), [next_message("draft")])
        self.assertEqual(stat.S_IMODE(os.stat(self.spool("draft")).st_mode), 0o600)
        self.assertEqual(self.read_spool("draft"), b"secret;more;")

    def test_single_message_leaves_spool_alone(self):
        with open(self.spool("s"), "wb") as f:
            f.write(b"spooled")
        single = self.final("s", "single", multipart=False, multipartnext=True)
        run = self.run_host(frames(single))
        self.assertEqual(run.replies(), [redirect("/page.md")])
        self.assertEqual(self.spool_names(), [SPOOL_PREFIX + "s"])
        self.assertEqual(self.read_spool("s"), b"spooled")
        self.check_page_bodies({"page.md": "single"})

    def test_replies_to_final_parts_by_protocol(self):
        cases = [("file", [redirect("/page.md")]), ("File", []), ("", []), ("https", []),
                 (" file", [])]
        messages = []
        for protocol, _ in cases:
            messages += [part("p", "x"), self.final("p", "y", protocol=protocol)]
        run = self.run_host(frames(*messages))
        expected = []
        for _, replies in cases:
            expected += [next_message("p")] + replies
        self.assertEqual(run.replies(), expected)
        self.assertEqual(self.publish_count(), len(cases))

    def test_relative_temporary_directory(self):
        os.mkdir(os.path.join(self.tmp, "rel"))
        run = self.run_host(frames(part("r", "here")), tmpdir="rel", cwd=self.tmp)
        self.assertEqual(run.returncode, 0)
        with open(os.path.join(self.tmp, "rel", SPOOL_PREFIX + "r"), "rb") as f:
            self.assertEqual(f.read(), b"here")


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class TraceTest(MultipartTestCase):
    def raw_log(self):
        with open(os.path.join(self.tmpdir, hosttest.LOG_NAME), "rb") as f:
            return f.read()

    def test_trace_shows_first_300_bytes(self):
        # Two-byte characters put the cut inside a character for 301 bytes.
        cases = [
            ("short", "a" + "é" * 149),  # 299 bytes, whole
            ("exact", "é" * 150),  # 300 bytes, whole
            ("long", "a" + "é" * 150),  # 301 bytes: the cut splits the last é
            ("empty", ""),
        ]
        body = b"".join(frame(json.dumps(part(i, c), ensure_ascii=False).encode()) for i, c in cases)
        run = self.run_host(body)
        self.assertEqual(run.replies(), [next_message(i) for i, _ in cases])
        log = self.raw_log()
        for message_id, content in cases:
            raw = content.encode()
            self.assertEqual(self.read_spool(message_id), raw)
            # The format's own newline ends the entry: the next one follows.
            entry = b": Wrote multipart to: %s\n%s\nTRACE: " % (message_id.encode(), raw[:300])
            self.assertIn(entry, log, message_id)
        self.assertEqual(len(("a" + "é" * 149).encode()), 299)


class RefusalTest(MultipartTestCase):
    def test_identifier_with_slash_is_refused(self):
        victim = os.path.join(self.tmpdir, "victim")
        with open(victim, "w") as f:
            f.write("keep")
        os.mkdir(os.path.join(self.tmpdir, SPOOL_PREFIX + "sub"))
        ids = ["../victim", "sub/x", "/abs", "/"]
        messages = []
        for message_id in ids:
            messages += [part(message_id, "x"), self.final(message_id, "y")]
        run = self.run_host(frames(*messages))
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.replies(), [])
        self.assertEqual(self.publish_count(), 0)
        refusals = run.errors()
        self.assertEqual(len(refusals), 2 * len(ids), refusals)
        for message_id, refusal in zip([i for i in ids for _ in (0, 1)], refusals):
            self.assertIn(message_id, refusal)
        with open(victim) as f:
            self.assertEqual(f.read(), "keep")
        self.assertEqual(os.listdir(os.path.join(self.tmpdir, SPOOL_PREFIX + "sub")), [])
        self.assertEqual(sorted(os.listdir(self.tmpdir)),
                         sorted([hosttest.LOG_NAME, "victim", SPOOL_PREFIX + "sub"]))


class PlantedSpoolTest(MultipartTestCase):
    """Spool names are predictable in a directory that every local user can
    write to: what someone else put there must not be followed or used."""

    def make_victim(self, kind):
        victim = os.path.join(self.tmp, "victim-%s.txt" % kind.replace(" ", "-"))
        with open(victim, "w") as f:
            f.write("the user's own file\n")
        return victim

    def plant(self, kind, path, victim):
        if kind == "symlink":
            os.symlink(victim, path)
        elif kind == "dangling symlink":
            os.symlink(victim + ".new", path)
        elif kind == "foreign file":
            with open(path, "w") as f:
                f.write("planted content\n")
            os.chmod(path, 0o666)
            os.chown(path, 65534, 65534)
        elif kind == "fifo":
            os.mkfifo(path, 0o666)
        elif kind == "hard link":
            os.link(victim, path)

    KINDS = ["symlink", "dangling symlink", "fifo", "foreign file", "hard link"]

    def skip_unless_possible(self, kind):
        if kind == "foreign file" and os.geteuid() != 0:
            self.skipTest("a file owned by another user can only be made as root")

    def test_non_final_part_refuses_planted_spool(self):
        reasons = {"symlink": "too many levels of symbolic links",
                   "dangling symlink": "too many levels of symbolic links",
                   "fifo": "no such device or address",
                   "foreign file": "file is owned by another user",
                   "hard link": "file has more than one link"}
        for kind in self.KINDS:
            with self.subTest(kind=kind):
                self.skip_unless_possible(kind)
                victim = self.make_victim(kind)
                path = self.spool(kind.replace(" ", "-"))
                self.plant(kind, path, victim)
                before = os.lstat(path)
                run = self.run_host(frames(part(kind.replace(" ", "-"), "injected")), timeout=20)
                self.assertEqual(run.replies(), [])
                self.assertIn("Error: open %s: %s" % (path, reasons[kind]), run.errors())
                self.assertNotIn("Wrote multipart", run.log)
                with open(victim) as f:
                    self.assertEqual(f.read(), "the user's own file\n")
                self.assertFalse(os.path.exists(victim + ".new"))
                after = os.lstat(path)
                self.assertEqual((after.st_size, after.st_mode, after.st_uid),
                                 (before.st_size, before.st_mode, before.st_uid))

    def test_final_part_ignores_planted_spool(self):
        reasons = {"symlink": "open %s: too many levels of symbolic links",
                   "dangling symlink": "open %s: too many levels of symbolic links",
                   "fifo": "open %s: not a regular file",
                   "foreign file": "open %s: file is owned by another user",
                   "hard link": "open %s: file has more than one link"}
        bodies = {}
        for kind in self.KINDS:
            with self.subTest(kind=kind):
                self.skip_unless_possible(kind)
                victim = self.make_victim(kind)
                message_id = kind.replace(" ", "-")
                path = self.spool(message_id)
                self.plant(kind, path, victim)
                name = message_id + ".md"
                run = self.run_host(frames(self.final(message_id, "own part", name=name)), timeout=20)
                self.assertEqual(run.replies(), [redirect("/" + name)])
                self.assertIn("Error reading file: " + reasons[kind] % path, run.errors())
                # The planted entry itself is removed, never what it points to.
                self.assertFalse(os.path.lexists(path))
                with open(victim) as f:
                    self.assertEqual(f.read(), "the user's own file\n")
                bodies[name] = "own part"
        self.check_page_bodies(bodies)


class FailedAppendTest(MultipartTestCase):
    def test_failed_append_cuts_back_and_sends_no_reply(self):
        # A file size limit stands in for a full disk; the signal that comes
        # with it is ignored so that the write fails instead.
        limit = 64 * 1024

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        first, second = "1" * 40000, "2" * 40000
        run = self.run_host(frames(part("big", first), part("big", second)), preexec_fn=limited)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.replies(), [next_message("big")])
        self.assertEqual(run.errors(),
                         ["file.WriteString err: write %s: file too large" % self.spool("big")])
        self.assertEqual(self.read_spool("big"), first.encode())
        self.assertEqual(run.log.count("Wrote multipart to: big"), 1)


if __name__ == "__main__":
    hosttest.main()
