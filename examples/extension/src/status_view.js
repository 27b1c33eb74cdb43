// The editor's account of a save on screen: the status line (always in
// view), the hook's output in a box that opens by itself when the hook
// failed, and, for a conflict, the file's text against the editor's with
// the two ways out. Text goes in as text: nothing the host or the file says
// is read as markup.

import { diffRows } from "./conflict.js";

const $ = (id) => document.getElementById(id);

export function showLine(text, kind = "") {
  $("status").textContent = text;
  $("status").className = kind;
}

export function hideOutcome() {
  $("hook").hidden = true;
  $("conflict").hidden = true;
}

// said: what status.js's describe() made of the background's account.
export function showSaid(said) {
  showLine(said.text, said.kind);
  const box = $("hook");
  if (said.hook && said.hook.summary) {
    $("hook-summary").textContent = said.hook.summary;
    $("hook-output").textContent = said.hook.output;
    box.open = said.hook.open;
    box.hidden = false;
    // The end of the editor: the box whole, with the status line below it.
    if (box.open) window.scrollTo(0, document.documentElement.scrollHeight);
  } else if (said.final || said.hook) {
    box.hidden = true;
  }
  if (said.kind !== "conflict") $("conflict").hidden = true;
}

const MARKS = { file: "-", mine: "+", same: " " };

// The conflict view: the file on disk against the editor's text. file is
// the reply's { text, truncated, ... }; takeFile is null when the file's
// text cannot be loaded into the editor (only its beginning came).
export function showConflict(file, mineText, { keepMine, takeFile }) {
  const diff = $("conflict-diff");
  diff.replaceChildren();
  for (const row of diffRows(file.text, mineText)) {
    const line = document.createElement("div");
    line.className = "row row-" + row.kind;
    line.textContent = row.kind === "skip" ? "… " + row.text + " unchanged lines …" : MARKS[row.kind] + " " + row.text;
    diff.append(line);
  }
  $("conflict-note").textContent = file.truncated
    ? "The file is too large to show whole: only its first " + file.text.length + " characters are compared. " +
      "To take the file's text, reload the page and open the editor again."
    : "";
  $("take-file").disabled = takeFile === null;
  $("keep-mine").onclick = keepMine;
  $("take-file").onclick = takeFile;
  $("conflict").hidden = false;
  $("conflict").scrollIntoView({ block: "start" });
}
