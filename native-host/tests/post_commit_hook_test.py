"""The post-commit hook as the host runs it: real hook scripts that record
what they were given, and the log lines the host writes about them."""

import os
import resource
import shutil
import signal
import subprocess
import sys
import time

import hosttest
from hosttest import frames, page, write_hook

STRACE = shutil.which("strace")

STANDARD_SIGNALS_END = 32  # signals 1 to 31

OUTPUT_ENTRY = "Git Hook Combined Output: "
FAILURE_ENTRY = "ERROR Combined output: "

# Execs the host (argv[1]) with exactly the environment entries given as the
# remaining arguments, duplicates included, which no mapping-based API can do.
EXEC_WITH_RAW_ENVIRONMENT = r"""
import ctypes, os, signal, sys
# Python ignores these for itself; the host must not inherit that.
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
libc = ctypes.CDLL(None, use_errno=True)
entries = [a.encode() for a in sys.argv[2:]] + [None]
host = sys.argv[1].encode()
argv = (ctypes.c_char_p * 2)(host, None)
envp = (ctypes.c_char_p * len(entries))(*entries)
libc.execve(host, argv, envp)
sys.exit("execve: " + os.strerror(ctypes.get_errno()))
"""


def signal_bits(mask_hex):
    """The signal numbers set in a /proc status mask."""
    mask = int(mask_hex, 16)
    return {n for n in range(1, 65) if mask >> (n - 1) & 1}


def proc_signals(text):
    """{'SigBlk': {...}, 'SigIgn': {...}} from lines of /proc/<pid>/status."""
    fields = dict(line.split(":\t") for line in text.splitlines())
    return {key: signal_bits(fields[key]) for key in ("SigBlk", "SigIgn")}


class HookTestCase(hosttest.HostTestCase):
    def setUp(self):
        super().setUp()
        self.repo = self.make_repo()
        self.rec = os.path.join(self.tmp, "rec")
        os.mkdir(self.rec)

    def read_rec(self, name, mode="rb"):
        with open(os.path.join(self.rec, name), mode) as f:
            return f.read()

    def hook_entries(self, run):
        """The (failure texts, outputs) of the hook entries in the log, each
        entry's value after the newline of its format. The logger ends a
        line with a newline unless the value did, so a value is compared
        without one final newline."""
        def values(messages, head):
            return [m[len(head):].removeprefix("\n") for m in messages if m.startswith(head)]
        return values(run.errors(), FAILURE_ENTRY), values(run.messages("TRACE"), OUTPUT_ENTRY)


class RequestLineTest(HookTestCase):
    def test_request_line_bytes(self):
        write_hook(self.repo, '#!/bin/sh\ncat > "%s/stdin"\n' % self.rec)
        cases = [
            (True, False, "file", b"lindenmoor-ext publish nope file"),
            (False, False, "", b"lindenmoor-ext nope nope "),
            (False, True, "http", b"lindenmoor-ext nope offline http"),
            (True, True, "two words\nand a line", b"lindenmoor-ext publish offline two words\nand a line"),
        ]
        for publish, offline, protocol, expected in cases:
            with self.subTest(protocol=protocol):
                message = page(self.repo, publish=publish, offline=offline, protocol=protocol)
                run = self.run_host(frames(message))
                self.assertEqual(run.returncode, 0)
                self.assertEqual(self.read_rec("stdin"), expected)
                failures, outputs = self.hook_entries(run)
                self.assertEqual((failures, outputs), ([], [""]))
                # The redirect comes for "file" only, after the hook.
                wanted = [{"action": "redirect", "actionid": "/page.md"}] if protocol == "file" else []
                self.assertEqual(run.replies(), wanted)
        self.assertEqual(len(b"lindenmoor-ext publish nope file"), 32)
        self.assertEqual(len(b"lindenmoor-ext nope nope "), 25)


