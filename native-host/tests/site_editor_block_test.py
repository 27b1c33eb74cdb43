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
SECTION = re.compile(r'<script type="application/json" id="lindenmoor-edit-section">(.*?)</script>', re.S)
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

    @staticmethod
    def html_pages(out):
        """Each rendered HTML page under out: its path relative to out, its text."""
        for dirpath, _, filenames in os.walk(out):
            for name in filenames:
                if name.endswith(".html"):
                    with open(os.path.join(dirpath, name), encoding="utf-8") as f:
                        yield os.path.relpath(os.path.join(dirpath, name), out), f.read()

    def blocks(self, out):
        found = {}
        for rel, text in self.html_pages(out):
            found[rel] = [json.loads(b) for b in BLOCK.findall(text)]
            self.assertEqual(text.count("lindenmoor-edit-source"), len(found[rel]))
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

    def sections(self, out):
        found = {}
        for rel, text in self.html_pages(out):
            blocks = [json.loads(b) for b in SECTION.findall(text)]
            self.assertLessEqual(len(blocks), 1)
            found[rel] = blocks[0] if blocks else None
        return found

    def test_every_page_says_where_a_new_page_of_its_section_goes(self):
        # A section without _index.md, with an archetype of its own; the
        # site's archetype for everything else.
        os.makedirs(os.path.join(self.site, "archetypes"))
        for name, text in (("default.md", "---\ntitle: \"{{ .Name }}\"\ndraft: true\n---\n"),
                           ("notes.md", "+++\ndraft = true\n+++\nA note.\n")):
            with open(os.path.join(self.site, "archetypes", name), "w", encoding="utf-8") as f:
                f.write(text)
        os.makedirs(os.path.join(self.site, "content", "notes"))
        with open(os.path.join(self.site, "content", "notes", "one.md"), "w", encoding="utf-8") as f:
            f.write("+++\ntitle = \"One\"\n+++\n")
        out = self.render("--environment", "development")
        found = self.sections(out)
        content = os.path.join(self.site, "content")
        common = {"gitpath": self.site, "contentdir": content}
        self.assertEqual(found["notes/index.html"], {
            **common, "section": "notes", "sectiondir": os.path.join(content, "notes"), "sectionurl": "/notes/",
            "hasfile": False, "kind": "section", "archetypefile": "archetypes/notes.md",
            "archetype": "+++\ndraft = true\n+++\nA note.\n"})
        self.assertEqual(found["notes/one/index.html"]["archetypefile"], "archetypes/notes.md")
        self.assertEqual(found["notes/one/index.html"]["hasfile"], True)
        self.assertEqual(found["posts/hello/index.html"]["sectiondir"], os.path.join(content, "posts"))
        self.assertEqual(found["posts/hello/index.html"]["archetypefile"], "archetypes/default.md")
        self.assertEqual(found["index.html"], {
            **common, "section": "", "sectiondir": content, "sectionurl": "/", "hasfile": False, "kind": "home",
            "archetypefile": "archetypes/default.md", "archetype": "---\ntitle: \"{{ .Name }}\"\ndraft: true\n---\n"})
        self.assertEqual({page: block for page, block in self.sections(self.render()).items() if block}, {})

    def test_each_language_has_its_own_content_directory(self):
        """A multilingual site whose content lies in src/<language>: every
        page's block names its own file, and the working tree is the site."""
        with open(os.path.join(self.site, "hugo.toml"), "a") as f:
            f.write('\ndefaultContentLanguage = "en"\n[languages.en]\ncontentDir = "src/en"\nweight = 1\n'
                    '[languages.de]\ncontentDir = "src/de"\nweight = 2\n')
        os.rename(os.path.join(self.site, "content"), os.path.join(self.site, "src-en"))
        os.makedirs(os.path.join(self.site, "src", "de", "posts"))
        os.rename(os.path.join(self.site, "src-en"), os.path.join(self.site, "src", "en"))
        german = "+++\ntitle = \"Hallo\"\n+++\nDer erste Beitrag.\n"
        with open(os.path.join(self.site, "src", "de", "posts", "hallo.md"), "w", encoding="utf-8") as f:
            f.write(german)
        out = self.render("--environment", "development")
        found = self.blocks(out)
        self.assertEqual(found["de/posts/hallo/index.html"], [{
            "filepath": os.path.join(self.site, "src", "de", "posts", "hallo.md"), "gitpath": self.site,
            "publishpath": "/de/posts/hallo/", "source": german}])
        self.assertEqual(found["posts/hello/index.html"][0]["filepath"],
                         os.path.join(self.site, "src", "en", "posts", "hello.md"))
        self.assertEqual(found["posts/hello/index.html"][0]["gitpath"], self.site)
        sections = self.sections(out)
        self.assertEqual(sections["de/posts/index.html"]["sectiondir"], os.path.join(self.site, "src", "de", "posts"))
        self.assertEqual(sections["de/posts/index.html"]["sectionurl"], "/de/posts/")


if __name__ == "__main__":
    hosttest.main()
