// A content file's text as the editor shows it, and back. The front matter
// (TOML between "+++" lines or YAML between "---" lines) is split into the
// common fields (title, date, draft, tags) and the rest, which the editor
// shows as text in the page's own format. On saving, the block is rebuilt
// from its own text: the rest as the user left it, and each common field's
// line where it stood, rewritten only when the user changed that field. The
// host writes that text as it is; the same values go along as JSON for a
// host that only knows the JSON front matter.

import {
  blockValues, changedEntryText, closesBlock, DELIMITERS, newEntryText, topEntries,
} from "./frontmatter_edit.js";

export const COMMON_FIELDS = ["title", "date", "draft", "tags"];

const OPENINGS = { toml: /^\+\+\+[ \t]*\r?\n/, yaml: /^---[ \t]*\r?\n/ };
const CLOSINGS = { toml: /^\+\+\+[ \t]*(?:\r?\n|$)/m, yaml: /^---[ \t]*(?:\r?\n|$)/m };

// The front matter's format ("toml", "yaml", or "" for a page without front
// matter), its block's text and the body of a content file. JSON front
// matter is refused: the host writes no JSON front matter.
export function splitSource(text) {
  for (const format of ["toml", "yaml"]) {
    const opening = OPENINGS[format].exec(text);
    if (!opening) continue;
    const rest = text.slice(opening[0].length);
    const closing = CLOSINGS[format].exec(rest);
    if (!closing) throw new Error("The front matter has no closing " + DELIMITERS[format] + " line.");
    return { format, block: rest.slice(0, closing.index), body: rest.slice(closing.index + closing[0].length) };
  }
  if (/^\s*\{/.test(text)) {
    throw new Error("This page's front matter is JSON; the editor edits TOML (between +++ lines) and " +
                    "YAML (between --- lines) front matter.");
  }
  return { format: "", block: "", body: text };
}

// Which kinds of value each common field shows; a common key with a value of
// another kind (a title that is a number, say) stays in the rest.
const FIELD_KINDS = { title: ["string"], date: ["string", "date"], draft: ["boolean"], tags: ["strings"] };

function shown(key, value) {
  if (key === "draft") return value;
  if (key === "tags") return value.join(", ");
  return value;
}

// What the form shows: the common fields as text (tags joined by commas),
// draft as a truth value, and the rest of the block as text. The result also
// keeps what saving needs: the entries cut out and where they were.
export function editorFields(format, block) {
  const fields = { format: format || "toml", block, title: "", date: "", draft: false, tags: "", present: [] };
  const cuts = [];
  for (const entry of format ? topEntries(format, block) : []) {
    if (!(entry.key in FIELD_KINDS) || !FIELD_KINDS[entry.key].includes(entry.kind)) continue;
    if (fields.present.includes(entry.key)) continue;
    fields[entry.key] = shown(entry.key, entry.value);
    fields.present.push(entry.key);
    cuts.push(entry);
  }
  let rest = "";
  let from = 0;
  fields.entries = cuts.map((entry) => {
    rest += block.slice(from, entry.lineStart);
    from = entry.lineEnd;
    return { ...entry, slot: rest.length, text: block.slice(entry.lineStart, entry.lineEnd) };
  });
  fields.rest = rest + block.slice(from);
  return fields;
}

// A common field's value from the form: undefined when it is empty.
function formValue(key, form) {
  if (key === "draft") return Boolean(form.draft);
  if (key === "tags") {
    const tags = form.tags.split(",").map((t) => t.trim()).filter((t) => t);
    return tags.length ? tags : undefined;
  }
  return form[key].trim() || undefined;
}

function sameValue(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// Where a place in the old rest lies in the new one: kept before the first
// change and after the last, at the start of the changed stretch otherwise;
// always at the start of a line.
function placeMapper(before, after) {
  let prefix = 0;
  while (prefix < before.length && prefix < after.length && before[prefix] === after[prefix]) prefix++;
  let suffix = 0;
  while (suffix < before.length - prefix && suffix < after.length - prefix &&
         before[before.length - 1 - suffix] === after[after.length - 1 - suffix]) suffix++;
  return (at) => {
    let place = at <= prefix ? at : at >= before.length - suffix ? at - before.length + after.length : prefix;
    while (place > 0 && after[place - 1] !== "\n") place--;
    return place;
  };
}

function canonical(value) {
  if (Array.isArray(value)) return value.map(canonical);
  if (value !== null && typeof value === "object" && !(value instanceof Date)) {
    return Object.fromEntries(Object.keys(value).sort().map((k) => [k, canonical(value[k])]));
  }
  return value;
}

// The block to save, from the fields editorFields gave and the form as the
// user left it. Throws an Error that says what is wrong with the form.
export function frontMatterText(fields, form) {
  const format = fields.format;
  let rest = form.rest;
  if (rest !== "" && !rest.endsWith("\n")) rest += "\n";
  const restValues = blockValues(format, rest, "The other front matter");
  const wanted = {};
  for (const key of COMMON_FIELDS) {
    const value = formValue(key, form);
    if (value === undefined) continue;
    if (key === "draft" && !value && !fields.present.includes("draft")) continue;
    if (key in restValues) throw new Error("'" + key + "' has its own field above; remove it from the other front matter.");
    wanted[key] = value;
  }
  // Each common entry's text: as it was unless the user changed its field.
  const pieces = [];
  for (const entry of fields.entries) {
    const value = wanted[entry.key];
    if (value === undefined) continue;
    const old = typeof entry.value === "string" ? entry.value.trim() : entry.value;
    const unchanged = form[entry.key] === fields[entry.key] || sameValue(value, old);
    pieces.push({ slot: entry.slot, text: unchanged ? entry.text : changedEntryText(format, fields.block, entry, value) });
  }
  const lastSlot = fields.entries.length ? fields.entries[fields.entries.length - 1].slot : 0;
  for (const key of COMMON_FIELDS) {
    if (key in wanted && !fields.present.includes(key)) {
      const kind = key === "draft" ? "boolean" : key === "tags" ? "strings" : key === "date" ? "date" : "string";
      pieces.push({ slot: lastSlot, text: newEntryText(format, key, kind, wanted[key]) });
    }
  }
  const place = rest === fields.rest ? (at) => at : placeMapper(fields.rest, rest);
  let text = "";
  let from = 0;
  for (const piece of pieces) {
    const at = Math.max(place(piece.slot), from);
    text += rest.slice(from, at) + piece.text;
    from = at;
  }
  text += rest.slice(from);
  const fieldValues = Object.assign({}, ...pieces.map((p) => blockValues(format, p.text)));
  const expected = JSON.stringify(canonical({ ...restValues, ...fieldValues }));
  const check = (candidate) => {
    try {
      return JSON.stringify(canonical(blockValues(format, candidate))) === expected;
    } catch (e) {
      return false;
    }
  };
  if (!check(text)) {
    // The other front matter was changed around a field's line (a table
    // header moved above it, say): the fields go first instead.
    text = pieces.map((p) => p.text).join("") + rest;
    if (!check(text)) throw new Error("The front matter could not be put together from the fields and the rest.");
  }
  if (closesBlock(format, text)) {
    throw new Error("A line of the front matter reads " + DELIMITERS[format] + ", which would end it early.");
  }
  return text;
}

// Values as a host without the lossless block takes them: JSON. Anything
// JSON cannot carry is refused.
function toJsonValue(value, where) {
  if (value instanceof Date) return value.toISOString();
  if (typeof value === "number" && !Number.isFinite(value)) {
    throw new Error(where + " is " + value + ", which the host cannot store");
  }
  if (typeof value === "bigint") return Number(value);
  if (Array.isArray(value)) return value.map((v, i) => toJsonValue(v, where + "[" + i + "]"));
  if (value !== null && typeof value === "object") {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = toJsonValue(v, where + "." + k);
    return out;
  }
  return value;
}

// The block's values as the JSON object the host writes as TOML when it does
// not take the block's own text.
export function frontMatterObject(format, text) {
  return toJsonValue(blockValues(format, text), "The front matter's");
}

// What goes to the host for a page: the block's text and its format, and
// the same as JSON.
export function frontMatterFields(fields, form) {
  const text = frontMatterText(fields, form);
  return {
    frontmattertext: text,
    frontmatterformat: fields.format,
    hugofrontmatter: JSON.stringify(frontMatterObject(fields.format, text)),
  };
}