class ChildSetupTest(HookTestCase):
    """What the hook process is given: argv, working directory, environment,
    descriptors and signal state, with a host that was itself started with
    an inherited descriptor, duplicate environment entries, a signal ignored
    and one blocked."""

    HOOK = r"""#!/bin/sh
R='%s'
printf '%%s\n' "$0" "$#" > "$R/argv"
readlink /proc/$$/cwd > "$R/cwd"
cat /proc/$$/environ > "$R/environ"
find /proc/$$/fd -mindepth 1 -printf '%%f %%l\n'
grep '^Sig' /proc/$PPID/status > "$R/host-signals"
cat > "$R/stdin"
"""

    def start_with_inherited_state(self):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})

    # A hook whose interpreter prints its own status first: the signal state
    # exactly as the hook was started with it (a shell would change it).
    STATUS_HOOK = "#!/bin/cat /proc/self/status\n"

    def test_hook_gets_clean_process_state(self):
        hook = write_hook(self.repo, self.HOOK % self.rec)
        status_repo = self.make_repo("status")
        write_hook(status_repo, self.STATUS_HOOK)
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.mkdir(elsewhere)
        inherited = os.open(os.path.join(self.tmp, "inherited"), os.O_WRONLY | os.O_CREAT)
        self.addCleanup(os.close, inherited)
        environment = ["DUP=first", "PATH=" + os.environ.get("PATH", "/usr/bin:/bin"),
                       "TMPDIR=" + self.tmpdir, "EMPTY=", "DUP=second", "LANG=C"]
        command = [sys.executable, "-c", EXEC_WITH_RAW_ENVIRONMENT, os.path.abspath(hosttest.HOST),
                   *environment]
        run = self.run_host(frames(page(self.repo, protocol=""), page(status_repo)),
                            command=command, cwd=elsewhere,
                            pass_fds=(inherited,), preexec_fn=self.start_with_inherited_state)
        self.assertEqual(run.returncode, 0, run.stderr)
        failures, outputs = self.hook_entries(run)
        self.assertEqual((failures, len(outputs)), ([], 2))

        self.assertEqual(self.read_rec("argv", "r"), "%s\n0\n" % hook)
        self.assertEqual(self.read_rec("cwd", "r").strip(), os.path.realpath(elsewhere))
        passed = self.read_rec("environ").split(b"\0")[:-1]
        self.assertEqual(sorted(passed), sorted(
            e.encode() for e in environment if e != "DUP=first"))
        self.assertEqual(self.read_rec("stdin"), b"lindenmoor-ext nope nope ")

        # The shell's descriptors, listed by a child with no redirection (which
        # would make the shell keep copies of its own).
        fds = dict(line.split(" ", 1) for line in outputs[0].splitlines())
        self.assertTrue(fds["0"].startswith("pipe:"), fds)
        self.assertTrue(fds["1"].startswith("pipe:"), fds)
        self.assertEqual(fds["1"], fds["2"])
        self.assertNotEqual(fds["0"], fds["1"])
        # Beyond the standard three the shell holds only its own script.
        others = {fd: target for fd, target in fds.items() if fd not in ("0", "1", "2")}
        self.assertEqual(set(others.values()) - {hook}, set(), fds)

        hook_signals = proc_signals("\n".join(
            line for line in outputs[1].splitlines() if line.startswith(("SigBlk:", "SigIgn:"))))
        self.assertEqual(hook_signals, {"SigBlk": set(), "SigIgn": set()})
        # The host itself keeps what it inherited and leaves the broken-pipe
        # signal at its default, so a write to a closed stdout ends it.
        # Signals 32 and 33 belong to the C library's threads, which may
        # change them for a moment while the host works; only the standard
        # signals are the host's own.
        # (Python's SIGRTMIN is the C library's, 34, above those two.)
        host_signals = {key: {n for n in bits if n < STANDARD_SIGNALS_END}
                        for key, bits in proc_signals(self.read_rec("host-signals", "r")).items()}
        self.assertEqual(host_signals, {"SigBlk": {signal.SIGUSR1}, "SigIgn": {signal.SIGTERM}})

    def test_empty_gitpath_runs_hook_below_working_directory(self):
        write_hook(self.repo, '#!/bin/sh\nreadlink /proc/$$/cwd > "%s/cwd"\n' % self.rec)
        run = self.run_host(frames(page(self.repo, gitpath="")), cwd=self.repo)
        self.assertEqual(self.hook_entries(run), ([], [""]))
        self.assertEqual(self.read_rec("cwd", "r").strip(), os.path.realpath(self.repo))

    def test_input_pipe_failure_gives_null_device(self):
        if STRACE is None:
            self.skipTest("strace is missing (scripts/install-deps test installs it)")
        # The host makes two pipes for the hook, its output's and then its
        # input's: the second fails as it would with no descriptor left.
        write_hook(self.repo, "#!%s -S\nimport os, sys\nprint(os.readlink('/proc/self/fd/0'),"
                              " repr(sys.stdin.buffer.read()))\n" % sys.executable)
        # A sanitized build's leak check cannot run under ptrace.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        # The undefined-behaviour sanitizer makes pipes of its own (without
        # O_CLOEXEC) as it first checks each kind of virtual call: which call
        # is the host's second is counted in a run of another page.
        trace = os.path.join(self.tmp, "pipes.txt")
        self.run_host(frames(page(self.repo, name="counted.md")), env={"ASAN_OPTIONS": asan},
                      command=[STRACE, "-qq", "-o", trace, "-e", "trace=pipe2",
                               os.path.abspath(hosttest.HOST)])
        with open(trace) as f:
            calls = [line for line in f if "pipe2(" in line]
        second = [n for n, line in enumerate(calls, 1) if "O_CLOEXEC" in line][1]
        command = [STRACE, "-qq", "-o", os.devnull, "-e", "trace=pipe2",
                   "-e", "inject=pipe2:error=EMFILE:when=%d" % second, os.path.abspath(hosttest.HOST)]
        run = self.run_host(frames(page(self.repo)), command=command, env={"ASAN_OPTIONS": asan})
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.errors(), ["StdinPipe: pipe: too many open files"])
        self.assertEqual(self.hook_entries(run), ([], ["/dev/null b''"]))
        self.assertEqual(run.replies(), [{"action": "redirect", "actionid": "/page.md"}])


