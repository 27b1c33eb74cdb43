"""Real Hugo reads the content files that the content-file step writes: a tiny
site with its own layouts is built from them, and what Hugo renders must carry
the front matter and the body. Awkward keys and control characters must not
stop the site from building."""

import html
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

TOOL = os.environ.get("LINDENMOOR_FRONT_MATTER_TOOL") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "native-host", "tests", "front_matter_tool")

CONFIG = """baseURL = "http://example.org/"
title = "Test site"
disableKinds = ["taxonomy", "term", "RSS", "sitemap", "robotsTXT", "404"]
"""

SINGLE = """<h1>{{ .Title }}</h1>
<p id="title">{{ .Title | jsonify }}</p>
<p id="date">{{ .Date.UTC.Format "2006-01-02T15:04:05Z" }}</p>
<ul id="tags">{{ range .Params.tags }}<li>{{ . }}</li>{{ end }}</ul>
<p id="nested">{{ .Params.extra.colour }}/{{ .Params.extra.deep.level }}</p>
<p id="weight">{{ .Weight }}</p>
<p id="dotted">{{ index .Params "a.b" }}</p>
<div id="body">{{ .Content }}</div>
"""

CONTROL = "".join(chr(c) for c in range(1, 0x20)) + "\x7f"

PAGES = {
    "typical": ({"title": "Hello \"world\"", "date": "2021-03-04T10:00:00+01:00", "draft": False,
                 "weight": 3, "tags": ["travel", "food"],
                 "extra": {"colour": "blue", "deep": {"level": 2}},
                 "menu": [{"name": "main", "weight": 1}]},
                "Some *emphasis* here.\n"),
    "control": ({"title": "Bell" + CONTROL + "end", "tags": ["a\x7fb", "tab\there", "nul\x00x"],
                 "extra": {"colour": "\x1b[31mred\x1b[0m"}, "c\x01key": "x", "\x7f": CONTROL},
                "Body with DEL \x7f inside.\n"),
    "keys": ({"title": "Awkward keys", "": 1, "\"q\"": {"a": 1}, "q": 3, "\"a\"b\"": 2,
              "\"\\u0071\"": 4, "\"x\\q\"": 5, "a.b": "dot", "my key": {"x": [1, "two", [True]]},
              "ñ": "n", "[x]": "bracket", "#": "hash", "\"\t\"": 6},
             "Keys.\n"),
    "failed": ({"title": None, "tags": ["kept"]}, "Front matter lost, body kept.\n"),
    "only-table": ({"extra": {"colour": "green"}}, ""),
}


class HugoSiteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("hugo") is None:
            raise unittest.SkipTest("hugo is not installed (scripts/install-deps test)")
        cls._tmp = tempfile.TemporaryDirectory(prefix="lindenmoor-hugo-")
        cls.site = os.path.join(cls._tmp.name, "site")
        for d in ("content/posts", "layouts/_default"):
            os.makedirs(os.path.join(cls.site, d))
        cls.write(cls.site, "config.toml", CONFIG)
        cls.write(cls.site, "layouts/_default/single.html", SINGLE)
        cls.write(cls.site, "layouts/index.html", "<p>home</p>\n")
        cls.write(cls.site, "layouts/_default/list.html", "<p>list</p>\n")
        cls.logs = {}
        for name, (front, body) in PAGES.items():
            cls.logs[name] = cls.write_page(name, json.dumps(front), body)
        cls.public = os.path.join(cls._tmp.name, "public")
        env = dict(os.environ, HUGO_CACHEDIR=os.path.join(cls._tmp.name, "cache"))
        cls.build = subprocess.run(["hugo", "--source", cls.site, "--destination", cls.public,
                                    "--noBuildLock"], capture_output=True, env=env, timeout=120)

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    @staticmethod
    def write(root, name, text):
        with open(os.path.join(root, name), "w", encoding="utf-8") as f:
            f.write(text)

    @classmethod
    def write_page(cls, name, front_json, body):
        inputs = os.path.join(cls._tmp.name, name)
        cls.write(cls._tmp.name, name + ".json", front_json)
        with open(inputs + ".body", "wb") as f:
            f.write(body.encode())
        target = os.path.join(cls.site, "content/posts", name + ".md")
        proc = subprocess.run([TOOL, "content", target, inputs + ".json", inputs + ".body"],
                              capture_output=True, timeout=60)
        assert proc.returncode == 0, proc.stderr
        return proc.stderr.decode("utf-8", errors="replace")

    def page(self, name):
        self.assertEqual(self.build.returncode, 0, self.build.stderr.decode(errors="replace"))
        with open(os.path.join(self.public, "posts", name, "index.html"), encoding="utf-8") as f:
            return f.read()

    def field(self, text, ident):
        m = re.search(r'<(\w+) id="%s">(.*?)</\1>' % ident, text, re.S)
        self.assertIsNotNone(m, "no %s in %s" % (ident, text))
        return m.group(2)

    def title(self, text):
        return json.loads(html.unescape(self.field(text, "title")))

    def test_site_builds(self):
        self.assertEqual(self.build.returncode, 0, self.build.stderr.decode(errors="replace"))

    def test_typical_page(self):
        text = self.page("typical")
        self.assertEqual(self.title(text), "Hello \"world\"")
        self.assertEqual(self.field(text, "date"), "2021-03-04T09:00:00Z")
        self.assertEqual(self.field(text, "tags"), "<li>travel</li><li>food</li>")
        self.assertEqual(self.field(text, "nested"), "blue/2")
        self.assertEqual(self.field(text, "weight"), "3")
        self.assertIn("Some <em>emphasis</em> here.", self.field(text, "body"))

    def test_control_characters_and_del_reach_the_page(self):
        text = self.page("control")
        self.assertEqual(self.title(text), "Bell" + CONTROL + "end")
        self.assertIn("Body with DEL \x7f inside.", text)
        self.assertNotIn("ERROR", self.logs["control"])

    def test_awkward_keys(self):
        text = self.page("keys")
        self.assertEqual(self.title(text), "Awkward keys")
        self.assertEqual(self.field(text, "dotted"), "dot")

    def test_failed_conversion_keeps_body(self):
        self.assertIn("ERROR: Frontmatter JSON to TML: cannot convert type <nil> to Tree", self.logs["failed"])
        text = self.page("failed")
        self.assertEqual(self.field(text, "tags"), "")
        self.assertIn("Front matter lost, body kept.", self.field(text, "body"))

    def test_front_matter_of_only_a_table(self):
        with open(os.path.join(self.site, "content/posts/only-table.md"), encoding="utf-8") as f:
            self.assertEqual(f.read(), '+++\n\n[extra]\n  colour = "green"\n+++\n')
        self.assertEqual(self.field(self.page("only-table"), "nested"), "green/")


if __name__ == "__main__":
    unittest.main(verbosity=2)
