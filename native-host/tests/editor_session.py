"""The page editor of examples/extension driven as a person drives it, in
either real browser, behind one interface: the host installed by make
install into a throwaway HOME, the browser started on that HOME, the editor
opened on a page that hugo server serves, its fields typed into, its buttons
pressed, what it shows read back and photographed.

Chromium: the toolbar button clicked over the DevTools protocol, the editor
in its popup. Firefox: the button clicked through Firefox's own handler of
that click (which grants the extension the tab), the editor opened for that
tab in a tab of its own."""

import base64
import json
import os
import sys
import time

import browsertest
import firefox_editor_test
from browsertest import wait_for

# What the editor shows, read in its page.
STATE = """(() => {
  const $ = (id) => document.getElementById(id);
  if (!$("editor") || !$("status")) return null;
  const rows = Array.from(document.querySelectorAll("#conflict-diff .row"), (r) => [r.classList[1].slice(4), r.textContent]);
  return {
    form: !$("editor").hidden, kind: $("status").className, text: $("status").textContent,
    saveDisabled: $("save").disabled,
    hook: $("hook").hidden ? null : { open: $("hook").open, summary: $("hook-summary").textContent,
                                      output: $("hook-output").textContent },
    conflict: $("conflict").hidden ? null : { rows, takeDisabled: $("take-file").disabled,
                                              note: $("conflict-note").textContent },
    fields: Object.fromEntries(["title", "date", "tags", "rest", "body"].map((id) => [id, $(id).value])),
  };
})()"""


class Editor:
    """What both browsers share: reading the editor, typing, waiting."""

    def state(self):
        return self.js(STATE)

    def edit(self, values):
        self.js("(() => { for (const [id, value] of Object.entries(%s)) { const e = document.getElementById(id);"
                " e.value = value; e.dispatchEvent(new Event('input', {bubbles: true})); } })()" % json.dumps(values))

    def press(self, button):
        self.js("document.getElementById(%s).click()" % json.dumps(button))

    def press_ctrl_s(self):
        """Ctrl+S in the body's text box, as a keyboard sends it."""
        self.js("document.getElementById('body').dispatchEvent(new KeyboardEvent('keydown',"
                " {key: 's', code: 'KeyS', ctrlKey: true, bubbles: true, cancelable: true}))")

    def wait_answer(self, timeout=40):
        """Waits until the save is answered (the buttons are back and the
        status line says more than the progress); returns the state."""
        def answered():
            state = self.state()
            return state and not state["saveDisabled"] and state["kind"] and state
        return wait_for("the editor's answer", answered, timeout, 0.2,
                        describe=lambda: "editor: %r\nhost log:\n%s" % (self.state(), self.host_log()[-3000:]))

    def host_log(self):
        import hosttest
        return hosttest.read_log(self.tmpdir)


class ChromiumEditor(Editor):
    name = "chromium"

    def __init__(self, test, home, tmpdir, tmp):
        self.test, self.tmpdir = test, tmpdir
        self.ids = browsertest.example_ids()
        os.makedirs(os.path.join(home, ".config", "chromium"), exist_ok=True)
        env = {k: v for k, v in os.environ.items() if k not in ("XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=home, TMPDIR=tmpdir)
        profile = os.path.join(home, ".config", "chromium")
        self.browser = browsertest.Chromium(env, os.path.join(tmp, "chromium.log"), ["--user-data-dir=" + profile])
        test.addCleanup(self.browser.close)
        print("browser: %s" % self.browser.version, file=sys.stderr)
        built = browsertest.build_extension(os.path.join(tmp, "extension"))
        loaded = self.browser.call("Extensions.loadUnpacked", {"path": os.path.join(built, "chromium")})
        test.assertEqual(loaded["id"], self.ids["EXTENSION_ID"])
        self.popup = None
        self.tab = None

    def open(self, url):
        """The page in a tab (a new one the first time, reloaded after),
        then the editor on it."""
        if self.popup:
            self.browser.call("Target.closeTarget", {"targetId": self.popup})
            self.popup = None
        if self.tab is None:
            target = self.browser.call("Target.createTarget", {"url": url})["targetId"]
            self.page_target = target
            self.page = self.browser.attach(target)
            # The toolbar button is clicked on the page's tab, a target of
            # its own.
            self.tab = wait_for("the page's tab", lambda: [t["targetId"] for t in self.browser.targets("tab")
                                                            if t["url"] == url], 10)[0]
        else:
            # Marked, so that the wait below is not met by the old document;
            # the cache bypassed, which hugo server may answer "not modified"
            # for a page rebuilt within the same second.
            self.browser.evaluate(self.page, "window.lindenmoorOld = true")
            self.reload()
        wait_for("page %s loaded with its block" % url, lambda: self.browser.evaluate(
            self.page, "!window.lindenmoorOld && document.readyState === 'complete' && !!document.getElementById(%s)"
            % json.dumps(browsertest.BLOCK_ID)), 20)
        self.browser.call("Extensions.triggerAction", {"id": self.ids["EXTENSION_ID"], "targetId": self.tab})
        popup_url = "chrome-extension://%s/popup.html" % self.ids["EXTENSION_ID"]
        popup = wait_for("the editor popup", lambda: [t for t in self.browser.targets("page")
                                                      if t["url"].startswith(popup_url)], 10)
        self.popup = popup[0]["targetId"]
        self.session = self.browser.attach(self.popup)
        state = wait_for("the editor's form", lambda: (lambda s: s and (s["form"] or s["text"]) and s)(self.state()), 10)
        self.test.assertTrue(state["form"], state)

    def reload(self):
        """Reloads the page's tab. A live reload of hugo server's that is
        going on leaves the page between two documents for a moment, when
        the browser will not reload it: then it is attached to again."""
        for attempt in range(20):
            try:
                self.browser.call("Page.reload", {"ignoreCache": True}, self.page)
                return
            except browsertest.BrowserFailure as e:
                if "Not attached to an active page" not in str(e) or attempt == 19:
                    raise
            time.sleep(0.25)
            self.page = self.browser.attach(self.page_target)

    def js(self, expression):
        return self.browser.evaluate(self.session, expression)

    def screenshot(self, path):
        """The popup as it shows, scrolled where the editor scrolled it."""
        data = self.browser.call("Page.captureScreenshot", {"format": "png"}, self.session)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))