class OutcomeTest(HookTestCase):
    def test_exit_status_with_both_streams(self):
        write_hook(self.repo, "#!/bin/sh\necho out1\necho err1 >&2\nprintf out2\nexit 3\n")
        run = self.run_host(frames(page(self.repo)))
        self.assertEqual(self.hook_entries(run), (["exit status 3"], ["out1\nerr1\nout2"]))
        self.assertEqual(run.replies(), [{"action": "redirect", "actionid": "/page.md"}])

    def test_exit_status_survives_an_inherited_ignored_sigchld(self):
        write_hook(self.repo, "#!/bin/sh\necho out\nexit 3\n")
        run = self.run_host(frames(page(self.repo)),
                            preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
        self.assertEqual(self.hook_entries(run), (["exit status 3"], ["out"]))

    def test_start_failures(self):
        missing = self.make_repo("missing")
        not_executable = self.make_repo("plain")
        write_hook(not_executable, "#!/bin/sh\nexit 0\n", mode=0o644)
        directory = self.make_repo("directory")
        os.makedirs(os.path.join(directory, ".git", "hooks", "post-commit"))
        no_interpreter = self.make_repo("nointerpreter")
        marker = os.path.join(self.rec, "shell-ran")
        write_hook(no_interpreter, "touch '%s'\n" % marker)
        cases = [
            (missing, "no such file or directory"),
            (not_executable, "permission denied"),
            (directory, "permission denied"),
            (no_interpreter, "exec format error"),
        ]
        run = self.run_host(frames(*(page(repo, name="p%d.md" % i) for i, (repo, _) in enumerate(cases))))
        self.assertEqual(run.returncode, 0)
        failures, outputs = self.hook_entries(run)
        self.assertEqual(failures, ["fork/exec %s/.git/hooks/post-commit: %s" % case for case in cases])
        self.assertEqual(outputs, [""] * len(cases))
        self.assertFalse(os.path.exists(marker), "a shell ran the script without interpreter line")
        self.assertEqual([r["actionid"] for r in run.replies()], ["/p%d.md" % i for i in range(len(cases))])

    def test_ended_by_signal(self):
        cores = core_dumps_reported(self.tmp)
        cases = [("TERM", "signal: terminated"), ("KILL", "signal: killed"),
                 ("SEGV", "signal: segmentation fault"),
                 ("QUIT", "signal: quit" + (" (core dumped)" if cores else ""))]
        messages = []
        for i, (name, _) in enumerate(cases):
            repo = self.make_repo("sig%d" % i)
            write_hook(repo, "#!/bin/sh\necho before\n%skill -%s $$\necho after\n" %
                       ("ulimit -c 0\n" if name == "SEGV" else "ulimit -c $(ulimit -H -c)\n", name))
            messages.append(page(repo))
        # SIGTERM ignored in the host must not protect the hook.
        run = self.run_host(frames(*messages), cwd=self.tmp,
                            preexec_fn=lambda: signal.signal(signal.SIGTERM, signal.SIG_IGN))
        self.assertEqual(run.returncode, 0)
        self.assertEqual(self.hook_entries(run), ([text for _, text in cases], ["before"] * 4))


def core_dumps_reported(cwd):
    """Whether a process ended by SIGQUIT in cwd with the largest core size
    allowed is reported as having dumped core here (that depends on the
    kernel's core pattern and limits)."""
    pid = os.fork()
    if pid == 0:
        try:
            os.chdir(cwd)
            hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
            resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
            signal.signal(signal.SIGQUIT, signal.SIG_DFL)
            os.kill(os.getpid(), signal.SIGQUIT)
        finally:
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    return os.WIFSIGNALED(status) and os.WCOREDUMP(status)


class OutputDrainTest(HookTestCase):
    def test_five_megabytes_of_output(self):
        size = 5 * 1024 * 1024
        write_hook(self.repo, "#!/bin/sh\nhead -c %d /dev/zero | tr '\\0' x\necho\necho done >&2\n" % size)
        run = self.run_host(frames(page(self.repo)), timeout=60)
        failures, outputs = self.hook_entries(run)
        self.assertEqual(failures, [])
        self.assertEqual(outputs, ["x" * size + "\ndone"])

    def test_background_child_output_after_the_hook(self):
        """A process the hook started that holds its output: what it prints
        within a second of silence after the hook has ended is read; one
        that stays silent longer is left behind, and the log says so."""
        cases = [
            # name, hook, output logged, least and most seconds until the reply
            ("prints soon", "(sleep 0.3; echo late) &\necho early\n", "early\nlate", 0.3, 1.2),
            ("prints twice", "(sleep 0.5; echo one; sleep 0.7; echo two) &\necho early\n",
             "early\none\ntwo", 1.2, 2.0),
            ("stays silent", "(sleep 5; echo never) &\necho early\n", "early", 1.0, 3.0),
        ]
        for name, body, output, least, most in cases:
            with self.subTest(name):
                write_hook(self.repo, "#!/bin/sh\n" + body)
                start = time.monotonic()
                run = self.run_host(frames(page(self.repo)))
                elapsed = time.monotonic() - start
                self.assertEqual(self.hook_entries(run), ([], [output]))
                self.assertGreaterEqual(elapsed, least)
                self.assertLess(elapsed, most)
                self.assertEqual(run.replies(), [{"action": "redirect", "actionid": "/page.md"}])
                cut = [m for m in run.errors() if m.startswith("The hook's output was cut off")]
                self.assertEqual(len(cut), 1 if name == "stays silent" else 0, run.errors())

    def test_hook_itself_may_run_long(self):
        """The hook's own run has no time limit, even when it is silent."""
        write_hook(self.repo, "#!/bin/sh\necho start\nsleep 2.5\necho published\n")
        run = self.run_host(frames(page(self.repo)))
        self.assertEqual(self.hook_entries(run), ([], ["start\npublished"]))
        self.assertEqual([m for m in run.errors() if "cut off" in m], [])

    def test_output_kept_bounded(self):
        """A hook that prints 64 MiB: the log keeps its first and last 4 MiB
        and says how much was left out between them, and the host's memory
        does not grow with the output."""
        kept = 4 << 20
        filler = 64 << 20
        write_hook(self.repo, "#!/bin/sh\nprintf START\nhead -c %d /dev/zero | tr '\\0' x\n"
                   "printf END\n" % filler)
        run, peak_kib = self.run_host_streaming([frames(page(self.repo))], cwd=self.tmp)
        failures, outputs = self.hook_entries(run)
        self.assertEqual(failures, [])
        self.assertEqual(len(outputs), 1)
        output = outputs[0]
        total = filler + len("START") + len("END")
        note = ("\n[... %d bytes of the hook's output left out here (%d in all; the first and "
                "the last %d are kept) ...]\n" % (total - 2 * kept, total, kept))
        self.assertEqual(output, "START" + "x" * (kept - 5) + note + "x" * (kept - 3) + "END")
        if hosttest.sanitized():
            self.skipTest("peak memory not comparable under %s" % hosttest.sanitized())
        self.assertLess(peak_kib, 40 * 1024, "peak resident set %d KiB" % peak_kib)

    def test_hook_input_without_reader_many_times(self):
        # Hooks that close their input at once, or never start, leave the
        # writer with a pipe without reader: the write fails, the host lives.
        write_hook(self.repo, "#!/bin/sh\nexec 0<&-\nexit 0\n")
        # A site without a post-commit hook: its hook never starts.
        nohook = self.make_repo("nohook")
        count = 150
        messages = []
        for i in range(count):
            messages.append(page(self.repo, name="p%d.md" % i, protocol="file " * 2000))
            messages.append(page(nohook, name="q%d.md" % i, protocol="file"))
        run = self.run_host(frames(*messages), timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(run.replies()), count)
        self.assertIn("Chrome native messaging host exited.", run.messages("TRACE"))


if __name__ == "__main__":
    hosttest.main()
