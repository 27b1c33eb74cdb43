"""The example site's "lindenmoor-edit" partial under real Hugo: the editor's
JSON block is in every page with a content file when the site is rendered in
the development environment, holds the content file's path, the working
tree, the publish path and the file's text exactly, cannot be ended early by
the page's own text, and is absent from the production build that the
post-commit hook publishes."""

import json
import os
import re
import shutil
import subprocess

import hosttest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BLOCK = re.compile(r'<script type="application/json" id="lindenmoor-edit-source">(.*?)</script>', re.S)
TRICKY = '+++\ntitle = "Tricky"\n+++\nA page that holds </script><script>alert(1)</script> & <!-- and "quotes" é\n'


class SiteEditorBlockTest(hosttest.HostTestCase):
    def setUp(self):
        super().setUp()
        self.site = os.path.join(self.tmp, "site")
        shutil.copytree(os.path.join(ROOT, "examples", "site"), self.site)
        with open(os.path.join(self.site, "content", "posts", "tricky.md"), "w", encoding="utf-8") as f:
            f.write(TRICKY)

    def render(self, *args):
        out = os.path.join(self.tmp, "out-%d" % len(os.listdir(self.tmp)))
        subprocess.run(["hugo", "--source", self.site, "--quiet", "--destination", out, *args], check=True,
                       capture_output=True, timeout=60)
        return out

    def blocks(self, out):
        found = {}
        for dirpath, _, filenames in os.walk(out):
            for name in filenames:
                if name.endswith(".html"):
                    with open(os.path.join(dirpath, name), encoding="utf-8") as f:
                        text = f.read()
                    found[os.path.relpath(os.path.join(dirpath, name), out)] = [json.loads(b) for b in BLOCK.findall(text)]
                    self.assertEqual(text.count("lindenmoor-edit-source"), len(found[os.path.relpath(
                        os.path.join(dirpath, name), out)]))
        return found

    def test_development_pages_carry_their_source(self):
        found = self.blocks(self.render("--environment", "development"))
        for rel, page, publish in (("posts/hello.md", "posts/hello/index.html", "/posts/hello/"),
                                   ("about.md", "about/index.html", "/about/"),
                                   ("posts/tricky.md", "posts/tricky/index.html", "/posts/tricky/")):
            with self.subTest(rel):
                with open(os.path.join(self.site, "content", rel), encoding="utf-8") as f:
                    source = f.read()
                self.assertEqual(found[page], [{"filepath": os.path.join(self.site, "content", rel),
                                                "gitpath": self.site, "publishpath": publish, "source": source}])
        # Pages without a content file of their own have nothing to edit.
        self.assertEqual(found["index.html"], [])

    def test_the_production_build_has_no_block(self):
        found = self.blocks(self.render())
        self.assertTrue(found)
        self.assertEqual({page: blocks for page, blocks in found.items() if blocks}, {})

    def test_a_site_inside_its_repository_names_the_top(self):
        with open(os.path.join(self.site, "hugo.toml"), "a") as f:
            f.write('\n[params.lindenmoor]\ngitpath = ".."\n')
        found = self.blocks(self.render("--environment", "development"))
        self.assertEqual(found["posts/hello/index.html"][0]["gitpath"], self.tmp)
        self.assertEqual(found["posts/hello/index.html"][0]["filepath"],
                         os.path.join(self.site, "content", "posts", "hello.md"))


if __name__ == "__main__":
    hosttest.main()
