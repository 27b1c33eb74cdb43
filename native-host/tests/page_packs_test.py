"""A page's new objects as one pack of their own, while the repository holds
fewer packs than gc.autoPackLimit, and loose beyond it; the small packs
folded by the host after its reply: read back with the git CLI, folded
further by git's own gc and repack, and found again by the host."""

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

    def test_pages_take_packs_that_the_host_folds_and_git_folds_further(self):
        repo = self.make_site()  # gc.autoPackLimit as git's default, 50
        loose_before = self.counts(repo)["count"]
        pages = {}
        counted = []  # packs after each page
        for i in range(60):
            # Some pages are edited again, read from an earlier pack.
            name = "p%02d.md" % (i % 55)
            pages[name] = "Page %d, edition %d.\n" % (i % 55, i)
            self.publish(repo, name, pages[name])
            counted.append(len(self.packs(repo)))
        # Eight small packs are folded into one, an earlier fold with them
        # once they are half its size: the packs stay few.
        self.assertEqual(counted[:8], [1, 2, 3, 4, 5, 6, 7, 1])
        self.assertLessEqual(max(counted), 10, counted)
        self.check_whole(repo, pages, 60)
        in_packs = [self.packed_objects(idx) for idx in self.packs(repo)]
        self.assertEqual(sum(len(objects) for objects in in_packs), 60 * PAGE_OBJECTS)
        counts = self.counts(repo)
        self.assertEqual((counts["count"], counts["garbage"]), (loose_before, 0))
        self.assertGreater(counts["packs"], 1)
        self.assertEqual([n for n in os.listdir(os.path.join(repo, ".git/objects/pack"))
                          if not n.startswith("pack-")], [])

        # git's own upkeep folds them further: gc once they are more than its
        # limit, repack at once.
        self.git(repo, "-c", "gc.autoDetach=false", "gc", "--auto", "--quiet")
        self.assertEqual(self.counts(repo)["packs"], counts["packs"], "under the limit: gc leaves them")
        self.git(repo, "-c", "gc.autoPackLimit=1", "-c", "gc.autoDetach=false", "gc", "--auto", "--quiet")
        counts = self.counts(repo)
        self.assertEqual((counts["packs"], counts["count"]), (1, 0))
        self.check_whole(repo, pages, 60)
        # And the host takes packs again, reading the one git made.
        for n in range(3):
            pages["p00.md"] = "Page 0, after the fold, %d.\n" % n
            self.publish(repo, "p00.md", pages["p00.md"])
        self.assertEqual(self.counts(repo)["packs"], 4)
        self.git(repo, "repack", "-adq")
        self.assertEqual(self.counts(repo)["packs"], 1)
        self.check_whole(repo, pages, 63)

    def test_packs_of_a_repository_with_precious_objects_stay(self):
        repo = self.make_site(core_repositoryFormatVersion="1", extensions_preciousObjects="true")
        pages = {}
        for i in range(9):
            pages["p%d.md" % i] = "Page %d.\n" % i
            self.publish(repo, "p%d.md" % i, pages["p%d.md" % i])
        self.assertEqual(self.counts(repo)["packs"], 9)
        self.check_whole(repo, pages, 9)

    def test_beyond_the_limit_pages_go_loose(self):
        # Packs kept by the user, which nothing folds, fill the limit.
        repo = self.make_site(gc_autoPackLimit="3")
        pack = os.path.join(repo, ".git/objects/pack/pack")
        for i in range(3):
            line = subprocess.run(["git", "-C", repo, "pack-objects", "-q", pack], check=True,
                                  input=self.git(repo, "rev-parse", "HEAD").encode(),
                                  capture_output=True).stdout.decode().strip()
            self.git(repo, "commit", "-q", "--allow-empty", "-m", "kept %d" % i)
            open("%s-%s.keep" % (pack, line), "w").close()
        loose = self.counts(repo)["count"]
        pages = {}
        for i in range(5):
            pages["p%d.md" % i] = "Page %d.\n" % i
            self.publish(repo, "p%d.md" % i, pages["p%d.md" % i])
        counts = self.counts(repo)
        self.assertEqual((counts["packs"], counts["count"]), (3, loose + 5 * PAGE_OBJECTS))
        self.check_whole(repo, pages, 8)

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
        # (configuration, the pack there before: git's of the first commit,
        # or one of the host's of an earlier page; packs after the page,
        # whether the page's objects went loose)
        cases = [
            ({}, None, 1, False),
            ({"gc.autoPackLimit": "3"}, "git", 2, False),
            # The limit reached by small packs: they are folded.
            ({"gc.autoPackLimit": "2"}, "host", 1, False),
            ({"gc.autoPackLimit": "1"}, "git", 1, True),
            # git never folds packs by their number: no pack per page.
            ({"gc.autoPackLimit": "0"}, None, 0, True),
            ({"gc.autoPackLimit": "-1"}, None, 0, True),
            ({"gc.auto": "0"}, None, 0, True),
        ]
        for number, (config, before, after, loose) in enumerate(cases):
            with self.subTest(config=config, before=before):
                repo = self.make_repo("site%d" % number)
                os.makedirs(os.path.join(repo, "content"))
                for key, value in config.items():
                    self.git(repo, "config", key, value)
                if before == "git":
                    self.git(repo, "repack", "-adq")
                elif before == "host":
                    self.publish(repo, "earlier.md", "An earlier page.\n")
                self.assertEqual(len(self.packs(repo)), 1 if before else 0)
                loose_before = self.counts(repo)["count"]
                self.publish(repo, "a.md", "A page.\n")
                self.assertEqual(len(self.packs(repo)), after)
                self.assertEqual(self.counts(repo)["count"], loose_before + (PAGE_OBJECTS if loose else 0))
                self.assertIsNone(hosttest.fsck_problems(repo))


if __name__ == "__main__":
    hosttest.main()
