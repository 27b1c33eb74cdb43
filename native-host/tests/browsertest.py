"""Shared helpers for the real-browser tests: the host installed the way a
user installs it (make install into a throwaway HOME), the example site in a
repository of its own served by hugo server, and two browser drivers without
anything beyond the standard library: Chromium through the DevTools protocol
on a pipe, Firefox through its Marionette protocol on a loopback port.

A browser that cannot start, or does not answer, fails the test with what
the browser printed."""

import base64
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import time
import urllib.request

import hosttest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLE_SITE = os.path.join(ROOT, "examples", "site")
EXAMPLE_HOOK = os.path.join(ROOT, "examples", "post-commit")
BUILD_DIR = os.path.dirname(os.path.dirname(hosttest.HOST))
EXTENSION_SOURCE = os.path.join(ROOT, "examples", "extension")
ARTIFACTS = os.environ.get("LINDENMOOR_ARTIFACTS") or os.path.join(BUILD_DIR, "test-artifacts")
CHROMIUM = os.environ.get("LINDENMOOR_CHROMIUM", "/usr/lib/chromium/chromium")
FIREFOX = os.environ.get("LINDENMOOR_FIREFOX", "/usr/lib/firefox-esr/firefox-esr")
HOST_NAME = "com.lindenmoor.native_host"
BLOCK_ID = "lindenmoor-edit-source"
SECTION_BLOCK_ID = "lindenmoor-edit-section"


class BrowserFailure(AssertionError):
    pass


def example_ids():
    """EXTENSION_ID and FIREFOX_EXTENSION_ID from examples/extension/ids.env."""
    ids = {}
    with open(os.path.join(ROOT, "examples", "extension", "ids.env")) as f:
        for line in f:
            key, sep, value = line.strip().partition("=")
            if sep and not key.startswith("#"):
                ids[key] = value
    return ids


def wait_for(what, check, timeout, interval=0.1, describe=None):
    """Calls check until it returns something true; fails after timeout
    seconds with what and, when given, describe()'s account of the state."""
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %.0f s%s" % (what, timeout, "; " + describe() if describe else ""))
        time.sleep(interval)


def end_process_group(proc, term_wait=5):
    """Ends proc and everything it started in its session: SIGTERM to the
    process group, then SIGKILL."""
    for sig, wait in ((signal.SIGTERM, term_wait), (signal.SIGKILL, 5)):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            break
        try:
            proc.wait(wait)
            break
        except subprocess.TimeoutExpired:
            continue
    proc.wait()


def tail(path, limit=4000):
    try:
        with open(path, "rb") as f:
            return f.read()[-limit:].decode("utf-8", "replace")
    except OSError:
        return ""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def build_extension(out):
    """The page editor as make extension builds it, into out/chromium and
    out/firefox: built afresh, so that a test runs the source as it is."""
    if not os.path.isdir(os.path.join(EXTENSION_SOURCE, "node_modules")):
        raise AssertionError("%s/node_modules is missing: make extension installs the packages the build uses"
                             % EXTENSION_SOURCE)
    run = subprocess.run(["node", os.path.join(EXTENSION_SOURCE, "build.mjs"), out], capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, timeout=120)
    if run.returncode != 0:
        raise AssertionError("building the extension failed:\n%s%s" % (run.stdout, run.stderr))
    return out


def install_host(home, extra_env=None):
    """make install into home, with the host built by this build (the
    release build that make install would make otherwise is not needed).
    Returns the installer's output and the installed host's path."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "XDG_CONFIG_HOME", "EXTENSION_ID",
                        "FIREFOX_EXTENSION_ID", "DESTDIR")}
    env.update(HOME=home, INSTALL_FLAGS="--binary=" + hosttest.HOST)
    env.update(extra_env or {})
    run = subprocess.run(["make", "--no-print-directory", "-C", ROOT, "install"], env=env, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        raise AssertionError("make install failed (%d):\n%s%s" % (run.returncode, run.stdout, run.stderr))
    binary = os.path.join(home, ".local", "lib", "lindenmoor-native-host", "lindenmoor-native-host")
    return run.stdout, binary


def make_site(test, tmp, extra_pages=None):
    """The example site in a repository of its own, with the example hook
    and a publish command that copies the rendered site to tmp/published.
    extra_pages maps content paths to file texts. Returns the site's path."""
    site = os.path.join(tmp, "site")
    shutil.copytree(EXAMPLE_SITE, site)
    write_files(site, {os.path.join("content", rel): text for rel, text in (extra_pages or {}).items()})
    init_site_repository(test, site)
    return site


