"""Shared helpers for the process-level tests: frame input the way a browser
does, run the built host, and read back its replies and its log."""

import fcntl
import json
import os
import re
import select
import struct
import subprocess
import tempfile
import threading
import types
import unittest

HOST = os.path.abspath(os.environ.get("LINDENMOOR_HOST") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "native-host", "lindenmoor-native-host"))
LOG_NAME = "lindenmoor-chromeext-log.txt"
LINE_RE = re.compile(r"^(TRACE|ERROR): (\d{4}/\d{2}/\d{2}) (\d{2}:\d{2}:\d{2}) ([^:/]+):(\d+): ")


def frame(message):
    """One frame: a little-endian length prefix and the body (dict or bytes)."""
    body = message if isinstance(message, (bytes, bytearray)) else json.dumps(message).encode()
    return struct.pack("<I", len(body)) + bytes(body)


def frames(*messages):
    return b"".join(frame(m) for m in messages)


def parse_replies(data):
    """Splits standard output into reply bodies (decoded JSON). Fails on any
    byte that is not part of a frame."""
    replies = []
    pos = 0
    while pos < len(data):
        if pos + 4 > len(data):
            raise AssertionError("stray bytes on standard output: %r" % data[pos:])
        (length,) = struct.unpack("<I", data[pos:pos + 4])
        body = data[pos + 4:pos + 4 + length]
        if len(body) != length:
            raise AssertionError("cut-off reply frame on standard output")
        replies.append(json.loads(body))
        pos += 4 + length
    return replies


class LogEntry:
    """One logger call: level, source position and the message (which may span
    several lines of the file)."""

    def __init__(self, level, date, time, file, line, message):
        self.level, self.date, self.time = level, date, time
        self.file, self.line, self.message = file, int(line), message

    def __repr__(self):
        return "%s %s:%d: %r" % (self.level, self.file, self.line, self.message)


def parse_log(text):
    """Splits a log into entries; a line that does not start with a header
    continues the entry before it."""
    entries = []
    if not text:
        return entries
    for raw in text.split("\n")[:-1] if text.endswith("\n") else text.split("\n"):
        m = LINE_RE.match(raw)
        if m:
            entries.append(LogEntry(*m.groups(), raw[m.end():]))
        elif entries:
            entries[-1].message += "\n" + raw
        else:
            raise AssertionError("log text before the first header: %r" % raw)
    return entries


def read_log(tmpdir, offset=0):
    """The host's log in tmpdir from offset on; empty when there is none. A
    log path that is a link was planted by a test: it is not the host's log."""
    path = os.path.join(tmpdir, LOG_NAME)
    if not os.path.isfile(path) or os.path.islink(path):
        return ""
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read().decode("utf-8", errors="replace")


def log_size(tmpdir):
    path = os.path.join(tmpdir, LOG_NAME)
    return os.path.getsize(path) if os.path.isfile(path) and not os.path.islink(path) else 0


class Run:
    """One run of the host: exit status, output, and the log lines it wrote."""

    def __init__(self, proc, tmpdir, log_offset):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.tmpdir = tmpdir
        self.log = read_log(tmpdir, log_offset)
        self.entries = parse_log(self.log)

    def replies(self):
        return parse_replies(self.stdout)

    def messages(self, level=None):
        return [e.message for e in self.entries if level is None or e.level == level]

    def errors(self):
        return self.messages("ERROR")


def host_environment(tmpdir=None, env=None):
    """The host's environment: ours, with TMPDIR set and env applied (a value
    of None removes the variable)."""
    full_env = dict(os.environ)
    if tmpdir is not None:
        full_env["TMPDIR"] = tmpdir
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    return full_env


def run_host(stdin_bytes=b"", tmpdir=None, cwd=None, env=None, timeout=120, command=None,
             **popen_args):
    """Runs the host with the given standard input and TMPDIR; returns a Run.
    command replaces the plain host command line (e.g. a launcher that execs
    the host); other keywords (preexec_fn, pass_fds) go to subprocess."""
    full_env = host_environment(tmpdir, env)
    tmpdir = full_env.get("TMPDIR") or "/tmp"
    offset = log_size(tmpdir)
    proc = subprocess.run(command or [os.path.abspath(HOST)], input=stdin_bytes,
                          capture_output=True, cwd=cwd, env=full_env, timeout=timeout,
                          **popen_args)
    return Run(proc, tmpdir, offset)


