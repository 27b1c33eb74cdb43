"""What the page editor tells after a save, in a real browser against the
real host, for each outcome the host reports: a commit on a page that hugo
server serves, a repository with a merge in progress, an edit made on disk
after the page was loaded (merged, or overlapping: the conflict and its two
ways out), a hook that fails with Hugo's build error, and a host that does
not report (the editor cannot confirm the commit). chromium_status_test
and firefox_status_test run these scenarios in each browser; a screenshot
of every state is kept in test-artifacts/ as status-<state>-<browser>.png.
"""

import os
import re
import shutil
import subprocess
import sys
import time

import browsertest
import hosttest
from browsertest import wait_for

HELLO = "/posts/hello/"
HELLO_FILE = os.path.join("content", "posts", "hello.md")

# Hands the real host every message without the key that asks for its
# account of the save: the host then answers as one that has none.
NO_STATUS_HOST = r"""#!/usr/bin/python3
import json, os, struct, subprocess, sys, threading
host = subprocess.Popen([%(real)r] + sys.argv[1:], stdin=subprocess.PIPE, stdout=sys.stdout.buffer)
def frames():
    while True:
        head = sys.stdin.buffer.read(4)
        if len(head) < 4:
            return
        message = json.loads(sys.stdin.buffer.read(struct.unpack("=I", head)[0]))
        message.pop("statusreply", None)
        body = json.dumps(message).encode()
        host.stdin.write(struct.pack("=I", len(body)) + body)
        host.stdin.flush()
frames()
host.stdin.close()
sys.exit(host.wait())
"""


