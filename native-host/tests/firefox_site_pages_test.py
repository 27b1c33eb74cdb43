"""The page editor in a real Firefox ESR on the sites users have, as in
chromium_site_pages_test.py: a site made by hugo new site (served with
hugo server -D), where a YAML page is edited and committed, unsaved text
outlives the editor's tab, a new page is made from the section's archetype
and a page saved as a draft under plain hugo server is reported without a
false alarm; and a page whose TOML front matter is full of comments,
datetimes, integers and tables, whose title edit changes exactly that line.
Screenshots of the YAML page's editor and of the new-page dialog are kept in
build/test-artifacts/."""

import base64
import os
import subprocess

import browsertest
import editor_sites
from browsertest import wait_for
from firefox_editor_test import FirefoxEditorCase


class FirefoxSitePagesTest(FirefoxEditorCase):
    def committed(self, rel):
        return subprocess.run(["git", "-C", self.site, "show", "HEAD:" + rel], capture_output=True,
                              check=True).stdout.decode("utf-8")

    def read(self, rel):
        with open(os.path.join(self.site, rel), encoding="utf-8") as f:
            return f.read()

    def wait_commits(self, count):
        wait_for("%d commits" % count, lambda: self.git(self.site, "rev-list", "--count", "HEAD") == "%d\n" % count, 20)
        self.assertEqual(self.git(self.site, "log", "-1", "--format=%an").strip(), "Lindenmoor Edit Page")
        changed = self.git(self.site, "diff-tree", "--no-commit-id", "--name-only", "-r", "HEAD").split()
        self.assertEqual(len(changed), 1, changed)

    def value(self, expression):
        return self.content("return " + expression)

    def shot(self, name):
        data = self.firefox.call("WebDriver:TakeScreenshot", {"full": False})
        with open(os.path.join(browsertest.ARTIFACTS, name), "wb") as f:
            f.write(base64.b64decode(data))

    def set_values(self, values):
        self.content("for (const [id, value] of Object.entries(arguments[0])) {"
                     " const e = document.getElementById(id);"
                     " if (typeof value === 'boolean') { e.checked = value; e.dispatchEvent(new Event('change')); }"
                     " else { e.value = value; e.dispatchEvent(new Event('input', {bubbles: true})); } }", values)

    def wait_said(self, words, kind="done"):
        """The editor's status once it is of kind (any, with None) and says
        words; fails at once on an error."""
        def said():
            _, shown, text = self.editor_state()
            if shown == "error":
                raise AssertionError("the editor says: %s\nhost log:\n%s" % (text, browsertest.hosttest.read_log(
                    self.tmpdir)[-3000:]))
            return (kind is None or shown == kind) and words in text and text
        return wait_for("the editor saying %r" % words, said, 30, describe=lambda: "editor %r" % (self.editor_state(),))

    def stored(self):
        return self.firefox.script("return JSON.stringify(await browser.storage.local.get(null));")

    def test_a_site_made_by_hugo_new_site(self):
        self.site = editor_sites.hugo_new_site(self, self.tmp)
        self.start()
        hugo = browsertest.HugoServer(self.site, os.path.join(self.tmp, "hugo-server.log"), ["-D"])
        self.addCleanup(hugo.close)
        rel = "content/posts/first-post.md"
        original = self.read(rel)
        page_window, editor = self.open_editor(hugo.url + "/posts/first-post/", title="First Post")
        self.assertEqual(self.value("document.getElementById('rest-format').textContent"), "YAML")
        self.assertEqual(self.value("document.getElementById('draft').checked"), True)
        self.set_values(editor_sites.first_post_edit("Written in Firefox.\n"))
        self.shot("yaml-editor-firefox.png")
        self.content("document.getElementById('save').click()")
        said = self.wait_said("hugo server")
        self.assertIn("The page is a draft, so hugo server shows it only when started with -D", said)
        self.wait_commits(2)
        expected = editor_sites.first_post_edited(original, "Written in Firefox.\n")
        self.assertEqual(self.committed(rel), expected)

        # Text typed, the editor's tab closed and opened again: still there.
        self.set_values({"body": "Typed, not saved.\n"})
        wait_for("the typed text in the extension's storage", lambda: "Typed, not saved." in self.stored(), 5,
                 describe=lambda: "stored: %r" % (self.stored(),))
        self.firefox.call("WebDriver:CloseWindow")
        self.firefox.call("WebDriver:SwitchToWindow", {"handle": page_window})
        # The page reloaded when it was saved, which ends the extension's
        # access to it: the toolbar button is clicked anew, as a person does.
        # The editor tells of the commit as soon as the hook has ended,
        # maybe before hugo server has rendered the page anew.
        wait_for("hugo server showing the saved page", lambda: "<h1>First post, edited</h1>" in (
            hugo.get("/posts/first-post/") or ""), 15)
        self.open_editor(hugo.url + "/posts/first-post/", title="First post, edited")
        self.assertEqual(self.value("document.getElementById('body').value"), "Typed, not saved.\n")
        self.assertEqual(self.value("document.getElementById('title').value"), "First post, edited")
        self.assertIn("Your unsaved changes of", self.editor_state()[2])
        self.content("document.getElementById('save').click()")
        self.wait_said("hugo server")
        self.wait_commits(3)
        self.assertEqual(self.committed(rel), expected.replace("Written in Firefox.", "Typed, not saved."))
        wait_for("the storage emptied", lambda: self.stored() == "{}", 5)
        self.firefox.call("WebDriver:CloseWindow")
        self.firefox.call("WebDriver:SwitchToWindow", {"handle": page_window})

        # A new page in the section, whose list page has no file of its own.
        # Opened once hugo server has rendered the save, whose live reload
        # would otherwise take the tab's grant from the editor.
        wait_for("hugo server showing the saved page", lambda: "Typed, not saved." in (
            hugo.get("/posts/first-post/") or ""), 15)
        page_window, editor = self.open_editor(hugo.url + "/posts/", title="Posts", form=False)
        self.assertIn("The list page of the section \"posts\" has no content file", self.editor_state()[2])
        self.content("document.getElementById('new').click()")
        self.set_values({"new-title": "Notes from Firefox"})
        self.assertEqual(self.value("document.getElementById('new-name').value"), "notes-from-firefox.md")
        self.shot("new-page-firefox.png")
        self.content("document.getElementById('new-create').click()")
        self.wait_said("Created content/posts/notes-from-firefox.md")
        self.wait_commits(4)
        self.assertRegex(self.committed("content/posts/notes-from-firefox.md"),
                         r"^---\n# Written in the browser\.\ndraft: false\ntags: \[notes\]\ntitle: Notes from Firefox\n"
                         r"date: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d\n---\nA new post\.\n\Z")
        wait_for("hugo server showing the new page", lambda: "<h1>Notes from Firefox</h1>" in (
            hugo.get("/posts/notes-from-firefox/") or ""), 15)
        self.firefox.call("WebDriver:CloseWindow")
        self.firefox.call("WebDriver:SwitchToWindow", {"handle": page_window})

        # Saved as a draft under plain hugo server: explained, no alarm.
        plain = browsertest.HugoServer(self.site, os.path.join(self.tmp, "hugo-plain.log"))
        self.addCleanup(plain.close)
        self.open_editor(plain.url + "/posts/published/", title="Published")
        self.set_values({"draft": True})
        self.content("document.getElementById('save').click()")
        # Firefox loses the tab when hugo server reloads it: the editor says
        # that, or that the tab cannot show a draft; never that nothing came.
        self.wait_said("The page is a draft, so hugo server shows it only when started with -D", kind=None)
        self.wait_commits(5)
        self.assertEqual(self.committed("content/posts/published.md"),
                         editor_sites.PUBLISHED_YAML.replace("draft: false", "draft: true"))

    def test_toml_front_matter_full_of_comments(self):
        self.site = editor_sites.make_rich_toml_site(self, self.tmp)
        before = editor_sites.rendered_values(self, self.site)
        self.start()
        hugo = browsertest.HugoServer(self.site, os.path.join(self.tmp, "hugo-server.log"))
        self.addCleanup(hugo.close)
        self.open_editor(hugo.url + "/posts/rich/", title="Rich page")
        rest = self.value("document.getElementById('rest').value")
        # In a tab of its own the box has a row for every line.
        self.assertGreaterEqual(self.value("document.getElementById('rest').rows"), len(rest.split("\n")))
        self.set_values({"title": "Rich page, edited"})
        self.content("document.getElementById('save').click()")
        self.wait_said("Committed")
        self.wait_commits(2)
        committed = self.committed("content/posts/rich.md")
        self.assertEqual(editor_sites.one_line_changed(editor_sites.RICH_TOML, committed),
                         [("title = \"Rich page\"   # the title, quoted",
                           "title = \"Rich page, edited\"   # the title, quoted")])
        self.assertEqual(editor_sites.rendered_values(self, self.site),
                         before.replace("title=string:Rich page\n", "title=string:Rich page, edited\n"))


if __name__ == "__main__":
    browsertest.hosttest.main()
