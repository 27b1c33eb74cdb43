"""The page editor of examples/extension in a real Firefox ESR, headless: the
host registered by make install under the throwaway HOME's
~/.mozilla/native-messaging-hosts/, the built extension installed unsigned
into a fresh profile, the example site served by hugo server on 127.0.0.1.
The toolbar button is clicked on a page (through Firefox's own handler of
that click, which grants the extension the tab), the editor is opened in a
tab of its own for that page, the title and body are changed and saved, and
the commit is checked with git."""

import base64
import json
import os
import subprocess
import sys
import time
import zipfile

import browsertest
import hosttest
from browsertest import wait_for

# Fixed, so that the editor's address is known: moz-extension://<UUID>/.
EXTENSION_UUID = "5f0c7a8e-2d41-4b6a-9e3f-7c1d2b4a6e80"

# No outside traffic, and an unsigned add-on installed enabled.
PREFS = {
    "marionette.port": 0,
    "xpinstall.signatures.required": False,
    "extensions.autoDisableScopes": 0,
    "extensions.enabledScopes": 5,
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "datareporting.usage.uploadEnabled": False,
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.server": "data:,",
    "telemetry.fog.test.localhost_port": -1,
    "services.settings.server": "data:,#remote-settings-dummy/v1",
    "security.remote_settings.intermediates.enabled": False,
    "dom.push.connection.enabled": False,
    "browser.region.network.url": "",
    "geo.provider.network.url": "",
    "app.normandy.enabled": False,
    "app.normandy.api_url": "",
    "app.update.auto": False,
    "extensions.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "extensions.blocklist.enabled": False,
    "extensions.systemAddon.update.enabled": False,
    "extensions.getAddons.discovery.api_url": "data:, ",
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "browser.search.update": False,
    "browser.urlbar.merino.endpointURL": "",
    "browser.topsites.contile.enabled": False,
    "browser.newtabpage.activity-stream.feeds.system.topstories": False,
    "browser.newtabpage.activity-stream.feeds.section.topstories": False,
    "browser.newtabpage.activity-stream.feeds.snippets": False,
    "browser.ml.enable": False,
    "browser.translations.enable": False,
    "network.trr.mode": 5,
    "network.dns.disablePrefetch": True,
    "network.prefetch-next": False,
}

# Runs in Firefox's chrome: what a click on the extension's toolbar button
# does (it opens the popup and grants the extension the active tab), then
# the tab's ID as the extension knows it.
CLICK_TOOLBAR_BUTTON = """
const [id] = args;
const extension = WebExtensionPolicy.getByID(id).extension;
// A popup still open from an earlier click would be closed by this one.
for (const panel of Services.wm.getMostRecentWindow("navigator:browser").document.querySelectorAll("panel")) {
  if (panel.state === "open") panel.hidePopup();
}
const { ExtensionParent } = ChromeUtils.importESModule("resource://gre/modules/ExtensionParent.sys.mjs");
const window = Services.wm.getMostRecentWindow("navigator:browser");
ExtensionParent.apiManager.global.browserActionFor(extension).triggerAction(window);
return extension.tabManager.getWrapper(window.gBrowser.selectedTab).id;
"""


