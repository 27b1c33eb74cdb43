"""Per-page commit time of the host against the git CLI on generated sites.

Usage: commit_bench.py HOST [files...]   (default sizes: 1000 10000)

For each size a site of that many content files is generated and committed
with git; then 40 pages are published through one host process, and the
same 40 edits are committed with `git add f && git commit -q` on a copy of
the site, in the same run. Both run the same no-op post-commit hook."""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

PAGES = 40
FILES_PER_DIR = 100


def git(repo, *args):
    subprocess.run(["git", "-C", repo, *args], check=True, capture_output=True)


def make_site(root, count):
    os.makedirs(root)
    git(root, "init", "-q", "-b", "main")
    git(root, "config", "user.name", "Bench")
    git(root, "config", "user.email", "bench@example.com")
    git(root, "config", "gc.auto", "0")  # no background gc racing the copy
    for i in range(count):
        directory = os.path.join(root, "content", "section%03d" % (i // FILES_PER_DIR))
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "page%05d.md" % i), "w") as f:
            f.write("+++\ntitle = \"Page %d\"\n+++\nBody of page %d.\n" % (i, i))
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "site")
    # A no-op post-commit hook, run by the host and by git commit alike.
    hook = os.path.join(root, ".git", "hooks", "post-commit")
    with open(hook, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(hook, 0o755)


def edited_pages(root, count):
    """The files the 40 edits go to, spread over the site."""
    step = max(1, count // PAGES)
    return [os.path.join(root, "content", "section%03d" % (i // FILES_PER_DIR), "page%05d.md" % i)
            for i in range(0, step * PAGES, step)][:PAGES]


def frame(message):
    body = json.dumps(message).encode()
    return struct.pack("<I", len(body)) + body


def time_host(host, site, tmpdir, count):
    stream = b"".join(frame({"filepath": path, "gitpath": site, "hugofrontmatter": '{"title":"Edited"}',
                             "hugocontent": "Edited body %d.\n" % n, "protocol": "http"})
                      for n, path in enumerate(edited_pages(site, count)))
    started = time.monotonic()
    subprocess.run([host], input=stream, env=dict(os.environ, TMPDIR=tmpdir), check=True,
                   capture_output=True)
    return (time.monotonic() - started) / PAGES


def time_git(site, count):
    started = time.monotonic()
    for n, path in enumerate(edited_pages(site, count)):
        with open(path, "w") as f:
            f.write("+++\ntitle = \"Edited\"\n+++\nEdited body %d.\n" % n)
        rel = os.path.relpath(path, site)
        subprocess.run(["git", "-C", site, "add", rel], check=True)
        subprocess.run(["git", "-C", site, "commit", "-q", "-m", "edit %d" % n], check=True)
    return (time.monotonic() - started) / PAGES


def main():
    host = os.path.abspath(sys.argv[1])
    sizes = [int(s) for s in sys.argv[2:]] or [1000, 10000]
    for count in sizes:
        with tempfile.TemporaryDirectory(prefix="lindenmoor-bench-") as tmp:
            site = os.path.join(tmp, "site")
            make_site(site, count)
            copy = os.path.join(tmp, "copy")
            shutil.copytree(site, copy, symlinks=True)
            os.mkdir(os.path.join(tmp, "tmpdir"))
            host_ms = time_host(host, site, os.path.join(tmp, "tmpdir"), count) * 1000
            git_ms = time_git(copy, count) * 1000
            commits = subprocess.run(["git", "-C", site, "rev-list", "--count", "HEAD"],
                                     capture_output=True, text=True).stdout.strip()
            print("%6d files: host %.1f ms/page, git CLI %.1f ms/page, ratio %.2f (%s commits)"
                  % (count, host_ms, git_ms, host_ms / git_ms, commits))


if __name__ == "__main__":
    main()
