"""A page whose front matter comes as the file's own text (frontmattertext,
frontmatterformat): the host writes the delimiter line, the text, the
delimiter line and the body byte for byte, commits exactly that, and Python's
TOML reader and Hugo read it; a text that would not stay its own block is
refused whole."""

import os
import subprocess
import tomllib

import hosttest

# A front matter a person wrote: comments everywhere, odd spacing, keys in
# no order, every kind of datetime, integers in three notations, floats,
# multi-line strings, inline tables, nested tables and arrays of tables.
TOML_BLOCK = """\
# The page's front matter, by hand.
title   = "Lossless"        # the title
date = 2026-12-01T10:00:00Z
lastmod = 2026-12-02T08:30:00.5+01:00
publishDate = 2026-11-30
weight = 3
draft = false
hex = 0xff
big = 1_000_000
ratio = 0.5
tags = [ "b", "a",   # not sorted
  "c" ]
summary = '''
Two lines,
  kept as they are.'''
point = { x = 1, y = 2 }

[params]
    author = "Ann"   # indented by four
    [params.deep]
    level = 2

# An array of tables.
[[links]]
name = "First"
weight = 20

  [[links]]
  name = "Second"   # indented
  weight = 10
"""

YAML_BLOCK = """\
# a YAML page as hugo new makes it, edited
title: "A YAML page"   # quoted
date: 2026-12-01T10:00:00+01:00
draft: false
weight: 3
tags:
  - b
  - a
params:
  author: Ann
"""

CONFIG = 'baseURL = "http://example.org/"\ntitle = "Site"\ndisableKinds = ["taxonomy", "term", "RSS", "sitemap"]\n'
SINGLE = ('{{ .Title }}|{{ .Date.UTC.Format "2006-01-02T15:04:05Z" }}|{{ .Weight }}|'
          '{{ range .Params.tags }}{{ . }},{{ end }}|{{ .Params.author }}{{ .Params.params.author }}|'
          '{{ .Params.params.deep.level }}|{{ range .Params.links }}{{ .name }},{{ end }}|{{ .Content }}')


