"""The page editor of examples/extension in a real Chromium, as a person uses
it: the host installed by make install into a throwaway HOME (so Chromium
reads the manifest the installer wrote), the example site served by hugo
server on 127.0.0.1, the built extension loaded unpacked, its toolbar button
clicked on a page; the title and body changed in the editor and saved. Then
the commit (exact file), the hook's run (rendered and published output) and
the page as hugo server shows it afterwards are checked; a page over 64 KiB
goes the same way in parts. A screenshot of the open editor is kept in
build/test-artifacts/."""

import json
import os
import sys
import time

import browsertest
import hosttest
from browsertest import wait_for

# Text that must come through byte for byte: escapes, multi-byte characters,
# characters the browser's JSON writer escapes.
MIXED = "Zeile \"eins\" \\ tab\there, é ü € 漢字 🙂 <b>&amp;</b> </script>\n"
LONG_SOURCE = '+++\ndate = "2026-12-02"\ntitle = "Long"\n+++\n' + MIXED * 2400  # about 180 KB


def js(value):
    return json.dumps(value)


class ChromiumEditorCase(browsertest.BrowserTestCase):
    """Chromium with the page editor loaded and a site (self.site, made by
    the test) served by hugo server, and what a person does there."""

    def setUp(self):
        super().setUp()
        self.ids = browsertest.example_ids()
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(os.path.join(self.home, ".config", "chromium"))
        os.makedirs(browsertest.ARTIFACTS, exist_ok=True)

    def start(self, install=True, hugo_args=()):
        if install:
            output, self.installed = browsertest.install_host(self.home)
            self.assertIn("registering the example extension", output)
            manifest_path = os.path.join(self.home, ".config", "chromium", "NativeMessagingHosts",
                                         browsertest.HOST_NAME + ".json")
            with open(manifest_path) as f:
                self.assertEqual(json.load(f)["allowed_origins"],
                                 ["chrome-extension://%s/" % self.ids["EXTENSION_ID"]])
        self.hugo = browsertest.HugoServer(self.site, os.path.join(self.tmp, "hugo-server.log"), hugo_args)
        self.addCleanup(self.hugo.close)
        env = {k: v for k, v in os.environ.items() if k not in ("XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=self.home, TMPDIR=self.tmpdir)
        # The profile is the throwaway HOME's own ~/.config/chromium, whose
        # NativeMessagingHosts/ make install wrote. It is named because
        # headless Chromium takes a temporary profile otherwise.
        profile = os.path.join(self.home, ".config", "chromium")
        self.browser = browsertest.Chromium(env, os.path.join(self.tmp, "chromium.log"),
                                            ["--user-data-dir=" + profile])
        self.addCleanup(self.browser.close)
        print("browser: %s" % self.browser.version, file=sys.stderr)
        built = browsertest.build_extension(os.path.join(self.tmp, "extension"))
        loaded = self.browser.call("Extensions.loadUnpacked", {"path": os.path.join(built, "chromium")})
        self.assertEqual(loaded["id"], self.ids["EXTENSION_ID"])

    def open_page(self, path, block=browsertest.BLOCK_ID, server=None):
        """A tab showing the page (of self.hugo or another server) once it
        holds the block (any page when block is None); returns (tab target,
        page session)."""
        url = (server or self.hugo).url + path
        page = self.browser.call("Target.createTarget", {"url": url})["targetId"]
        session = self.browser.attach(page)
        wait_for("page %s loaded with its block" % path, lambda: self.browser.evaluate(
            session, "location.href === %s && document.readyState === 'complete' &&"
                     " (%s === null || !!document.getElementById(%s))" % (js(url), js(block), js(block))), 20,
            describe=lambda: "the page holds: %s" % self.browser.evaluate(
                session, "document.documentElement.outerHTML.slice(-1500)"))
        tab = [t for t in self.browser.targets("tab") if t["url"] == url]
        self.assertEqual(len(tab), 1)
        return tab[0]["targetId"], session

    def open_editor(self, tab, expect="form"):
        """Clicks the extension's toolbar button on tab; returns the popup's
        session once the editor shows the page (or, with expect "status",
        a message instead)."""
        self.browser.call("Extensions.triggerAction", {"id": self.ids["EXTENSION_ID"], "targetId": tab})
        popup_url = "chrome-extension://%s/popup.html" % self.ids["EXTENSION_ID"]
        popup = wait_for("the editor popup", lambda: [t for t in self.browser.targets("page")
                                                      if t["url"].startswith(popup_url)], 10)
        session = self.browser.attach(popup[0]["targetId"])
        self.popup_target = popup[0]["targetId"]
        # null while the popup's document is still loading.
        state = wait_for("the editor's form", lambda: self.browser.evaluate(
            session, "(() => { const form = document.getElementById('editor');"
                     " const status = document.getElementById('status');"
                     " if (!form || !status) return null;"
                     " return !form.hidden ? 'form' : status.textContent && 'status: ' + status.textContent; })()"), 10)
        self.assertEqual(state if expect == "form" else state.split(":")[0], expect, state)
        return session

    def form(self, session):
        return self.browser.evaluate(session, "Object.fromEntries(['title', 'date', 'tags', 'rest', 'body'].map("
                                              "(id) => [id, document.getElementById(id).value]))")

    def edit(self, session, values):
        for field, value in values.items():
            self.browser.evaluate(session, "{ const e = document.getElementById(%s); e.value = %s;"
                                           " e.dispatchEvent(new Event('input', {bubbles: true})); }"
                                  % (js(field), js(value)))

    def press(self, session, button):
        self.browser.evaluate(session, "document.getElementById(%s).click()" % js(button))

    def status(self, session):
        return self.browser.evaluate(session, "[document.getElementById('status').className,"
                                              " document.getElementById('status').textContent]")

    def wait_status(self, session, word, timeout=30):
        def done():
            kind, text = self.status(session)
            if kind == "error":
                raise AssertionError("the editor says: %s\nhost log:\n%s\nChromium said:\n%s"
                                     % (text, self.host_log()[-3000:], self.browser_log()))
            return kind == "done" and word in text and text
        return wait_for("the editor saying %r" % word, done, timeout,
                        describe=lambda: "status %r" % (self.status(session),))

    def browser_log(self):
        lines = browsertest.tail(self.browser.log_path, 20000).splitlines()
        return "\n".join(line for line in lines if "dbus" not in line)[-3000:]

    def host_log(self):
        return hosttest.read_log(self.tmpdir)

    def wait_commits(self, count):
        return wait_for("%d commits" % count, lambda: self.git(self.site, "rev-list", "--count", "HEAD") == "%d\n" % count,
                        20, describe=lambda: "host log:\n" + self.host_log()[-3000:])

    def committed(self, rel):
        import subprocess
        return subprocess.run(["git", "-C", self.site, "show", "HEAD:" + rel], capture_output=True,
                              check=True).stdout.decode("utf-8")

    def check_commit(self, rel, expected):
        self.assertEqual(self.committed(rel), expected)
        self.assertEqual(self.git(self.site, "log", "-1", "--format=%an", ).strip(), "Lindenmoor Edit Page")
        self.assertTrue(self.git(self.site, "log", "-1", "--format=%s").startswith("lindenmoor-ext - "))
        self.assertEqual(self.git(self.site, "diff-tree", "--no-commit-id", "--name-only", "-r", "HEAD").split(), [rel])
        self.assertEqual(self.git(self.site, "status", "--porcelain", "--", "content"), "")


class ChromiumEditorTest(ChromiumEditorCase):
    def setUp(self):
        super().setUp()
        self.site = browsertest.make_site(self, self.tmp, {"posts/long.md": LONG_SOURCE})
        self.published = os.path.join(self.tmp, "published")

    def test_edit_pages_in_the_editor(self):
        started = time.monotonic()
        self.start()
        tab, page = self.open_page("/posts/hello/")
        editor = self.open_editor(tab)
        self.assertEqual(self.form(editor), {
            "title": "Hello", "date": "2026-12-01", "tags": "example", "rest": "",
            "body": "The first post. Open it in the browser, edit it, and save: the host commits the change and "
                    "the hook renders the\nsite again.\n"})
        body = "Edited in Chromium.\n\n" + MIXED
        self.edit(editor, {"title": "Hello from Chromium", "body": body})
        shot = os.path.join(browsertest.ARTIFACTS, "chromium-editor.png")
        self.browser.screenshot(editor, shot)
        self.assertGreater(os.path.getsize(shot), 1000)
        self.press(editor, "save")
        said = self.wait_status(editor, "Committed")
        self.wait_commits(2)
        self.wait_hook_runs(1)
        self.check_commit("content/posts/hello.md", '+++\ndate = "2026-12-01"\ntags = ["example"]\n'
                                                    'title = "Hello from Chromium"\n+++\n' + body)
        log = self.host_log()
        self.assertIn("post-commit: rendering", log)
        self.assertIn("post-commit: publishing not asked for; skipping publish", log)
        with open(os.path.join(self.site, "public", "posts", "hello", "index.html"), encoding="utf-8") as f:
            rendered = f.read()
        self.assertIn("<h1>Hello from Chromium</h1>", rendered)
        self.assertIn("Edited in Chromium.", rendered)
        browsertest.check_production_build_has_no_block(self, self.site)
        # hugo server's live reload shows the new page in the tab (the
        # editor answers once the hook has ended, maybe before the reload).
        wait_for("the tab showing the new title", lambda: self.browser.evaluate(
            page, "document.querySelector('h1')?.textContent") == "Hello from Chromium", 15)
        self.assertIn("Edited in Chromium.", self.browser.evaluate(page, "document.querySelector('article').innerText"))
        self.assertIn("<h1>Hello from Chromium</h1>", self.hugo.get("/posts/hello/"))
        print("first page saved in %.1f s; editor said: %s" % (time.monotonic() - started, said), file=sys.stderr)

        # A page over 64 KiB, saved and published: it goes in parts.
        self.browser.call("Target.closeTarget", {"targetId": self.popup_target})
        log_start = len(log.encode("utf-8"))
        tab, page = self.open_page("/posts/long/")
        editor = self.open_editor(tab)
        form = self.form(editor)
        self.assertEqual(form["body"], MIXED * 2400)
        long_body = "A new first line.\n" + form["body"] + "And a last one.\n"
        self.edit(editor, {"title": "Long, edited", "body": long_body})
        self.press(editor, "publish")
        said = self.wait_status(editor, "Committed")
        self.assertIn("parts", said)
        self.wait_commits(3)
        self.wait_hook_runs(2)
        self.check_commit("content/posts/long.md", '+++\ndate = "2026-12-02"\ntitle = "Long, edited"\n+++\n' + long_body)
        entries = hosttest.parse_log(hosttest.read_log(self.tmpdir, log_start))
        sizes = [int(e.message.rsplit(" ", 1)[1]) for e in entries if e.message.startswith("Message size in bytes: ")]
        self.assertGreaterEqual(len(sizes), 3)
        self.assertLess(max(sizes), 65536)
        self.assertEqual([e.message for e in entries if e.level == "ERROR"], [])
        self.assertIn("post-commit: published", "\n".join(e.message for e in entries))
        with open(os.path.join(self.published, "posts", "long", "index.html"), encoding="utf-8") as f:
            published = f.read()
        self.assertIn("<h1>Long, edited</h1>", published)
        self.assertIn("And a last one.", published)
        self.assertNotIn(browsertest.BLOCK_ID, published)
        wait_for("the tab showing the long page's new title", lambda: self.browser.evaluate(
            page, "document.querySelector('h1')?.textContent") == "Long, edited", 15)
        leftovers = [n for n in os.listdir(self.tmpdir) if n.startswith("lindenmoor_hugocontent_")]
        self.assertEqual(leftovers, [])
        print("both pages saved in %.1f s (%d parts); editor said: %s"
              % (time.monotonic() - started, len(sizes), said), file=sys.stderr)

    def test_without_the_host_the_editor_says_why(self):
        """No host registered: the editor shows the browser's own message and
        where the host's log is, and nothing is committed."""
        self.start(install=False)
        tab, _ = self.open_page("/posts/hello/")
        editor = self.open_editor(tab)
        self.edit(editor, {"title": "Never saved"})
        self.press(editor, "save")
        kind, text = wait_for("the editor's error", lambda: (lambda st: st[0] == "error" and st)(self.status(editor)),
                              15, describe=lambda: "status %r" % (self.status(editor),))
        self.assertIn("Not saved: Specified native messaging host not found.", text)
        self.assertIn("lindenmoor-chromeext-log.txt", text)
        self.assertEqual(self.git(self.site, "rev-list", "--count", "HEAD"), "1\n")
        self.assertEqual(self.browser.evaluate(editor, "document.getElementById('save').disabled"), False)


if __name__ == "__main__":
    hosttest.main()