class HostProcess:
    """The host as the browser's child, for a conversation: send a message,
    read its reply, look at the files in between. finish() ends standard
    input and returns a Run with whatever output was not read yet."""

    def __init__(self, tmpdir=None, cwd=None, env=None, **popen_args):
        self.env = host_environment(tmpdir, env)
        self.tmpdir = self.env.get("TMPDIR") or "/tmp"
        self.offset = log_size(self.tmpdir)
        self.proc = subprocess.Popen([os.path.abspath(HOST)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd,
                                     env=self.env, **popen_args)

    def send(self, message):
        self.proc.stdin.write(frame(message))
        self.proc.stdin.flush()

    def _read(self, n, timeout):
        data = b""
        while len(data) < n:
            ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
            if not ready:
                raise AssertionError("no reply from the host within %s s" % timeout)
            chunk = os.read(self.proc.stdout.fileno(), n - len(data))
            if not chunk:
                raise AssertionError("the host closed its standard output")
            data += chunk
        return data

    def reply(self, timeout=30):
        """The next reply, decoded."""
        (length,) = struct.unpack("<I", self._read(4, timeout))
        return json.loads(self._read(length, timeout))

    def finish(self, timeout=60):
        stdout, stderr = self.proc.communicate(timeout=timeout)
        self.proc.stdout, self.proc.stderr = stdout, stderr
        return Run(self.proc, self.tmpdir, self.offset)


TIME = "/usr/bin/time"


def run_host_streaming(chunks, tmpdir=None, cwd=None, env=None, timeout=600):
    """Runs the host under GNU time, writing each bytes object of the iterable
    chunks to its standard input as it goes (so inputs of any size need no
    memory here), then closing it. Returns (Run, peak resident set of the host
    in KiB). The host is killed after timeout seconds. (wait4 from here would
    not do: the child's peak counts this Python process from before exec.)"""
    full_env = host_environment(tmpdir, env)
    tmpdir = full_env.get("TMPDIR") or "/tmp"
    offset = log_size(tmpdir)
    with tempfile.NamedTemporaryFile(prefix="lindenmoor-rss-") as rss_file:
        proc = subprocess.Popen([TIME, "-f", "%M", "-o", rss_file.name, os.path.abspath(HOST)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=cwd, env=full_env)
        captured = {}

        def drain(name, stream):
            with stream:
                captured[name] = stream.read()

        readers = [threading.Thread(target=drain, args=(n, s)) for n, s in
                   (("stdout", proc.stdout), ("stderr", proc.stderr))]
        for t in readers:
            t.start()
        try:  # a wider pipe moves large inputs with fewer wake-ups
            fcntl.fcntl(proc.stdin.fileno(), fcntl.F_SETPIPE_SZ, 1 << 20)
        except OSError:
            pass
        killer = threading.Timer(timeout, proc.kill)
        killer.start()
        try:
            for chunk in chunks:
                proc.stdin.write(chunk)
            proc.stdin.close()
        except BrokenPipeError:
            pass
        proc.wait()
        killer.cancel()
        for t in readers:
            t.join()
        with open(rss_file.name) as report:
            peak_kib = int(report.read().split()[-1])
    done = types.SimpleNamespace(returncode=proc.returncode, stdout=captured["stdout"],
                                 stderr=captured["stderr"])
    return Run(done, tmpdir, offset), peak_kib


# What the repository holds after a page: the checks the process-level
# tests share.
HOOK_SOURCES = ("post_commit_hook.cpp", "hook_input.cpp")


def committed(repo, path, rev="HEAD"):
    """The text of path at rev, or None."""
    proc = subprocess.run(["git", "-C", repo, "show", "%s:%s" % (rev, path)], capture_output=True)
    return proc.stdout.decode("utf-8", "replace") if proc.returncode == 0 else None


def holds(repo, path, body, rev="HEAD"):
    """Whether path at rev is the page with that body (after its front matter)."""
    text = committed(repo, path, rev)
    return text is not None and text.endswith("+++\n" + body)


def lock_files(repo):
    """The lock files under the repository's .git, relative to it, sorted."""
    gitdir = os.path.join(repo, ".git")
    return sorted(os.path.relpath(os.path.join(d, f), gitdir) for d, _, files in os.walk(gitdir)
                  for f in files if f.endswith(".lock"))


def fsck_problems(repo, *options):
    """What `git fsck --strict` says is wrong with the repository, or None."""
    proc = subprocess.run(["git", "-C", repo, "fsck", "--strict", "--no-progress", *options],
                          capture_output=True)
    said = (proc.stdout + proc.stderr).decode("utf-8", "replace")
    return said.strip() or "exit status %d" % proc.returncode if proc.returncode != 0 or (
        "error" in said) else None


# An index of this many entries is some megabytes, as a site of twenty
# thousand files has.
LARGE_INDEX_ENTRIES = 30000


def make_large_index_site(repo, pages=(), message="bulk"):
    """Commit in a new repository an index of LARGE_INDEX_ENTRIES entries of
    one blob (not checked out: only the index's size matters), and with them
    the pages given as (path, text) pairs, written and added first."""
    os.makedirs(repo)
    def git(*args, text=""):
        return subprocess.run(["git", "-C", repo, *args], input=text.encode(),
                              capture_output=True, check=True).stdout.decode()
    git("init", "-q", "-b", "main")
    blob = git("hash-object", "-w", "--stdin", text="bulk\n").strip()
    git("update-index", "--index-info", text="".join(
        "100644 %s\tbulk/d%02d/f%05d\n" % (blob, i % 50, i) for i in range(LARGE_INDEX_ENTRIES)))
    for path, text in pages:
        os.makedirs(os.path.dirname(os.path.join(repo, path)), exist_ok=True)
        with open(os.path.join(repo, path), "w") as f:
            f.write(text)
        git("add", path)
    git("-c", "user.name=Test", "-c", "user.email=t@example.com", "commit", "-qm", message)


def page_errors(run):
    """The run's error lines but those of the post-commit hook."""
    return [e.message for e in run.entries if e.level == "ERROR" and e.file not in HOOK_SOURCES]


def sanitized():
    """The sanitizer the host under test was built with ("asan", "tsan"), or
    None. Sanitized hosts use many times the memory and time of a plain one."""
    return os.environ.get("LINDENMOOR_SANITIZER") or None


class HostTestCase(unittest.TestCase):
    """A test case with a fresh temporary directory for each test."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="lindenmoor-test-")
        self.tmp = self._tmp.name
        self.tmpdir = os.path.join(self.tmp, "tmpdir")
        os.mkdir(self.tmpdir)

    def tearDown(self):
        self._tmp.cleanup()

    # Every body is published, and an empty gitpath means the working
    # directory: the host runs in the test's own directory, never in the
    # source tree (whose repository and hooks are not the test's).
    def run_host(self, stdin_bytes=b"", **kwargs):
        kwargs.setdefault("tmpdir", self.tmpdir)
        kwargs.setdefault("cwd", self.tmp)
        return run_host(stdin_bytes, **kwargs)

    def start_host(self, **kwargs):
        kwargs.setdefault("tmpdir", self.tmpdir)
        kwargs.setdefault("cwd", self.tmp)
        host = HostProcess(**kwargs)
        self.addCleanup(lambda: host.proc.poll() is None and host.proc.kill())
        return host

    def run_host_streaming(self, chunks, **kwargs):
        kwargs.setdefault("tmpdir", self.tmpdir)
        return run_host_streaming(chunks, **kwargs)

    def git(self, repo, *args, check=True):
        """Runs the git CLI in repo and returns its standard output as text."""
        proc = subprocess.run(["git", "-C", repo, *args], capture_output=True, check=False)
        if check and proc.returncode != 0:
            raise AssertionError("git %s failed: %s" % (" ".join(args), proc.stderr.decode()))
        return proc.stdout.decode("utf-8", errors="replace")

    def make_repo(self, name="site", initial_commit=True):
        """A fresh repository made with the git CLI, with an identity set."""
        repo = os.path.join(self.tmp, name)
        os.makedirs(repo)
        self.git(repo, "init", "-q", "-b", "main")
        self.git(repo, "config", "user.name", "Test")
        self.git(repo, "config", "user.email", "test@example.com")
        if initial_commit:
            with open(os.path.join(repo, "README"), "w") as f:
                f.write("site\n")
            self.git(repo, "add", "README")
            self.git(repo, "commit", "-q", "-m", "initial")
        return repo


def write_hook(repo, text, mode=0o755):
    """Writes the repository's post-commit hook with the given text and mode;
    returns its path."""
    hooks = os.path.join(repo, ".git", "hooks")
    os.makedirs(hooks, exist_ok=True)
    path = os.path.join(hooks, "post-commit")
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def page(repo, name="page.md", content="Body.\n", **fields):
    """A single-page message for the content file content/<name> of repo
    (the directory is made here); keywords override or add message fields."""
    os.makedirs(os.path.join(repo, "content"), exist_ok=True)
    message = {
        "hugocontent": content,
        "hugofrontmatter": json.dumps({"title": name}),
        "filepath": os.path.join(repo, "content", name),
        "gitpath": repo,
        "publishpath": "/" + name,
        "publish": False,
        "offline": False,
        "protocol": "file",
    }
    message.update(fields)
    return message


def main():
    unittest.main(verbosity=2)


def page_message(filepath, gitpath, content="Body.\n", frontmatter='{"title":"A page"}', **fields):
    """A single-frame page message for any content file and working tree."""
    message = {"filepath": filepath, "gitpath": gitpath, "hugocontent": content,
               "hugofrontmatter": frontmatter, "publishpath": "", "protocol": "http"}
    message.update(fields)
    return message


def read_index(path):
    """Reads a git index file: (version, entries, extension signatures). Each
    entry is a dict with mode, oid (hex), flags and path. Checks the SHA-1
    trailer."""
    import hashlib
    with open(path, "rb") as f:
        data = f.read()
    if hashlib.sha1(data[:-20]).digest() != data[-20:]:
        raise AssertionError("index checksum does not match")
    signature, version, count = struct.unpack(">4sII", data[:12])
    if signature != b"DIRC":
        raise AssertionError("not an index file")
    entries, pos = [], 12
    for _ in range(count):
        fields = struct.unpack(">10I20sH", data[pos:pos + 62])
        name_end = data.index(b"\0", pos + 62)
        entries.append({"mode": fields[6], "size": fields[9], "oid": fields[10].hex(),
                        "flags": fields[11], "path": data[pos + 62:name_end].decode()})
        pos += (62 + name_end - (pos + 62) + 8) & ~7
    extensions = []
    while pos < len(data) - 20:
        sig, size = struct.unpack(">4sI", data[pos:pos + 8])
        extensions.append(sig.decode("latin-1"))
        pos += 8 + size
    return version, entries, extensions
