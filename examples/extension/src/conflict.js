// A save that met an overlapping edit made on disk: the editor's text and
// the file's, line by line (jsdiff), so that the user sees both before
// keeping one.

import { diffLines } from "diff";
import { stringify } from "smol-toml";

const DELIMITERS = { toml: "+++", yaml: "---" };

// The content file's text that a page message makes. Exact for front
// matter sent as text (the host writes the delimiters, the block and the
// body byte for byte); for front matter sent as JSON, which the host
// writes as TOML in its own way, close to it.
export function fileTextOf(page) {
  if (typeof page.frontmattertext === "string") {
    const line = (DELIMITERS[page.frontmatterformat] || "+++") + "\n";
    return { text: line + page.frontmattertext + line + page.hugocontent, exact: true };
  }
  let front = {};
  try {
    front = JSON.parse(page.hugofrontmatter || "{}");
  } catch (e) {
    // shown as no front matter
  }
  // The host writes the keys in order.
  const sorted = Object.fromEntries(Object.keys(front).sort().map((key) => [key, front[key]]));
  let toml = Object.keys(sorted).length ? stringify(sorted) : "";
  if (toml && !toml.endsWith("\n")) toml += "\n";
  return { text: "+++\n" + toml + "+++\n" + page.hugocontent, exact: false };
}

// Unchanged runs longer than this many lines are cut to their first and
// last CONTEXT lines.
const CONTEXT = 3;

function lines(value) {
  const all = value.split("\n");
  if (all[all.length - 1] === "") all.pop();
  return all;
}

// Rows to show, the file's text against the editor's: { kind, text } with
// kind "file" (only in the file), "mine" (only in the editor's), "same",
// or "skip" (text: how many unchanged lines are left out).
export function diffRows(fileText, mineText) {
  const rows = [];
  const changes = diffLines(fileText, mineText);
  changes.forEach((change, i) => {
    const kind = change.added ? "mine" : change.removed ? "file" : "same";
    const texts = lines(change.value);
    if (kind === "same" && texts.length > 2 * CONTEXT + 1) {
      const head = i === 0 ? [] : texts.slice(0, CONTEXT);
      const tail = i === changes.length - 1 ? [] : texts.slice(-CONTEXT);
      for (const text of head) rows.push({ kind, text });
      rows.push({ kind: "skip", text: texts.length - head.length - tail.length });
      for (const text of tail) rows.push({ kind, text });
    } else {
      for (const text of texts) rows.push({ kind, text });
    }
  });
  return rows;
}