class FirefoxEditorCase(browsertest.BrowserTestCase):
    """Firefox with the page editor installed, and what a person does there
    with a site (self.site, made by the test)."""

    def setUp(self):
        super().setUp()
        self.ids = browsertest.example_ids()
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(os.path.join(self.home, ".mozilla"))
        self.profile = os.path.join(self.tmp, "profile")
        os.makedirs(browsertest.ARTIFACTS, exist_ok=True)

    def make_profile(self):
        os.makedirs(os.path.join(self.profile, "extensions"))
        prefs = dict(PREFS)
        prefs["extensions.webextensions.uuids"] = json.dumps({self.ids["FIREFOX_EXTENSION_ID"]: EXTENSION_UUID})
        with open(os.path.join(self.profile, "user.js"), "w") as f:
            for key, value in prefs.items():
                f.write("user_pref(%s, %s);\n" % (json.dumps(key), json.dumps(value)))
        built = os.path.join(browsertest.build_extension(os.path.join(self.tmp, "extension")), "firefox")
        xpi = os.path.join(self.profile, "extensions", self.ids["FIREFOX_EXTENSION_ID"] + ".xpi")
        with zipfile.ZipFile(xpi, "w") as z:
            for name in sorted(os.listdir(built)):
                z.write(os.path.join(built, name), name)

    def start_firefox(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME")}
        env.update(HOME=self.home, TMPDIR=self.tmpdir, MOZ_HEADLESS="1", MOZ_CRASHREPORTER_DISABLE="1",
                   MOZ_DISABLE_NONLOCAL_CONNECTIONS="1")
        self.log_path = os.path.join(self.tmp, "firefox.log")
        with open(self.log_path, "wb") as log:
            proc = subprocess.Popen([browsertest.FIREFOX, "--headless", "--no-remote", "--marionette",
                                     "--remote-allow-system-access", "--profile", self.profile, "about:blank"],
                                    env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                    start_new_session=True)
        self.addCleanup(browsertest.end_process_group, proc)
        self.firefox = browsertest.Marionette(self.profile, proc, self.log_path)
        self.addCleanup(self.firefox.close)
        print("browser: Firefox %s" % self.firefox.capabilities.get("browserVersion"), file=sys.stderr)

    def content(self, script, *args):
        return self.firefox.call("WebDriver:ExecuteScript", {"script": script, "args": list(args)})

    def editor_state(self):
        return self.content("const s = document.getElementById('status');"
                            "return [document.getElementById('editor').hidden, s.className, s.textContent];")

    def start(self):
        output, _ = browsertest.install_host(self.home)
        self.assertIn("registering the example extension", output)
        with open(os.path.join(self.home, ".mozilla", "native-messaging-hosts", browsertest.HOST_NAME + ".json")) as f:
            self.assertEqual(json.load(f)["allowed_extensions"], [self.ids["FIREFOX_EXTENSION_ID"]])
        self.make_profile()
        self.start_firefox()

    def open_editor(self, url, title="Hello", form=True):
        """Opens url, clicks the toolbar button there, and opens the editor
        for that tab in a tab of its own; returns the two window handles.
        title is the page's (and the form's) title; with form False, the
        editor shows a message instead of the form."""
        ff = self.firefox
        if url.startswith("http"):
            # The same address again may come from Firefox's cache (hugo
            # server may even answer "not modified" for a page rebuilt within
            # the second): each visit asks for an address of its own.
            self.visits = getattr(self, "visits", 0) + 1
            url += ("&" if "?" in url else "?") + "visit=%d" % self.visits
        ff.call("WebDriver:Navigate", {"url": url})
        page_window = ff.call("WebDriver:GetWindowHandle")
        if title is not None:
            self.assertEqual(self.content("return document.querySelector('h1').textContent"), title)
        # Firefox takes back the tab's grant when the page reloads, as hugo
        # server's live reload may still do after a save: then once more.
        for attempt in range(3):
            ff.call("Marionette:SetContext", {"value": "chrome"})
            (self.tab_id,) = wait_for("the extension running", self.try_click, 15)
            ff.call("Marionette:SetContext", {"value": "content"})
            editor = self.open_editor_tab()
            state = wait_for("the editor's form", lambda: (lambda s: (not s[0] or s[2]) and s)(self.editor_state()),
                             10)
            if "permission" not in state[2]:
                break
            ff.call("WebDriver:CloseWindow")
            ff.call("WebDriver:SwitchToWindow", {"handle": page_window})
            time.sleep(1)
        if not form:
            self.assertTrue(state[0], state)
            return page_window, editor
        self.assertEqual(state[:2], [False, ""], state)
        if title is not None:
            self.assertEqual(self.content("return document.getElementById('title').value"), title)
        return page_window, editor

    def open_editor_tab(self):
        """The editor for the tab last clicked on, in a new tab."""
        editor = self.firefox.call("WebDriver:NewWindow", {"type": "tab"})["handle"]
        self.firefox.call("WebDriver:SwitchToWindow", {"handle": editor})
        self.firefox.call("WebDriver:Navigate", {"url": "moz-extension://%s/popup.html?tab=%d"
                                                        % (EXTENSION_UUID, self.tab_id)})
        return editor

    def edit_and_save(self, values, button, screenshot=None):
        self.content("for (const [id, value] of Object.entries(arguments[0])) {"
                     " const e = document.getElementById(id); e.value = value;"
                     " e.dispatchEvent(new Event('input', {bubbles: true})); }", values)
        if screenshot:
            shot = self.firefox.call("WebDriver:TakeScreenshot", {"full": False})
            with open(os.path.join(browsertest.ARTIFACTS, screenshot), "wb") as f:
                f.write(base64.b64decode(shot))
        self.content("document.getElementById(arguments[0]).click()", button)

        def done():
            hidden, kind, text = self.editor_state()
            if kind == "error":
                raise AssertionError("the editor says: %s\nhost log:\n%s\nFirefox said:\n%s"
                                     % (text, hosttest.read_log(self.tmpdir)[-3000:], browsertest.tail(self.log_path)))
            return kind == "done" and text
        return wait_for("the editor saying the page is saved", done, 30)

    def check_commit(self, expected, hook_runs):
        wait_for("the commit", lambda: self.git(self.site, "rev-list", "--count", "HEAD") == "%d\n" % (hook_runs + 1),
                 20)
        self.wait_hook_runs(hook_runs)
        shown = subprocess.run(["git", "-C", self.site, "show", "HEAD:content/posts/hello.md"], capture_output=True,
                               check=True).stdout.decode("utf-8")
        self.assertEqual(shown, expected)
        self.assertEqual(self.git(self.site, "log", "-1", "--format=%an").strip(), "Lindenmoor Edit Page")
        log = hosttest.read_log(self.tmpdir)
        self.assertIn("post-commit: rendering", log)
        self.assertNotIn("ERROR: ", log)
        with open(os.path.join(self.site, "public", "posts", "hello", "index.html"), encoding="utf-8") as f:
            rendered = f.read()
        browsertest.check_production_build_has_no_block(self, self.site)
        return rendered

    def page_title(self):
        return self.content("return document.querySelector('h1') && document.querySelector('h1').textContent")

    def try_click(self):
        """Clicks the toolbar button once the add-on has started; returns
        (tab ID,) then, None before."""
        result = self.firefox.script(
            "try { return await (async (args) => { %s })(args); }"
            " catch (e) { return {notYet: String(e)}; }" % CLICK_TOOLBAR_BUTTON, [self.ids["FIREFOX_EXTENSION_ID"]])
        if isinstance(result, dict):
            if "scriptError" in result:
                raise AssertionError(result["scriptError"])
            return None
        return (result,)


class FirefoxEditorTest(FirefoxEditorCase):
    def setUp(self):
        super().setUp()
        self.site = browsertest.make_site(self, self.tmp)

    def test_save_a_page_in_firefox(self):
        started = time.monotonic()
        self.start()
        hugo = browsertest.HugoServer(self.site, os.path.join(self.tmp, "hugo-server.log"))
        self.addCleanup(hugo.close)
        page_window, _ = self.open_editor(hugo.url + "/posts/hello/")
        body = "Edited in Firefox: é € <b>&amp;</b>\n"
        said = self.edit_and_save({"title": "Hello from Firefox", "body": body, "tags": "example, firefox"}, "save",
                                  "firefox-editor.png")
        rendered = self.check_commit('+++\ndate = "2026-12-01"\ntags = ["example", "firefox"]\n'
                                     'title = "Hello from Firefox"\n+++\n' + body, 1)
        self.assertIn("<h1>Hello from Firefox</h1>", rendered)
        self.firefox.call("WebDriver:SwitchToWindow", {"handle": page_window})
        # hugo server rebuilds the page from the new content file, and its
        # live reload shows it in the window. A window in the background of
        # headless Firefox now and then misses that reload (about one run in
        # four, with any host), so after a few seconds it is reloaded once.
        wait_for("hugo server serving the new page",
                 lambda: "<h1>Hello from Firefox</h1>" in (hugo.get("/posts/hello/") or ""), 15)
        deadline = time.monotonic() + 5
        while self.page_title() != "Hello from Firefox" and time.monotonic() < deadline:
            time.sleep(0.1)
        if self.page_title() != "Hello from Firefox":
            self.firefox.call("WebDriver:Refresh", {})
        wait_for("the page showing the new title", lambda: self.page_title() == "Hello from Firefox", 15)
        print("page saved in %.1f s; editor said: %s" % (time.monotonic() - started, said), file=sys.stderr)

    def test_a_page_opened_from_a_file_is_redirected(self):
        """A local preview (rendered in the development environment into the
        site's output directory, opened as a file): the host answers the page
        with "redirect" once it is committed and the hook has rendered it,
        and the editor opens the page's publish path, the new page."""
        subprocess.run(["hugo", "--source", self.site, "--quiet", "--environment", "development"], check=True,
                       capture_output=True, timeout=60)
        page_url = "file://" + os.path.join(self.site, "public", "posts", "hello", "index.html")
        self.start()
        page_window, _ = self.open_editor(page_url)
        body = "Edited from a file page.\n"
        said = self.edit_and_save({"title": "Hello from a file", "body": body}, "publish")
        self.assertRegex(said, r"^Committed [0-9a-f]{7} on main at \d\d:\d\d:\d\d\.\n")
        self.assertTrue(said.endswith("\nOpening %s." % page_url), said)
        rendered = self.check_commit('+++\ndate = "2026-12-01"\ntags = ["example"]\n'
                                     'title = "Hello from a file"\n+++\n' + body, 1)
        self.assertIn("<h1>Hello from a file</h1>", rendered)
        self.assertIn("post-commit: published", hosttest.read_log(self.tmpdir))
        with open(os.path.join(self.tmp, "published", "posts", "hello", "index.html"), encoding="utf-8") as f:
            self.assertIn("<h1>Hello from a file</h1>", f.read())
        self.firefox.call("WebDriver:SwitchToWindow", {"handle": page_window})
        wait_for("the tab showing the published page", lambda: self.page_title() == "Hello from a file", 15)
        self.assertEqual(self.firefox.call("WebDriver:GetCurrentURL"), page_url)


if __name__ == "__main__":
    hosttest.main()
