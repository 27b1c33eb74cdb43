// What the editor says about a save: the background's account of the
// connection (sending, the host's "received", its final "status" reply, or
// no such reply from a host that does not send one) in the editor's own
// words. Only a "committed" outcome ever reads as saved.

// Where the log is when the host did not say: its default place.
export const DEFAULT_LOG_HINT = "lindenmoor-chromeext-log.txt in the browser's $TMPDIR " +
  "(/tmp/lindenmoor-chromeext-log.txt when TMPDIR is not set)";

export function logHint(log) {
  return "The host's log: " + (log || DEFAULT_LOG_HINT) + ".";
}

// "19:20:01" from the commit's time as the host gives it (ISO 8601 with
// its offset: the clock of this machine, as the browser's is).
export function clockTime(iso) {
  const m = /T(\d\d:\d\d:\d\d)/.exec(iso || "");
  return m ? m[1] : "";
}

// text as a sentence: ended by a full stop unless it has its own.
function sentence(text) {
  return /[.!?]$/.test(text) ? text : text + ".";
}

function plural(n, one, many) {
  return n + " " + (n === 1 ? one : many);
}

// The hook's run as one line, and whether its output box opens by itself
// (whenever the hook did not exit 0 and printed anything).
export function describeHook(hook) {
  if (!hook || typeof hook !== "object") return null;
  const output = typeof hook.output === "string" ? hook.output : "";
  const bytes = Number.isFinite(hook.outputbytes) ? hook.outputbytes : output.length;
  let line, failed;
  switch (hook.state) {
    case "exited":
      failed = hook.exitcode !== 0;
      line = failed ? "The post-commit hook failed (exit status " + hook.exitcode + ")."
                    : "The post-commit hook ran (exit status 0).";
      break;
    case "signaled":
      failed = true;
      line = "The post-commit hook was stopped by signal " + hook.signal + ".";
      break;
    case "missing":
      failed = false;
      line = "The repository has no post-commit hook: nothing rendered the site.";
      break;
    case "notstarted":
      failed = true;
      line = sentence("The post-commit hook did not start: " + (hook.why || "the host did not say why"));
      break;
    default:
      failed = true;
      line = "The post-commit hook's run is unknown to the editor (" + JSON.stringify(hook.state) + ").";
  }
  // No output, no box: the line says what there is to say.
  let summary = "The hook's output";
  if (!bytes) summary = "";
  else if (hook.truncated) summary += ": the last " + plural(utf8Bytes(output), "byte", "bytes") + " of " + bytes;
  else summary += " (" + plural(bytes, "byte", "bytes") + ")";
  return { line, failed, open: failed && Boolean(summary), summary, output };
}

function utf8Bytes(text) {
  return new TextEncoder().encode(text).length;
}

function sentIn(parts) {
  return parts > 1 ? " (sent in " + parts + " parts)" : "";
}

// The final "status" reply in words: { kind, text, hook, conflict }. kind
// is "done" (committed, the hook fine), "warning" (committed, the hook
// not), "error" or "conflict".
export function describeReply(reply, parts = 1) {
  const hook = describeHook(reply.hook);
  const log = logHint(reply.log);
  const reason = reply.reason || "the host gave no reason";
  const fix = reply.fix ? "\n" + reply.fix : "";
  switch (reply.outcome) {
    case "committed": {
      const id = typeof reply.commit === "string" ? reply.commit.slice(0, 7) : "?";
      const at = clockTime(reply.time);
      let text = "Committed " + id + " on " + (reply.branch || "?") + (at ? " at " + at : "") + sentIn(parts) + ".";
      if (reply.merged) text += "\nYour edit was merged with the changes made to the file on disk since the page was loaded.";
      if (hook) {
        text += "\n" + hook.line;
        if (hook.failed) text += " The page is committed, but the hook's job may not be done" +
                                 (hook.summary ? ": its output is below." : ".");
      }
      return { kind: hook && hook.failed ? "warning" : "done", text, hook, conflict: null };
    }
    case "notcommitted": {
      let text = "Not committed: " + reason + fix;
      text += reply.written ? "\nThe file on disk holds your text, but it is not in the history."
                            : "\nThe file on disk was left as it was.";
      if (hook) text += "\n" + hook.line;
      return { kind: "error", text: text + "\n" + log, hook, conflict: null };
    }
    case "refused":
      return { kind: "error", text: "Refused by the host, nothing written: " + reason + fix + "\n" + log, hook: null,
               conflict: null };
    case "conflict":
      return {
        kind: "conflict",
        text: "Not saved: the file on disk has changed since the page was loaded.\n" + reason + fix +
              "\nThe two are compared above.",
        hook: null,
        conflict: reply.file && typeof reply.file === "object" ? reply.file : null,
      };
    default:
      return { kind: "error", text: "The host answered with an outcome the editor does not know (" +
               JSON.stringify(reply.outcome) + "), so it cannot confirm the commit.\n" + log, hook, conflict: null };
  }
}

// Any account of the background's in words: { kind, text, hook, conflict,
// final } where final says that the save is answered (the buttons come back).
export function describe(status) {
  const parts = status.parts || 1;
  const plain = (kind, text, final) => ({ kind, text, hook: null, conflict: null, final });
  switch (status.state) {
    case "sending":
      return plain("", parts > 1 ? "Sending part " + status.part + " of " + parts + "…" : "Sending…", false);
    case "received":
      return plain("", "The host has the page" + sentIn(parts) + ": committing it and running the hook…", false);
    case "status": {
      const said = describeReply(status.reply, parts);
      if (status.openError) said.text += "\nThe browser would not open " + status.redirect + ": " + status.openError;
      else if (status.redirect) said.text += "\nOpening " + status.redirect + ".";
      return Object.assign(said, { final: true });
    }
    case "unconfirmed":
      return plain("error", "Sent to the host" + sentIn(parts) + ", but the editor cannot confirm the commit: " +
                   "this host does not report what it did (an older version). Check that the page is in the " +
                   "history (git log) and see what the host did in its log.\n" + logHint(status.log) +
                   (status.openError ? "\nThe browser would not open " + status.redirect + ": " + status.openError
                    : status.redirect ? "\nOpening " + status.redirect + "." : ""),
                   true);
    case "error":
      return plain("error", (status.received
        ? sentence("The host had the page but did not say whether it was committed: " + status.message) +
          " See what it did in its log."
        : "Not saved: " + status.message) + "\n" + logHint(status.log), true);
    default:
      return null;
  }
}
