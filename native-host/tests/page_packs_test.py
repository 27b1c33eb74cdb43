"""A page's new objects as one pack of their own, while the repository holds
fewer packs than gc.autoPackLimit, and loose beyond it: read back with the
git CLI, folded by git's own gc and repack, and found again by the host."""

import os
import re
import subprocess

import hosttest
from hosttest import frames, page_message as page

PAGE_OBJECTS = 4  # blob, the content tree, the root tree, the commit


class PagePacksTest(hosttest.HostTestCase):
    def publish(self, repo, name, body):
        run = self.run_host(frames(page(os.path.join(repo, "content", name), repo, body)))
        self.assertEqual(hosttest.page_errors(run), [])
        self.assertTrue(hosttest.holds(repo, "content/" + name, body), name)

    def packs(self, repo):
        """The packs' index files, by name."""
        directory = os.path.join(repo, ".git/objects/pack")
        return sorted(os.path.join(directory, n) for n in os.listdir(directory) if n.endswith(".idx"))

    def counts(self, repo):
        said = self.git(repo, "count-objects", "-v")
        return {k: int(v) for k, v in re.findall(r"^([a-z-]+): (\d+)$", said, re.M)}

    def packed_objects(self, idx):
        """The objects verify-pack -v lists in the pack of idx, which it checks whole."""
        listed = self.git(os.path.dirname(idx), "verify-pack", "-v", idx)
        return re.findall(r"^([0-9a-f]{40}) (?:blob|tree|commit) ", listed, re.M)

    def check_whole(self, repo, pages, commits):
        """fsck finds nothing wrong, every page is there, and every commit."""
        self.assertIsNone(hosttest.fsck_problems(repo))
        for name, body in pages.items():
            self.assertTrue(hosttest.holds(repo, "content/" + name, body), name)
        self.assertEqual(int(self.git(repo, "rev-list", "--count", "HEAD")), commits + 1)

    def make_site(self, **config):
        repo = self.make_repo()
        os.makedirs(os.path.join(repo, "content"))
        for key, value in config.items():
            self.git(repo, "config", key.replace("_", "."), value)
        return repo

    def test_pages_take_packs_up_to_the_limit_then_go_loose_until_gc_folds_them(self):
        repo = self.make_site()  # gc.autoPackLimit as git's default, 50
        loose_before = self.counts(repo)["count"]
        pages = {}
        for i in range(60):
            # Every page edits the first one too, read from an earlier pack.
            name = "p%02d.md" % (i % 55)
            pages[name] = "Page %d, edition %d.\n" % (i % 55, i)
            self.publish(repo, name, pages[name])
            self.assertEqual(len(self.packs(repo)), min(i + 1, 50))
        self.check_whole(repo, pages, 60)
        for idx in self.packs(repo):
            self.assertEqual(len(self.packed_objects(idx)), PAGE_OBJECTS, idx)
        counts = self.counts(repo)
        self.assertEqual(counts["packs"], 50)
        self.assertEqual(counts["in-pack"], 50 * PAGE_OBJECTS)
        self.assertEqual(counts["count"], loose_before + 10 * PAGE_OBJECTS)
        self.assertEqual(counts["garbage"], 0)

        # git folds the packs once they are more than its limit.
        self.git(repo, "-c", "gc.autoDetach=false", "gc", "--auto", "--quiet")
        self.assertEqual(self.counts(repo)["packs"], 50, "no more than the limit: gc leaves them")
        self.git(repo, "config", "gc.autoPackLimit", "20")
        self.git(repo, "-c", "gc.autoDetach=false", "gc", "--auto", "--quiet")
        counts = self.counts(repo)
        self.assertEqual((counts["packs"], counts["count"]), (1, 0))
        self.check_whole(repo, pages, 60)
        # And the host takes packs again, reading the one git made.
        pages["p00.md"] = "Page 0, after the fold.\n"
        self.publish(repo, "p00.md", pages["p00.md"])
        self.assertEqual(self.counts(repo)["packs"], 2)
        self.check_whole(repo, pages, 61)

    def test_repack_folds_many_small_packs(self):
        repo = self.make_site(gc_autoPackLimit="100")
        pages = {}
        for i in range(65):
            name = "p%02d.md" % i
            pages[name] = "Page %d.\n" % i
            self.publish(repo, name, pages[name])
        self.assertEqual(self.counts(repo)["packs"], 65)
        log = self.git(repo, "log", "--format=%H", "--name-only", "-65").split()
        self.assertEqual(sorted(n for n in log if n.startswith("content/")),
                         sorted("content/" + n for n in pages))
        self.git(repo, "repack", "-adq")
        self.assertEqual(self.counts(repo)["packs"], 1)
        self.check_whole(repo, pages, 65)
        pages["p00.md"] = "Page 0 again.\n"
        self.publish(repo, "p00.md", pages["p00.md"])
        self.check_whole(repo, pages, 66)

    def test_an_object_in_a_pack_of_the_host_is_reused_and_freshened(self):
        repo = self.make_site()
        self.publish(repo, "a.md", "The same text.\n")
        [first] = self.packs(repo)
        blob = self.git(repo, "rev-parse", "HEAD:content/a.md").strip()
        self.assertIn(blob, self.packed_objects(first))
        old = 946684800  # 2000-01-01
        os.utime(first[:-len(".idx")] + ".pack", (old, old))
        self.publish(repo, "b.md", "The same text.\n")
        [second] = [p for p in self.packs(repo) if p != first]
        self.assertNotIn(blob, self.packed_objects(second), "the blob was written again")
        self.assertEqual(self.git(repo, "rev-parse", "HEAD:content/b.md").strip(), blob)
        self.assertGreater(os.stat(first[:-len(".idx")] + ".pack").st_mtime, old,
                           "the pack that holds the reused blob was not made fresh")
        self.assertIsNone(hosttest.fsck_problems(repo))

    def test_the_limit_as_the_configuration_sets_it(self):
        # (configuration, packs there before, whether the page takes a pack)
        cases = [
            ({}, 0, True),
            ({"gc.autoPackLimit": "2"}, 1, True),
            ({"gc.autoPackLimit": "1"}, 1, False),
            # git never folds packs by their number: no pack per page.
            ({"gc.autoPackLimit": "0"}, 0, False),
            ({"gc.autoPackLimit": "-1"}, 0, False),
            ({"gc.auto": "0"}, 0, False),
        ]
        for number, (config, before, packed) in enumerate(cases):
            with self.subTest(config=config, before=before):
                repo = self.make_repo("site%d" % number)
                os.makedirs(os.path.join(repo, "content"))
                for key, value in config.items():
                    self.git(repo, "config", key, value)
                if before:
                    self.git(repo, "repack", "-adq")
                self.assertEqual(len(self.packs(repo)), before)
                loose = self.counts(repo)["count"]
                self.publish(repo, "a.md", "A page.\n")
                self.assertEqual(len(self.packs(repo)), before + packed)
                self.assertEqual(self.counts(repo)["count"], loose + (0 if packed else PAGE_OBJECTS))
                self.assertIsNone(hosttest.fsck_problems(repo))


if __name__ == "__main__":
    hosttest.main()