class FirefoxEditor(Editor):
    name = "firefox"

    def __init__(self, test, home, tmpdir, tmp):
        self.test, self.tmpdir, self.tmp = test, tmpdir, tmp
        self.ids = browsertest.example_ids()
        os.makedirs(os.path.join(home, ".mozilla"), exist_ok=True)
        # The Firefox test's own profile and start-up, on this HOME.
        runner = firefox_editor_test.FirefoxEditorTest()
        runner.tmp, runner.tmpdir, runner.home, runner.ids = tmp, tmpdir, home, self.ids
        runner.profile = os.path.join(tmp, "profile")
        runner.addCleanup = test.addCleanup
        runner.make_profile()
        runner.start_firefox()
        self.runner = runner
        self.firefox = runner.firefox
        self.editor_window = None

    def open(self, url):
        ff = self.firefox
        if self.editor_window:
            ff.call("WebDriver:CloseWindow")
            self.editor_window = None
            ff.call("WebDriver:SwitchToWindow", {"handle": self.page_window})
        # The same address again may come from Firefox's cache, which hugo
        # server may even confirm ("not modified" for a page rebuilt within
        # the same second): each visit asks for an address of its own.
        self.visits = getattr(self, "visits", 0) + 1
        ff.call("WebDriver:Navigate", {"url": url + ("&" if "?" in url else "?") + "visit=%d" % self.visits})
        self.page_window = ff.call("WebDriver:GetWindowHandle")
        # Firefox takes back the tab's grant when the page reloads, as hugo
        # server's live reload may still do after a save: then once more.
        for attempt in range(3):
            state = self._open_editor_tab()
            if state["form"] or "permission" not in state["text"]:
                break
            ff.call("WebDriver:CloseWindow")
            ff.call("WebDriver:SwitchToWindow", {"handle": self.page_window})
            time.sleep(1)
        self.test.assertTrue(state["form"], state)

    def _open_editor_tab(self):
        ff = self.firefox
        ff.call("Marionette:SetContext", {"value": "chrome"})
        (tab_id,) = wait_for("the extension running", self.runner.try_click, 15)
        ff.call("Marionette:SetContext", {"value": "content"})
        self.editor_window = ff.call("WebDriver:NewWindow", {"type": "tab"})["handle"]
        ff.call("WebDriver:SwitchToWindow", {"handle": self.editor_window})
        ff.call("WebDriver:Navigate", {"url": "moz-extension://%s/popup.html?tab=%d"
                                              % (firefox_editor_test.EXTENSION_UUID, tab_id)})
        return wait_for("the editor's form", lambda: (lambda s: s and (s["form"] or s["text"]) and s)(self.state()), 10)

    def js(self, expression):
        return self.firefox.call("WebDriver:ExecuteScript", {"script": "return %s;" % expression, "args": []})

    def screenshot(self, path):
        """The editor's tab as it shows (a whole-page picture would draw the
        status line, which stays at the bottom of the view, mid-page)."""
        data = self.firefox.call("WebDriver:TakeScreenshot", {"full": False})
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