class StatusScenarios:
    """Mixed into a BrowserTestCase with Editor set to a class of
    editor_session."""

    Editor = None

    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.site = browsertest.make_site(self, self.tmp)
        os.makedirs(browsertest.ARTIFACTS, exist_ok=True)

    def start(self, host_wrapper=None):
        _, self.installed = browsertest.install_host(self.home)
        if host_wrapper:
            real = self.installed + ".real"
            os.rename(self.installed, real)
            with open(self.installed, "w") as f:
                f.write(host_wrapper % {"real": real})
            os.chmod(self.installed, 0o755)
        self.hugo = browsertest.HugoServer(self.site, os.path.join(self.tmp, "hugo-server.log"))
        self.addCleanup(self.hugo.close)
        self.editor = self.Editor(self, self.home, self.tmpdir, self.tmp)

    def shot(self, state):
        path = os.path.join(browsertest.ARTIFACTS, "status-%s-%s.png" % (state, self.editor.name))
        self.editor.screenshot(path)
        self.assertGreater(os.path.getsize(path), 1000)
        print("screenshot: %s" % path, file=sys.stderr)

    def head(self):
        return self.git(self.site, "rev-parse", "HEAD").strip()

    def file_text(self):
        with open(os.path.join(self.site, HELLO_FILE), encoding="utf-8") as f:
            return f.read()

    def committed_text(self):
        return subprocess.run(["git", "-C", self.site, "show", "HEAD:" + HELLO_FILE], capture_output=True,
                              check=True).stdout.decode("utf-8")

    def write_file(self, text):
        with open(os.path.join(self.site, HELLO_FILE), "w", encoding="utf-8") as f:
            f.write(text)

    def reopen(self, title):
        """The editor opened afresh once hugo server shows the page with
        title, so that it loads the file as it is now."""
        wait_for("hugo server showing %r" % title,
                 lambda: "<h1>%s</h1>" % title in (self.hugo.get(HELLO) or ""), 20)
        # The browser may still show the page from before (its cache, or a
        # live reload under way): then it is opened again.
        for attempt in range(5):
            self.editor.open(self.hugo.url + HELLO)
            if self.editor.state()["fields"]["title"] == title:
                break
            time.sleep(0.5)
        self.assertEqual(self.editor.state()["fields"]["title"], title)

    def check_committed_line(self, text):
        """"Committed <id> on main at <time>." naming HEAD and its time."""
        head = self.head()
        when = self.git(self.site, "log", "-1", "--format=%cd", "--date=format:%H:%M:%S").strip()
        self.assertTrue(text.startswith("Committed %s on main at %s" % (head[:7], when)), text)

    def test_a_save_shows_the_commit(self):
        """On a page that hugo server serves: the commit's id, branch and
        time, the hook's run in a closed box; saved with Ctrl+S."""
        self.start()
        self.editor.open(self.hugo.url + HELLO)
        self.editor.edit({"title": "Hello, committed"})
        self.editor.press_ctrl_s()
        state = self.editor.wait_answer()
        self.assertEqual(state["kind"], "done", state)
        self.check_committed_line(state["text"])
        self.assertIn("The post-commit hook ran (exit status 0).", state["text"])
        self.assertEqual(self.git(self.site, "log", "-1", "--format=%an").strip(), "Lindenmoor Edit Page")
        self.assertIn('title = "Hello, committed"', self.committed_text())
        self.assertFalse(state["hook"]["open"], state)
        self.assertIn("post-commit: rendering", state["hook"]["output"])
        self.shot("committed")
        # An editor opened again on the tab (a popup closes at any click
        # outside it) still tells what the last save came to.
        self.reopen("Hello, committed")
        wait_for("the last save's account", lambda: self.editor.state()["text"] == state["text"], 5,
                 describe=lambda: "editor: %r" % (self.editor.state(),))

    def test_a_merge_in_progress_shows_the_failure_and_its_fix(self):
        self.start()
        self.editor.open(self.hugo.url + HELLO)
        # A merge stopped by a conflict in a file outside the site's content.
        self.git(self.site, "checkout", "-q", "-b", "other")
        for branch, text in (("other", "theirs\n"), ("main", "ours\n")):
            self.git(self.site, "checkout", "-q", branch)
            with open(os.path.join(self.site, "notes.txt"), "w") as f:
                f.write(text)
            self.git(self.site, "add", "notes.txt")
            self.git(self.site, "commit", "-q", "-m", "notes on " + branch)
        self.git(self.site, "merge", "other", check=False)
        self.assertTrue(os.path.exists(os.path.join(self.site, ".git", "MERGE_HEAD")))
        before = self.head()
        self.editor.edit({"title": "Hello during a merge"})
        self.editor.press("save")
        state = self.editor.wait_answer()
        self.assertEqual(state["kind"], "error", state)
        self.assertTrue(state["text"].startswith("Not committed: "), state["text"])
        self.assertRegex(state["text"], re.compile("merge", re.I))
        # The fix: the git command that ends the merge.
        self.assertRegex(state["text"], r"git (merge --abort|commit)")
        self.assertNotIn("Committed", state["text"])
        said = hosttest.read_log(self.tmpdir)
        self.assertIn("Page not committed", said)
        self.assertEqual(self.head(), before)
        self.shot("notcommitted")

    def test_an_edit_on_disk_is_merged_or_shown_beside_the_editor_s(self):
        self.start()
        original = self.file_text()

        # Apart from the editor's change: merged, both kept.
        self.editor.open(self.hugo.url + HELLO)
        self.write_file(original + "A line added on disk.\n")
        self.editor.edit({"title": "Hello, merged"})
        self.editor.press("save")
        state = self.editor.wait_answer()
        self.assertEqual(state["kind"], "done", state)
        self.check_committed_line(state["text"])
        self.assertIn("merged with the changes made to the file on disk", state["text"])
        merged = self.committed_text()
        self.assertIn('title = "Hello, merged"', merged)
        self.assertTrue(merged.endswith("A line added on disk.\n"), merged)
        self.assertEqual(self.file_text(), merged)
        self.shot("merged")

        # The same line on both sides: nothing written, both shown; "Keep
        # mine" writes the editor's over it.
        self.reopen("Hello, merged")
        on_disk = self.file_text().replace('title = "Hello, merged"', 'title = "Hello from disk"')
        self.write_file(on_disk)
        before = self.head()
        self.editor.edit({"title": "Hello from the browser"})
        self.editor.press("save")
        state = self.editor.wait_answer()
        self.assertEqual(state["kind"], "conflict", state)
        self.assertTrue(state["text"].startswith("Not saved: the file on disk has changed"), state["text"])
        self.assertEqual(self.file_text(), on_disk)
        self.assertEqual(self.head(), before)
        self.assertEqual(self.git(self.site, "diff", "--cached", "--name-only"), "")
        rows = state["conflict"]["rows"]
        self.assertIn(["file", '- title = "Hello from disk"'], rows)
        self.assertTrue(any(kind == "mine" and "Hello from the browser" in text for kind, text in rows), rows)
        self.shot("conflict")
        self.editor.press("keep-mine")
        state = self.editor.wait_answer()
        self.assertEqual(state["kind"], "done", state)
        self.check_committed_line(state["text"])
        self.assertIsNone(state["conflict"])
        self.assertIn("Hello from the browser", self.committed_text())
        self.assertNotIn("Hello from disk", self.committed_text())

        # Again, and "Take the file's": the editor loads the file, and saves
        # from it without a conflict.
        self.reopen("Hello from the browser")
        on_disk = self.file_text().replace("Hello from the browser", "Hello from disk again")
        self.write_file(on_disk)
        self.editor.edit({"title": "Hello, lost"})
        self.editor.press("save")
        state = self.editor.wait_answer()
        self.assertEqual(state["kind"], "conflict", state)
        self.editor.press("take-file")
        state = wait_for("the file's text in the editor", lambda: (lambda s: s["conflict"] is None and s)(
            self.editor.state()), 5)
        self.assertEqual(state["fields"]["title"], "Hello from disk again")
        self.editor.edit({"body": state["fields"]["body"] + "Edited after taking the file's.\n"})
        self.editor.press("save")
        state = self.editor.wait_answer()
        self.assertEqual(state["kind"], "done", state)
        self.assertNotIn("merged", state["text"])
        text = self.committed_text()
        self.assertIn("Hello from disk again", text)
        self.assertTrue(text.endswith("Edited after taking the file's.\n"), text)

    def test_a_failing_hook_shows_its_output(self):
        """The example hook, whose hugo build fails in the production
        environment only (hugo server still renders): committed, and the
        hook's box open with Hugo's error."""
        with open(os.path.join(self.site, "layouts", "_default", "baseof.html"), "a") as f:
            f.write('{{ if eq hugo.Environment "production" }}{{ partial "gone.html" . }}{{ end }}\n')
        self.git(self.site, "commit", "-qam", "a layout that fails in production")
        self.start()
        self.editor.open(self.hugo.url + HELLO)
        self.editor.edit({"title": "Hello, with a broken build"})
        self.editor.press("save")
        state = self.editor.wait_answer()
        self.assertEqual(state["kind"], "warning", state)
        self.check_committed_line(state["text"])
        self.assertIn("The post-commit hook failed (exit status 1).", state["text"])
        self.assertTrue(state["hook"]["open"], state)
        self.assertIn('"gone.html" not found', state["hook"]["output"])
        self.assertIn("post-commit: hugo failed; not publishing", state["hook"]["output"])
        self.shot("hookfailed")

    def test_a_host_that_does_not_report_is_not_taken_for_a_commit(self):
        self.start(host_wrapper=NO_STATUS_HOST)
        self.editor.open(self.hugo.url + HELLO)
        self.editor.edit({"title": "Hello, unconfirmed"})
        self.editor.press("save")
        state = self.editor.wait_answer()
        self.assertEqual(state["kind"], "error", state)
        self.assertIn("the editor cannot confirm the commit", state["text"])
        self.assertIn("lindenmoor-chromeext-log.txt", state["text"])
        self.assertNotIn("Committed", state["text"])
        # The host did commit: only the log and git could tell.
        wait_for("the commit", lambda: 'title = "Hello, unconfirmed"' in self.committed_text(), 20)
        self.shot("unconfirmed")