class FrontMatterTextTest(hosttest.HostTestCase):
    def setUp(self):
        super().setUp()
        self.repo = self.make_repo()
        for name, text in (("config.toml", CONFIG), ("layouts/_default/single.html", SINGLE)):
            path = os.path.join(self.repo, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        os.makedirs(os.path.join(self.repo, "content", "posts"))
        self.page = os.path.join(self.repo, "content", "posts", "p.md")
        self.hook = hosttest.write_hook(self.repo, "#!/bin/sh\ntouch \"$0.ran\"\n")

    def message(self, text, fmt, body="The body.\n", **fields):
        # hugofrontmatter says something else: with the text it is not used.
        message = hosttest.page_message(self.page, self.repo, content=body, frontmatter='{"title":"JSON"}',
                                        frontmattertext=text, frontmatterformat=fmt)
        message.update(fields)
        return message

    def committed(self):
        return subprocess.run(["git", "-C", self.repo, "show", "HEAD:content/posts/p.md"], capture_output=True,
                              check=True).stdout

    def hugo(self):
        out = os.path.join(self.tmp, "public")
        built = subprocess.run(["hugo", "--quiet", "--source", self.repo, "--destination", out],
                               capture_output=True, text=True, timeout=120)
        self.assertEqual(built.returncode, 0, built.stderr)
        with open(os.path.join(out, "posts", "p", "index.html")) as f:
            return f.read()

    def test_the_block_and_body_are_written_and_committed_byte_for_byte(self):
        body = "The body,\r\nwith a CRLF line and no line feed at the end"
        cases = [("toml", TOML_BLOCK, "+++"), ("yaml", YAML_BLOCK, "---"), ("toml", "", "+++")]
        for fmt, text, delimiter in cases:
            with self.subTest(fmt, text=text[:20]):
                run = self.run_host(hosttest.frame(self.message(text, fmt, body)))
                expected = ("%s\n%s%s\n%s" % (delimiter, text, delimiter, body)).encode()
                with open(self.page, "rb") as f:
                    self.assertEqual(f.read(), expected)
                self.assertEqual(self.committed(), expected)
                self.assertEqual(run.errors(), [])
                self.assertIn(("Front matter text (%s): \n%s" % (fmt, text)).rstrip("\n"), run.messages("TRACE"))

    def test_tomllib_and_hugo_read_the_block_as_the_user_wrote_it(self):
        self.run_host(hosttest.frame(self.message(TOML_BLOCK, "toml")))
        with open(self.page, "rb") as f:
            text = f.read().decode()
        data = tomllib.loads(text.split("+++\n")[1])
        self.assertEqual(data, tomllib.loads(TOML_BLOCK))
        self.assertEqual((type(data["weight"]), data["hex"], data["date"].isoformat()),
                         (int, 255, "2026-12-01T10:00:00+00:00"))
        self.assertEqual(self.hugo(), "Lossless|2026-12-01T10:00:00Z|3|b,a,c,|Ann|2|First,Second,|<p>The body.</p>\n")

        self.run_host(hosttest.frame(self.message(YAML_BLOCK, "yaml")))
        self.assertEqual(self.hugo(), "A YAML page|2026-12-01T09:00:00Z|3|b,a,|Ann|||<p>The body.</p>\n")

    def test_the_status_reply_tells_of_the_commit_and_of_a_refusal(self):
        run = self.run_host(hosttest.frames(self.message(TOML_BLOCK, "toml", statusreply=1),
                                            self.message("a = 1\n+++\n", "toml", statusreply=1)))
        replies = run.replies()
        self.assertEqual([r["action"] for r in replies], ["received", "status", "received", "status"])
        self.assertEqual((replies[1]["outcome"], replies[1]["commit"]),
                         ("committed", self.git(self.repo, "rev-parse", "HEAD").strip()))
        self.assertEqual(self.committed(), ("+++\n%sThe body.\n" % (TOML_BLOCK + "+++\n")).encode())
        self.assertEqual(replies[3]["outcome"], "refused")
        self.assertIn('line 2 of its front matter text begins with "+++"', replies[3]["reason"])

    def test_a_page_in_parts_takes_the_block_of_its_last_part(self):
        body = "x" * 100000 + "\n"
        final = self.message(TOML_BLOCK, "toml", body[60000:], multipart=True, multipartid="lossless",
                             multipartnext=False)
        first = {"multipart": True, "multipartid": "lossless", "multipartnext": True, "hugocontent": body[:60000]}
        run = self.run_host(hosttest.frames(first, final))
        self.assertEqual(run.replies(), [{"action": "nextMessage", "actionid": "lossless"}])
        self.assertEqual(self.committed(), ("+++\n%s+++\n%s" % (TOML_BLOCK, body)).encode())

    def test_a_block_that_would_not_stay_its_own_is_refused_whole(self):
        with open(self.page, "w") as f:
            f.write("+++\ntitle = \"Before\"\n+++\nBefore.\n")
        self.git(self.repo, "add", "-A")
        self.git(self.repo, "commit", "-qm", "the page")
        head = self.git(self.repo, "rev-parse", "HEAD")
        os.remove(self.hook + ".ran")  # git's own commit ran it
        cases = [
            ("its closing line inside", self.message("a = 1\n+++\nb = 2\n", "toml"),
             'line 2 of its front matter text begins with "+++", which would end the block there'),
            ("a YAML closing line", self.message("a: 1\n---\n", "yaml"),
             'line 2 of its front matter text begins with "---", which would end the block there'),
            ("no line feed at the end", self.message("a = 1", "toml"),
             "its front matter text does not end in a line feed"),
            ("another format", self.message("{}\n", "json"),
             'its front matter format "json" is neither "toml" nor "yaml"'),
            ("a text without its format", dict(self.message("a = 1\n", "toml"), frontmatterformat=None),
             "its front matter text (frontmattertext) came without its format (frontmatterformat)"),
            ("a format without its text", dict(self.message("a = 1\n", "toml"), frontmattertext=None),
             "its front matter format (frontmatterformat) came without the text (frontmattertext)"),
        ]
        for name, message, reason in cases:
            with self.subTest(name):
                message = {k: v for k, v in message.items() if v is not None}
                message.update(protocol="file", publishpath="/posts/p/")
                run = self.run_host(hosttest.frame(message))
                self.assertEqual(run.errors(), ["Refused the page %s: %s; nothing is written, committed or published"
                                                % (self.page, reason)])
                self.assertEqual(run.replies(), [])
                with open(self.page) as f:
                    self.assertEqual(f.read(), "+++\ntitle = \"Before\"\n+++\nBefore.\n")
                self.assertEqual(self.git(self.repo, "rev-parse", "HEAD"), head)
                self.assertEqual(self.git(self.repo, "status", "--porcelain"), "")
                self.assertFalse(os.path.exists(self.hook + ".ran"))


if __name__ == "__main__":
    hosttest.main()