def write_files(top, files):
    """Writes files (paths relative to top mapped to texts), making their
    directories."""
    for rel, text in files.items():
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def init_site_repository(test, site):
    """Makes site a repository with everything in it committed, the example
    hook and a publish command that copies the rendered site beside it."""
    test.git(site, "init", "-q", "-b", "main")
    test.git(site, "config", "user.name", "Test")
    test.git(site, "config", "user.email", "test@example.com")
    test.git(site, "add", "-A")
    test.git(site, "commit", "-q", "-m", "site")
    test.git(site, "config", "lindenmoor.publish", "mkdir -p ../published && cp -R public/. ../published/")
    hook = os.path.join(site, ".git", "hooks", "post-commit")
    shutil.copyfile(EXAMPLE_HOOK, hook)
    os.chmod(hook, 0o755)


def hugo(*args, cwd=None):
    run = subprocess.run(["hugo", *args], cwd=cwd, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
    if run.returncode != 0:
        raise AssertionError("hugo %s failed:\n%s%s" % (" ".join(args), run.stdout, run.stderr))
    return run.stdout


def make_hugo_new_site(test, tmp, pages=(), files=None):
    """A site as a new user has it: made by hugo new site (its YAML
    archetype, which Hugo fills in), the example's layouts and partial
    copied in, and pages made by hugo new (YAML drafts); files maps more
    paths in the site to texts. In a repository of its own, like
    make_site's. Returns the site's path."""
    site = os.path.join(tmp, "site")
    hugo("new", "site", site)
    shutil.copytree(os.path.join(EXAMPLE_SITE, "layouts"), os.path.join(site, "layouts"), dirs_exist_ok=True)
    for rel in pages:
        hugo("new", rel, cwd=site)
    write_files(site, files or {})
    init_site_repository(test, site)
    return site


class HugoServer:
    """hugo server for a site on 127.0.0.1, rendering in the development
    environment (so pages carry the editor's block), with live reload."""

    def __init__(self, site, log_path, extra_args=()):
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.log_path = log_path
        with open(log_path, "wb") as log:
            self.proc = subprocess.Popen(
                ["hugo", "server", "--source", site, "--bind", "127.0.0.1", "--port", str(self.port),
                 "--baseURL", self.url + "/", "--disableFastRender", *extra_args],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        wait_for("hugo server answering on %s" % self.url, lambda: self.get("/") is not None, 30,
                 describe=lambda: "hugo said:\n" + tail(log_path))

    def get(self, path):
        try:
            with urllib.request.urlopen(self.url + path, timeout=5) as response:
                return response.read().decode("utf-8")
        except OSError:
            if self.proc.poll() is not None:
                raise AssertionError("hugo server exited with %d:\n%s" % (self.proc.returncode, tail(self.log_path)))
            return None

    def close(self):
        end_process_group(self.proc)


class Chromium:
    """Chromium, headless, driven over the DevTools protocol on a pipe
    (--remote-debugging-pipe: requests on descriptor 3, answers and events
    on descriptor 4, each a JSON text ended by a NUL byte). The pipe is what
    lets a client load an unpacked extension and click its toolbar button
    (Extensions.triggerAction), as a person does."""

    def __init__(self, env, log_path, extra_args=()):
        self.log_path = log_path
        self.next_id = 0
        self.buffer = b""
        self.events = []
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        args = [CHROMIUM, "--headless=new", "--remote-debugging-pipe", "--enable-unsafe-extension-debugging",
                "--no-first-run", "--no-default-browser-check", "--disable-default-apps",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-gpu", "--disable-quic", "--window-size=1280,900",
                # No name resolves, so that nothing leaves the machine.
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", *extra_args]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
        args.append("about:blank")

        def pipes_as_3_and_4():
            r, w = os.dup(to_browser_r), os.dup(from_browser_w)  # dup2 onto 3/4 clears close-on-exec
            os.dup2(r, 3)
            os.dup2(w, 4)

        with open(log_path, "wb") as log:
            try:
                # close_fds would close 3 and 4 after the preexec function;
                # every other descriptor here is close-on-exec already.
                self.proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                             preexec_fn=pipes_as_3_and_4, close_fds=False,
                                             start_new_session=True)
            finally:
                os.close(to_browser_r)
                os.close(from_browser_w)
        try:
            self.version = self.call("Browser.getVersion", timeout=30)["product"]
        except Exception:
            self.close()
            raise

    def failure(self, text):
        state = "running" if self.proc.poll() is None else "exited with %s" % self.proc.returncode
        return BrowserFailure("%s (Chromium %s); it said:\n%s" % (text, state, tail(self.log_path)))

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.from_browser], [], [], max(left, 0))
            if not ready:
                raise self.failure("no answer over the DevTools pipe")
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                raise self.failure("the DevTools pipe closed")
            self.buffer += chunk
        message, _, self.buffer = self.buffer.partition(b"\0")
        return json.loads(message)

    def call(self, method, params=None, session=None, timeout=20):
        self.next_id += 1
        request = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            request["sessionId"] = session
        try:
            os.write(self.to_browser, json.dumps(request).encode() + b"\0")
        except BrokenPipeError:
            raise self.failure("the DevTools pipe closed")
        deadline = time.monotonic() + timeout
        while True:
            message = self._read_message(deadline)
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise self.failure("%s failed: %s" % (method, message["error"]))
                return message["result"]
            self.events.append(message)

    def targets(self, kind=None):
        infos = self.call("Target.getTargets", {"filter": [{}]})["targetInfos"]
        return [t for t in infos if kind is None or t["type"] == kind]

    def attach(self, target_id):
        return self.call("Target.attachToTarget", {"targetId": target_id, "flatten": True})["sessionId"]

    def evaluate(self, session, expression, timeout=20):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True}, session, timeout)
        if "exceptionDetails" in result:
            raise AssertionError("script failed: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def screenshot(self, session, path):
        data = self.call("Page.captureScreenshot", {"format": "png"}, session)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        end_process_group(self.proc)
        for fd in (self.to_browser, self.from_browser):
            try:
                os.close(fd)
            except OSError:
                pass


class Marionette:
    """Firefox's own remote protocol (what geckodriver speaks), on a loopback
    port that Firefox picks and writes to <profile>/MarionetteActivePort.
    Each packet is "<length>:<JSON>"; a command is [0, id, name, params] and
    its answer [1, id, error, result]."""

    def __init__(self, profile, proc, log_path, timeout=30):
        self.proc, self.log_path, self.next_id = proc, log_path, 0
        port_file = os.path.join(profile, "MarionetteActivePort")
        port = wait_for("Firefox's Marionette port", lambda: self._port(port_file), timeout, 0.1,
                        describe=lambda: self.failure("no port").args[0])
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""
        self.hello = self._read()
        self.capabilities = self.call("WebDriver:NewSession", {"capabilities": {}})["capabilities"]

    def _port(self, port_file):
        if self.proc.poll() is not None:
            raise self.failure("Firefox exited")
        try:
            with open(port_file) as f:
                return int(f.read().strip() or 0)
        except (OSError, ValueError):
            return 0

    def failure(self, text):
        state = "running" if self.proc.poll() is None else "exited with %s" % self.proc.returncode
        return BrowserFailure("%s (Firefox %s); it said:\n%s" % (text, state, tail(self.log_path)))

    def _read(self):
        while b":" not in self.buffer:
            self._fill()
        length, _, rest = self.buffer.partition(b":")
        length = int(length)
        self.buffer = rest
        while len(self.buffer) < length:
            self._fill()
        packet, self.buffer = self.buffer[:length], self.buffer[length:]
        return json.loads(packet)

    def _fill(self):
        try:
            chunk = self.sock.recv(1 << 20)
        except socket.timeout:
            raise self.failure("no answer from Marionette")
        if not chunk:
            raise self.failure("Marionette closed the connection")
        self.buffer += chunk

    def call(self, name, params=None):
        self.next_id += 1
        data = json.dumps([0, self.next_id, name, params or {}]).encode()
        self.sock.sendall(str(len(data)).encode() + b":" + data)
        while True:
            answer = self._read()
            if answer[0] == 1 and answer[1] == self.next_id:
                if answer[2]:
                    raise AssertionError("%s failed: %s" % (name, answer[2]))
                result = answer[3]
                return result.get("value", result) if isinstance(result, dict) else result

    def script(self, body, args=()):
        """Runs body as a function in the current context; returns its value.
        An async body's promise is awaited."""
        return self.call("WebDriver:ExecuteAsyncScript", {
            "script": "const done = arguments[arguments.length - 1];"
                      "(async (...args) => { %s })(...Array.from(arguments).slice(0, -1))"
                      ".then(done, (e) => done({scriptError: String(e && e.stack || e)}));" % body,
            "args": list(args)})

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class BrowserTestCase(hosttest.HostTestCase):
    """Ends what a test started (browsers, servers) before its temporary
    directory goes, and outlasts a hook still rendering into it."""

    def tearDown(self):
        self.doCleanups()
        try:
            super().tearDown()
        except OSError:
            time.sleep(2)
            shutil.rmtree(self.tmp, ignore_errors=True)

    def wait_hook_runs(self, count, timeout=30):
        """Waits until the host has logged the end of count hook runs."""
        return wait_for("%d hook runs in the host's log" % count,
                        lambda: hosttest.read_log(self.tmpdir).count("Git Hook Combined Output") >= count, timeout,
                        describe=lambda: "host log:\n" + hosttest.read_log(self.tmpdir)[-3000:])


def check_production_build_has_no_block(test, site):
    """What the hook rendered with plain hugo (the production build) holds
    no editor block: no local path and no source goes out."""
    found = []
    for dirpath, _, filenames in os.walk(os.path.join(site, "public")):
        for name in filenames:
            if name.endswith(".html"):
                with open(os.path.join(dirpath, name), encoding="utf-8") as f:
                    if BLOCK_ID in f.read():
                        found.append(os.path.join(dirpath, name))
    test.assertEqual(found, [])
