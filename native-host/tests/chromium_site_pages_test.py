"""The page editor in a real Chromium on the sites users have: one made by
hugo new site (YAML pages, Hugo's own archetype, served with hugo server -D
as the README says), where a YAML page is edited and committed, unsaved text
outlives the editor's popup, a new page is made from the section's
archetype, and a page saved as a draft under plain hugo server is reported
without a false alarm; and a page whose TOML front matter is full of
comments, datetimes, integers and tables, whose title is edited: the commit
changes exactly that line and Hugo reads every other value as before.
Screenshots of the YAML page's editor and of the new-page dialog are kept in
build/test-artifacts/."""

import os

import browsertest
import editor_sites
from browsertest import wait_for
from chromium_editor_test import ChromiumEditorCase


class ChromiumSitePagesTest(ChromiumEditorCase):
    def read(self, rel):
        with open(os.path.join(self.site, rel), encoding="utf-8") as f:
            return f.read()

    def close_popup(self):
        self.browser.call("Target.closeTarget", {"targetId": self.popup_target})
        wait_for("the popup closed", lambda: not [t for t in self.browser.targets("page")
                                                  if t["targetId"] == self.popup_target], 10)

    def stored(self, session):
        return self.browser.evaluate(session, "chrome.storage.local.get(null).then((all) => JSON.stringify(all))")

    def value(self, session, expression):
        return self.browser.evaluate(session, expression)

    def test_a_site_made_by_hugo_new_site(self):
        self.site = editor_sites.hugo_new_site(self, self.tmp)
        self.start(hugo_args=["-D"])
        rel = "content/posts/first-post.md"
        original = self.read(rel)
        self.assertTrue(original.startswith("---\ntitle: \"First Post\"\n"), original)

        # A YAML page: its fields in the form, the rest in YAML.
        tab, page = self.open_page("/posts/first-post/")
        editor = self.open_editor(tab)
        self.assertEqual(self.form(editor)["title"], "First Post")
        self.assertEqual(self.form(editor)["rest"], "")
        self.assertEqual(self.value(editor, "document.getElementById('draft').checked"), True)
        self.assertEqual(self.value(editor, "document.getElementById('rest-format').textContent"), "YAML")
        self.edit(editor, editor_sites.first_post_edit("Written in Chromium.\n"))
        self.browser.screenshot(editor, os.path.join(browsertest.ARTIFACTS, "yaml-editor-chromium.png"))
        self.press(editor, "save")
        said = self.wait_status(editor, "Committed")
        self.assertIn("The page is a draft, so hugo server shows it only when started with -D", said)
        self.wait_commits(2)
        expected = editor_sites.first_post_edited(original, "Written in Chromium.\n")
        self.check_commit(rel, expected)

        # Text typed, the popup closed and opened again: still there, until
        # it is saved.
        self.close_popup()
        editor = self.open_editor(tab)
        # The page the editor reads may be the one hugo server is putting
        # anew after the commit's render: the form fills once it is read.
        wait_for("the saved body in the editor",
                 lambda: self.form(editor)["body"] == "Written in Chromium.\n", 5)
        self.assertEqual(self.form(editor)["body"], "Written in Chromium.\n")
        self.edit(editor, {"title": "Typed, not saved", "body": "Typed in the popup.\n"})
        wait_for("the typed text in the extension's storage", lambda: "Typed in the popup." in self.stored(editor), 5)
        self.close_popup()
        editor = self.open_editor(tab)
        self.assertEqual(self.form(editor)["title"], "Typed, not saved")
        self.assertEqual(self.form(editor)["body"], "Typed in the popup.\n")
        self.assertIn("Your unsaved changes of", self.status(editor)[1])
        self.assertEqual(self.value(editor, "document.getElementById('discard').hidden"), False)
        self.press(editor, "save")
        self.wait_status(editor, "Committed")
        self.wait_commits(3)
        self.check_commit(rel, expected.replace("First post, edited", "Typed, not saved")
                          .replace("Written in Chromium.", "Typed in the popup."))
        wait_for("the storage emptied", lambda: self.stored(editor) == "{}", 5)
        self.close_popup()
        editor = self.open_editor(tab)
        self.assertEqual(self.value(editor, "document.getElementById('discard').hidden"), True)
        # No unsaved changes to bring back: the line tells the last save.
        wait_for("the last save's account", lambda: self.status(editor)[0] == "done", 5,
                 describe=lambda: "status %r" % (self.status(editor),))
        self.assertTrue(self.status(editor)[1].startswith("Committed "), self.status(editor))
        self.close_popup()

        # The section's list page has no content file: the editor says so and
        # offers a new page, which starts from archetypes/posts.md.
        section_tab, _ = self.open_page("/posts/", block=browsertest.SECTION_BLOCK_ID)
        editor = self.open_editor(section_tab, expect="status")
        self.assertIn("The list page of the section \"posts\" has no content file of its own to edit "
                      "(content/posts/_index.md would be it)", self.status(editor)[1])
        self.press(editor, "new")
        self.edit(editor, {"new-title": "Notes from the browser"})
        self.assertEqual(self.value(editor, "document.getElementById('new-name').value"), "notes-from-the-browser.md")
        self.assertEqual(self.value(editor, "document.getElementById('new-draft').checked"), False)
        self.assertIn("from archetypes/posts.md", self.value(editor, "document.getElementById('new-from').textContent"))
        self.browser.screenshot(editor, os.path.join(browsertest.ARTIFACTS, "new-page-chromium.png"))
        self.press(editor, "new-create")
        said = self.wait_status(editor, "Created")
        self.wait_commits(4)
        new_rel = "content/posts/notes-from-the-browser.md"
        text = self.committed(new_rel)
        self.assertRegex(text, r"^---\n# Written in the browser\.\ndraft: false\ntags: \[notes\]\n"
                               r"title: Notes from the browser\ndate: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d\n"
                               r"---\nA new post\.\n\Z")
        self.check_commit(new_rel, text)
        wait_for("hugo server showing the new page", lambda: "<h1>Notes from the browser</h1>" in (
            self.hugo.get("/posts/notes-from-the-browser/") or ""), 15)
        self.close_popup()

        # A layout without the partial: the editor says so.
        tab, _ = self.open_page("/posts/bare/", block=None)
        editor = self.open_editor(tab, expect="status")
        self.assertIn("This page has no Lindenmoor block, although hugo server made it: its layout does not include "
                      "the partial.", self.status(editor)[1])
        self.close_popup()

        # The same title again: the file exists now, and is not overwritten.
        self.browser.call("Target.activateTarget", {"targetId": section_tab})
        editor = self.open_editor(section_tab, expect="status")
        self.press(editor, "new")
        self.edit(editor, {"new-title": "Notes from the browser"})
        # A draft this time: made within the same second, the two pages would
        # otherwise be the same text, which merges with itself.
        self.browser.evaluate(editor, "document.getElementById('new-draft').checked = true")
        self.press(editor, "new-create")
        kind, said = wait_for("the editor's refusal", lambda: (lambda st: st[0] == "conflict" and st)(
            self.status(editor)), 20, describe=lambda: "status %r" % (self.status(editor),))
        self.assertIn("Not saved: the file on disk has changed since the page was loaded.", said)
        self.assertEqual(self.read(new_rel), text)
        self.assertEqual(self.git(self.site, "rev-list", "--count", "HEAD"), "4\n")
        self.close_popup()

        # Plain hugo server, as many start it: a page saved as a draft leaves
        # it, and the editor says why rather than raise an alarm.
        plain = browsertest.HugoServer(self.site, os.path.join(self.tmp, "hugo-plain.log"))
        self.addCleanup(plain.close)
        self.assertIsNone(plain.get("/posts/first-post/"))
        tab, _ = self.open_page("/posts/published/", server=plain)
        editor = self.open_editor(tab)
        self.assertEqual(self.value(editor, "document.getElementById('draft').checked"), False)
        self.browser.evaluate(editor, "{ const d = document.getElementById('draft'); d.checked = true;"
                                      " d.dispatchEvent(new Event('change', {bubbles: true})); }")
        self.press(editor, "save")
        said = self.wait_status(editor, "Committed")
        self.assertIn("The page is a draft, so hugo server shows it only when started with -D", said)
        self.wait_commits(5)
        self.check_commit("content/posts/published.md",
                          editor_sites.PUBLISHED_YAML.replace("draft: false", "draft: true"))

        # And on plain hugo server, a draft's address says what to do.
        tab, _ = self.open_page("/posts/first-post/", block=None, server=plain)
        editor = self.open_editor(tab, expect="status")
        self.assertIn("(404 Not Found). A draft (draft: true) is left out by plain hugo server: start it as "
                      "hugo server -D", self.status(editor)[1])

    def test_toml_front_matter_full_of_comments(self):
        self.site = editor_sites.make_rich_toml_site(self, self.tmp)
        before = editor_sites.rendered_values(self, self.site)
        self.assertIn("weight=int:3", before)
        self.start()
        tab, _ = self.open_page("/posts/rich/")
        editor = self.open_editor(tab)
        form = self.form(editor)
        self.assertEqual(form["title"], "Rich page")
        self.assertTrue(form["rest"].startswith("# A page written by hand, the way people do.\nlastmod = "),
                        form["rest"])
        # Room for the whole of it.
        self.assertGreaterEqual(self.value(editor, "document.getElementById('rest').rows"), 10)
        self.assertEqual(self.value(editor, "document.getElementById('rest-format').textContent"), "TOML")
        self.edit(editor, {"title": "Rich page, edited"})
        self.press(editor, "save")
        self.wait_status(editor, "Committed")
        self.wait_commits(2)
        committed = self.committed("content/posts/rich.md")
        self.assertEqual(editor_sites.one_line_changed(editor_sites.RICH_TOML, committed),
                         [("title = \"Rich page\"   # the title, quoted",
                           "title = \"Rich page, edited\"   # the title, quoted")])
        self.check_commit("content/posts/rich.md", committed)
        after = editor_sites.rendered_values(self, self.site)
        self.assertEqual(after, before.replace("title=string:Rich page\n", "title=string:Rich page, edited\n"))


if __name__ == "__main__":
    browsertest.hosttest.main()
