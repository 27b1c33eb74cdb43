import assert from "node:assert/strict";
import { test } from "node:test";
import { describe, describeHook, DEFAULT_LOG_HINT } from "../src/status.js";

const LOG = "/tmp/lindenmoor-chromeext-log-1000.txt";
const commit = "1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d";
const hookExited = (exitcode, output = "") =>
  ({ state: "exited", exitcode, output, outputbytes: output.length, truncated: false });
const reply = (fields) => ({ action: "status", actionid: "", log: LOG, ...fields });
const said = (fields, parts = 1) => describe({ state: "status", parts, reply: reply(fields) });

test("each outcome in the editor's words", () => {
  const cases = [
    [{ outcome: "committed", commit, branch: "main", time: "2026-12-20T19:20:01+01:00", merged: false, hook: hookExited(0) },
     "done", "Committed 1a2b3c4 on main at 19:20:01.\nThe post-commit hook ran (exit status 0)."],
    [{ outcome: "committed", commit, branch: "HEAD", time: "2026-12-20T19:20:01Z", merged: true, hook: { state: "missing" } },
     "done", "Committed 1a2b3c4 on HEAD at 19:20:01.\nYour edit was merged with the changes made to the file on disk " +
             "since the page was loaded.\nThe repository has no post-commit hook: nothing rendered the site."],
    [{ outcome: "committed", commit, branch: "main", time: "2026-12-20T19:20:01+01:00", hook: hookExited(1, "Error: x") },
     "warning", "Committed 1a2b3c4 on main at 19:20:01.\nThe post-commit hook failed (exit status 1). The page is " +
                "committed, but the hook's job may not be done: its output is below."],
    [{ outcome: "notcommitted", reason: "a merge is in progress", fix: "Finish or abort it.", written: true,
       hook: { state: "notstarted", why: "no commit" } },
     "error", "Not committed: a merge is in progress\nFinish or abort it.\nThe file on disk holds your text, but it is " +
              "not in the history.\nThe post-commit hook did not start: no commit.\nThe host's log: " + LOG + "."],
    [{ outcome: "notcommitted", reason: "no space left on device", fix: "Free some space.", written: false, hook: null },
     "error", "Not committed: no space left on device\nFree some space.\nThe file on disk was left as it was.\n" +
              "The host's log: " + LOG + "."],
    [{ outcome: "refused", reason: "the file lies outside the working tree", fix: "Check the partial." },
     "error", "Refused by the host, nothing written: the file lies outside the working tree\nCheck the partial.\n" +
              "The host's log: " + LOG + "."],
    [{ outcome: "surprise" }, "error", "The host answered with an outcome the editor does not know (\"surprise\"), " +
                                       "so it cannot confirm the commit.\nThe host's log: " + LOG + "."],
  ];
  for (const [fields, kind, text] of cases) {
    const out = said(fields);
    assert.deepEqual([out.kind, out.text, out.final], [kind, text, true], fields.outcome);
    if (kind !== "done") assert.doesNotMatch(out.text, /\bsaved\b/i);
  }
});

test("a conflict carries the file's text for the editor to show", () => {
  const file = { text: "+++\n+++\nTheirs.\n", bytes: 16, truncated: false, blob: "ab".repeat(20) };
  const out = said({ outcome: "conflict", reason: "Lines 3 to 3 were changed on both sides.",
                     fix: "Keep yours or take the file's.", file });
  assert.equal(out.kind, "conflict");
  assert.equal(out.conflict, file);
  assert.equal(out.text, "Not saved: the file on disk has changed since the page was loaded.\n" +
    "Lines 3 to 3 were changed on both sides.\nKeep yours or take the file's.\nThe two are compared above.");
});

test("the hook's box opens by itself only when the hook failed", () => {
  const output = "Error: Error building site: TOML parse error\n";
  const cases = [
    [hookExited(0, "Total in 40 ms\n"), false, "The hook's output (15 bytes)"],
    [hookExited(1, output), true, "The hook's output (" + output.length + " bytes)"],
    [{ state: "signaled", signal: 9, output: "", outputbytes: 0 }, false, ""],
    [{ state: "exited", exitcode: 2, output: "é tail", outputbytes: 100000, truncated: true }, true,
     "The hook's output: the last 7 bytes of 100000"],
    [{ state: "missing" }, false, ""],
  ];
  for (const [hook, open, summary] of cases) {
    const seen = describeHook(hook);
    assert.deepEqual([seen.open, seen.summary, seen.output], [open, summary, hook.output ?? ""], JSON.stringify(hook));
  }
});

test("without a status reply the editor says it cannot confirm the commit, and where the log is", () => {
  const old = describe({ state: "unconfirmed", parts: 3 });
  assert.equal(old.kind, "error");
  assert.match(old.text, /^Sent to the host \(sent in 3 parts\), but the editor cannot confirm the commit/);
  assert.ok(old.text.endsWith("The host's log: " + DEFAULT_LOG_HINT + "."), old.text);
  const lost = describe({ state: "error", message: "Native host has exited.", received: true, log: LOG });
  assert.equal(lost.text, "The host had the page but did not say whether it was committed: Native host has exited. " +
                          "See what it did in its log.\nThe host's log: " + LOG + ".");
  assert.equal(describe({ state: "error", message: "Specified native messaging host not found." }).text,
    "Not saved: Specified native messaging host not found.\nThe host's log: " + DEFAULT_LOG_HINT + ".");
  assert.equal(describe({ state: "received", parts: 1, log: LOG }).final, false);
});
