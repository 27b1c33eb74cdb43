"""The example site and its post-commit hook (examples/), with real hugo:
what the hook renders and publishes for each request line, and a page sent
through the host that ends up rendered."""

import json
import os
import shlex
import shutil
import subprocess
import tomllib

import hosttest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLES = os.path.join(ROOT, "examples")


def front_matter(text):
    head, sep, rest = text.partition("+++\n")
    block, sep2, body = rest.partition("+++\n")
    if head or not sep or not sep2:
        raise AssertionError("no +++ front matter block")
    return tomllib.loads(block), body


class ExampleSiteTestCase(hosttest.HostTestCase):
    def make_site(self):
        """The example site in a fresh repository with the hook installed."""
        site = os.path.join(self.tmp, "site")
        shutil.copytree(os.path.join(EXAMPLES, "site"), site)
        self.git(site, "init", "-q", "-b", "main")
        self.git(site, "config", "user.name", "Test")
        self.git(site, "config", "user.email", "test@example.com")
        self.git(site, "add", "-A")
        self.git(site, "commit", "-q", "-m", "example site")
        hook = os.path.join(site, ".git", "hooks", "post-commit")
        shutil.copy(os.path.join(EXAMPLES, "post-commit"), hook)
        os.chmod(hook, 0o755)
        return site, hook


class ExampleHookTest(ExampleSiteTestCase):
    def setUp(self):
        super().setUp()
        self.site, self.hook = self.make_site()
        self.published = os.path.join(self.tmp, "published")
        self.elsewhere = os.path.join(self.tmp, "elsewhere")
        os.mkdir(self.elsewhere)

    def run_hook(self, request, argv0=None, cwd=None):
        return subprocess.run([argv0 or self.hook], input=request, capture_output=True,
                              cwd=cwd or self.elsewhere, timeout=60)

    def set_publish(self, command):
        self.git(self.site, "config", "lindenmoor.publish", command)

    def test_example_pages_have_toml_front_matter(self):
        for page, title in [("about.md", "About"), ("posts/hello.md", "Hello")]:
            with open(os.path.join(self.site, "content", page), encoding="utf-8") as f:
                matter, body = front_matter(f.read())
            self.assertEqual(matter["title"], title)
            self.assertTrue(body.strip())

    def test_request_lines(self):
        # The publish command copies the rendered site and notes where it ran.
        copy = 'mkdir -p %s && cp -R public/. %s && pwd > %s' % (
            shlex.quote(self.published), shlex.quote(self.published), shlex.quote(self.published + ".cwd"))
        cases = [
            ("publish online", b"lindenmoor-ext publish nope file", True, 0, "post-commit: published"),
            ("not asked", b"lindenmoor-ext nope nope file", False, 0, "publishing not asked for; skipping"),
            ("offline", b"lindenmoor-ext publish offline file", False, 0, "browser is offline; skipping"),
            ("empty protocol", b"lindenmoor-ext nope offline ", False, 0, "publishing not asked for"),
            ("with a newline", b"lindenmoor-ext publish nope http\n", True, 0, "post-commit: published"),
            ("no request line", b"", False, 0, "no request from the Lindenmoor host"),
        ]
        self.set_publish(copy)
        for name, request, publishes, status, line in cases:
            with self.subTest(name):
                shutil.rmtree(os.path.join(self.site, "public"), ignore_errors=True)
                shutil.rmtree(self.published, ignore_errors=True)
                run = self.run_hook(request)
                output = run.stdout.decode()
                self.assertEqual(run.returncode, status, output + run.stderr.decode())
                self.assertIn(line, output)
                with open(os.path.join(self.site, "public", "posts", "hello", "index.html")) as f:
                    self.assertIn("<h1>Hello</h1>", f.read())
                self.assertTrue(os.path.exists(os.path.join(self.site, "public", "about", "index.html")))
                self.assertEqual(os.path.exists(os.path.join(self.published, "index.html")), publishes)
                if publishes:
                    with open(self.published + ".cwd") as f:
                        self.assertEqual(f.read().strip(), os.path.realpath(self.site))
        self.assertEqual(os.listdir(self.elsewhere), [], "the hook wrote into its working directory")
        self.assertEqual(self.git(self.site, "status", "--porcelain"), "", "rendering left untracked files")

    def test_found_from_a_relative_path(self):
        run = self.run_hook(b"lindenmoor-ext nope nope file", argv0="site/.git/hooks/post-commit", cwd=self.tmp)
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertTrue(os.path.exists(os.path.join(self.site, "public", "index.html")))

    def test_publish_failures_are_reported(self):
        cases = [
            ("no command set", None, 2, "no publish command is set"),
            ("command fails", "exit 7", 1, "publish command failed"),
        ]
        for name, command, status, line in cases:
            with self.subTest(name):
                if command:
                    self.set_publish(command)
                run = self.run_hook(b"lindenmoor-ext publish nope file")
                self.assertEqual(run.returncode, status)
                self.assertIn(line, run.stdout.decode())

    def test_hugo_failure_stops_before_publishing(self):
        self.set_publish("touch %s" % shlex.quote(self.published))
        with open(os.path.join(self.site, "layouts", "_default", "single.html"), "w") as f:
            f.write("{{ define \"main\" }}{{ .NoSuchField }}{{ end }}")
        run = self.run_hook(b"lindenmoor-ext publish nope file")
        self.assertEqual(run.returncode, 1)
        self.assertIn("hugo failed; not publishing", run.stdout.decode())
        self.assertFalse(os.path.exists(self.published))


class HostRendersThroughHookTest(ExampleSiteTestCase):
    def test_page_sent_to_the_host_is_rendered(self):
        site, _ = self.make_site()
        body = "A page written through the host.\n\nWith a second paragraph.\n"
        page = {"hugocontent": body, "hugofrontmatter": json.dumps({"title": "Sent page"}),
                "filepath": os.path.join(site, "content", "posts", "sent.md"), "gitpath": site,
                "publishpath": "/posts/sent/", "publish": False, "offline": False, "protocol": "file"}
        run = self.run_host(hosttest.frames(page), cwd=self.tmp)
        self.assertEqual(run.replies(), [{"action": "redirect", "actionid": "/posts/sent/"}])
        self.assertEqual(run.errors(), [])
        self.assertEqual(self.git(site, "show", "HEAD:content/posts/sent.md"),
                         '+++\ntitle = "Sent page"\n+++\n' + body)
        with open(os.path.join(site, "public", "posts", "sent", "index.html")) as f:
            html = f.read()
        self.assertIn("<h1>Sent page</h1>", html)
        self.assertIn("<p>With a second paragraph.</p>", html)
        hook_output = [m for m in run.messages("TRACE") if m.startswith("Git Hook Combined Output:")]
        self.assertEqual(len(hook_output), 1)
        self.assertIn("post-commit: publishing not asked for; skipping publish", hook_output[0])


if __name__ == "__main__":
    hosttest.main()
