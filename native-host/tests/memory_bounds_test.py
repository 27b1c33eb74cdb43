"""The host's memory stays bounded whatever a length prefix announces and
however large a page assembled from parts grows."""

import base64
import json
import os
import random
import resource
import struct

import hosttest

MIB = 1024  # ru_maxrss is in KiB
ANNOUNCED = 0xFFFFFFFF


def oversize_body(length, chunk=1 << 20):
    """length bytes of filler, in chunks of chunk bytes."""
    block = b"x" * chunk
    while length > 0:
        step = min(length, chunk)
        yield block[:step]
        length -= step


class AnnouncementTest(hosttest.HostTestCase):
    def test_four_gib_body_is_read_through_in_bounded_memory(self):
        """A frame that announces 4 GiB and delivers all of it: the host keeps
        only the first bufferSize bytes, drops the rest as it streams past,
        and reads the next frame from its own prefix."""
        def stream():
            yield struct.pack("<I", ANNOUNCED)
            yield from oversize_body(ANNOUNCED)
            yield hosttest.frame(b"{}")

        run, peak_kib = self.run_host_streaming(stream())
        self.assertEqual(run.returncode, 0, run.stderr)
        messages = run.messages()
        self.assertIn("Message size of %d exceeds buffer size of 65536. Message will be truncated "
                      "and is unlikely to unmarshal to JSON." % ANNOUNCED, run.errors())
        after = messages[messages.index("Read 65536 bytes out of announced %d." % ANNOUNCED):]
        self.assertIn("Read 2 bytes out of announced 2.", after)
        self.assertEqual(messages[-2:], ["Stdin closed.", "Chrome native messaging host exited."])
        if hosttest.sanitized():
            self.skipTest("peak memory not comparable under %s" % hosttest.sanitized())
        self.assertLess(peak_kib, 16 * MIB, "peak resident set %d KiB" % peak_kib)


PAGE_BYTES = 50 * 1000 * 1000
PART_BYTES = 60000  # content per part; with the other fields under bufferSize


class MultipartPageTest(hosttest.HostTestCase):
    def test_page_from_50_mb_of_parts(self):
        """A page gathered from 50 MB of parts is assembled, written and
        committed whole, with a peak below four times its size."""
        repo = self.make_repo()
        # Text that does not compress, so that no step gets it for free.
        rng = random.Random(7)
        block = base64.b64encode(rng.randbytes(PART_BYTES * 3 // 4)).decode()
        assert len(block) == PART_BYTES
        parts = PAGE_BYTES // PART_BYTES
        filepath = os.path.join(repo, "content", "big.md")
        os.makedirs(os.path.dirname(filepath))

        def stream():
            for i in range(parts):
                yield hosttest.frame({"multipart": True, "multipartid": "big",
                                      "multipartnext": True, "hugocontent": block})
            yield hosttest.frame({"multipart": True, "multipartid": "big", "multipartnext": False,
                                  "hugocontent": "The end.\n", "filepath": filepath,
                                  "gitpath": repo, "hugofrontmatter": json.dumps({"title": "Big"}),
                                  "protocol": "file", "publishpath": "/big/"})

        run, peak_kib = self.run_host_streaming(stream())
        self.assertEqual(run.returncode, 0, run.stderr)
        replies = run.replies()
        self.assertEqual(len(replies), parts + 1)
        self.assertEqual(replies[-1], {"action": "redirect", "actionid": "/big/"})
        self.assertEqual(run.errors(), [e for e in run.errors() if "post-commit" in e])
        page = self.git(repo, "show", "HEAD:content/big.md")
        self.assertTrue(page.endswith(block + "The end.\n"))
        self.assertEqual(page.count(block), parts)
        size_kib = (parts * PART_BYTES) // 1024
        if hosttest.sanitized():
            self.skipTest("peak memory not comparable under %s" % hosttest.sanitized())
        self.assertLess(peak_kib, 4 * size_kib, "peak resident set %d KiB" % peak_kib)


LARGE_PAGE_BYTES = 200 * 1000 * 1000
# What a host needs besides the page itself: its code, the libraries, the
# buffers of a commit.
HOST_OVERHEAD_KIB = 48 * 1024


class LargePageMemoryTest(hosttest.HostTestCase):
    def test_page_from_200_mb_of_parts_takes_about_its_own_size(self):
        """The spool file is read into the page's one copy, which is written
        to the content file in pieces and let go of before the page is
        staged: the peak is about the page's size, not a multiple of it."""
        if hosttest.sanitized():
            self.skipTest("peak memory not comparable under %s" % hosttest.sanitized())
        repo = self.make_repo()
        rng = random.Random(11)
        block = base64.b64encode(rng.randbytes(PART_BYTES * 3 // 4)).decode()
        parts = LARGE_PAGE_BYTES // PART_BYTES
        filepath = os.path.join(repo, "content", "large.md")
        os.makedirs(os.path.dirname(filepath))

        def stream():
            part = hosttest.frame({"multipart": True, "multipartid": "large",
                                   "multipartnext": True, "hugocontent": block})
            for _ in range(parts):
                yield part
            yield hosttest.frame({"multipart": True, "multipartid": "large",
                                  "multipartnext": False, "hugocontent": "The end.\n",
                                  "filepath": filepath, "gitpath": repo,
                                  "hugofrontmatter": json.dumps({"title": "Large"}),
                                  "protocol": "file", "publishpath": "/large/"})

        run, peak_kib = self.run_host_streaming(stream())
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.replies()[-1], {"action": "redirect", "actionid": "/large/"})
        self.assertEqual(run.errors(), [e for e in run.errors() if "post-commit" in e])
        self.assertEqual(os.path.getsize(filepath), parts * PART_BYTES + 9 + 24)
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")
        size_kib = (parts * PART_BYTES) // 1024
        self.assertLess(peak_kib, size_kib + HOST_OVERHEAD_KIB,
                        "peak resident set %d KiB for a page of %d KiB" % (peak_kib, size_kib))


    def test_status_reply_keeps_no_second_copy_of_the_page(self):
        """The status reply shows the file as written, cut to what fits the
        reply: a large page asking for it takes no more memory."""
        if hosttest.sanitized():
            self.skipTest("peak memory not comparable under %s" % hosttest.sanitized())
        repo = self.make_repo()
        block = "z" * PART_BYTES
        parts = LARGE_PAGE_BYTES // PART_BYTES
        filepath = os.path.join(repo, "content", "large.md")
        os.makedirs(os.path.dirname(filepath))

        def stream():
            part = hosttest.frame({"multipart": True, "multipartid": "large", "statusreply": 1,
                                   "multipartnext": True, "hugocontent": block})
            for _ in range(parts):
                yield part
            yield hosttest.frame(dict(hosttest.page(repo, "large.md", content="", statusreply=1,
                                                    contentlength=parts * PART_BYTES),
                                      multipart=True, multipartid="large", multipartnext=False))

        run, peak_kib = self.run_host_streaming(stream())
        self.assertEqual(run.returncode, 0, run.stderr)
        status = run.replies()[-1]
        self.assertEqual(status["outcome"], "committed", status["reason"])
        self.assertEqual((status["file"]["bytes"], status["file"]["truncated"]),
                         (os.path.getsize(filepath), True))
        self.assertEqual(status["file"]["blob"],
                         self.git(repo, "rev-parse", "HEAD:content/large.md").strip())
        size_kib = (parts * PART_BYTES) // 1024
        self.assertLess(peak_kib, size_kib + HOST_OVERHEAD_KIB,
                        "peak resident set %d KiB for a page of %d KiB" % (peak_kib, size_kib))


class FrontMatterBoundTest(hosttest.HostTestCase):
    def test_front_matter_whose_toml_text_would_be_huge_is_refused(self):
        """Front matter nested 7,000 deep fits one message but would give
        over 100 MB of TOML text (every header repeats the path above it):
        the page is refused, nothing of it is written or committed, and the
        log stays small. The largest flat front matter a message can carry
        (every number written out in full) is still written."""
        repo = self.make_repo()
        old_page = os.path.join(repo, "content", "page.md")
        os.makedirs(os.path.dirname(old_page))
        with open(old_page, "w") as f:
            f.write("+++\ntitle = \"old\"\n+++\nOld.\n")
        self.git(repo, "add", "content/page.md")
        self.git(repo, "commit", "-q", "-m", "old page")
        head = self.git(repo, "rev-parse", "HEAD")
        nested = '{"a":' * 7000 + "1" + "}" * 7000
        message = hosttest.page(repo, "page.md", "New.\n", hugofrontmatter=nested)
        self.assertLess(len(json.dumps(message)), 65536)
        run = self.run_host(hosttest.frame(message))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("ERROR: Front matter refused: its TOML text would be longer than 8388608 "
                      "bytes. Nothing of the page was written: a front matter of a real page is "
                      "far smaller; look for values nested thousands deep.", run.errors())
        self.assertIn("Page not committed: %s (its front matter was refused). Save it again once "
                      "the cause above is gone." % old_page, run.errors())
        with open(old_page) as f:
            self.assertEqual(f.read(), "+++\ntitle = \"old\"\n+++\nOld.\n")
        self.assertEqual(self.git(repo, "rev-parse", "HEAD"), head)
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")
        self.assertLess(len(run.log), 1 << 20)

        flat = json.dumps({"n": [1e308] * 7000})
        message = hosttest.page(repo, "page.md", "Flat.\n", hugofrontmatter=flat)
        self.assertLess(len(json.dumps(message)), 65536)
        run = self.run_host(hosttest.frame(message))
        self.assertEqual([e for e in run.errors() if "post-commit" not in e], [])
        page = self.git(repo, "show", "HEAD:content/page.md")
        self.assertGreater(len(page), 2 * 1000 * 1000)
        self.assertTrue(page.endswith("+++\nFlat.\n"))


OUT_OF_MEMORY = "Out of memory while handling a message of "


class OutOfMemoryTest(hosttest.HostTestCase):
    def test_page_too_large_for_the_memory_limit_drops_only_itself(self):
        """Under a 150 MiB address-space limit a page of 180 MB (in parts)
        cannot be published: its final part is dropped with a log line, its
        spool file stays whole, and the next page in the same run is
        published as usual."""
        if hosttest.sanitized():
            self.skipTest("the sanitizer runtime reserves more address space than the limit")
        repo = self.make_repo()
        os.makedirs(os.path.join(repo, "content"))
        block = "y" * PART_BYTES
        parts = 3000  # more than the limit: a page takes about its own size
        final = {"multipart": True, "multipartid": "big", "multipartnext": False,
                 "hugocontent": "The end.\n", "filepath": os.path.join(repo, "content/big.md"),
                 "gitpath": repo, "hugofrontmatter": "{}", "protocol": "file",
                 "publishpath": "/big/"}
        stream = b"".join(hosttest.frame({"multipart": True, "multipartid": "big",
                                          "multipartnext": True, "hugocontent": block})
                          for _ in range(parts))
        stream += hosttest.frame(final) + hosttest.frame(hosttest.page(repo, "small.md"))
        limit = 150 << 20

        def limit_memory():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        run = self.run_host(stream, preexec_fn=limit_memory)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, b"")
        replies = run.replies()
        self.assertEqual(replies[:parts], [{"action": "nextMessage", "actionid": "big"}] * parts)
        self.assertEqual(replies[parts:], [{"action": "redirect", "actionid": "/small.md"}])
        dropped = [e for e in run.errors() if e.startswith(OUT_OF_MEMORY)]
        self.assertEqual(dropped, [OUT_OF_MEMORY + "%d bytes: it was dropped. The spool file of a "
                                   "page sent in parts stays; free memory (or raise the host's "
                                   "memory limit) and save the page again."
                                   % len(hosttest.frame(final)[4:])])
        self.assertIn("Page not committed: %s (the host ran out of memory). Save it again once "
                      "the cause above is gone." % final["filepath"], run.errors())
        spool = os.path.join(self.tmpdir, "lindenmoor_hugocontent_big")
        self.assertEqual(os.path.getsize(spool), parts * PART_BYTES)
        self.assertEqual(self.git(repo, "ls-tree", "-r", "--name-only", "HEAD").split(),
                         ["README", "content/small.md"])
        self.assertIn("Chrome native messaging host exited.", run.messages())

    def test_page_too_large_still_gets_its_status_reply(self):
        if hosttest.sanitized():
            self.skipTest("the sanitizer runtime reserves more address space than the limit")
        repo = self.make_repo()
        os.makedirs(os.path.join(repo, "content"))
        parts = 3000  # more than the limit: a page takes about its own size
        stream = b"".join(hosttest.frame({"multipart": True, "multipartid": "big", "statusreply": 1,
                                          "multipartnext": True, "hugocontent": "y" * PART_BYTES})
                          for _ in range(parts))
        final = dict(hosttest.page(repo, "big.md", content="The end.\n", statusreply=1),
                     multipart=True, multipartid="big", multipartnext=False)
        stream += hosttest.frame(final)
        limit = 150 << 20
        run = self.run_host(stream, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS,
                                                                          (limit, limit)))
        self.assertEqual(run.returncode, 0, run.stderr)
        status = run.replies()[-1]
        self.assertEqual((status["action"], status["actionid"], status["outcome"]),
                         ("status", "big", "notcommitted"), status)
        self.assertEqual(status["reason"], "Page not committed: %s (the host ran out of memory). "
                         "Save it again once the cause above is gone." % final["filepath"])
        self.assertIn("Free memory", status["fix"])
        self.assertEqual(status["hook"]["state"], "notstarted")


if __name__ == "__main__":
    hosttest.main()
