// A content file's text as the editor shows it, and back: the TOML front
// matter between "+++" lines split into the common fields (title, date,
// draft, tags) and the rest as TOML text, the body as it stands; on saving,
// the fields and the rest become the JSON object the host writes as TOML.
// TOML is read and written by smol-toml.

import { parse, stringify, TomlDate } from "smol-toml";

const OPENING = /^\+\+\+[ \t]*\r?\n/;
const CLOSING = /^\+\+\+[ \t]*(?:\r?\n|$)/m;

export const COMMON_FIELDS = ["title", "date", "draft", "tags"];

// The front matter's TOML text and the body of a content file. Front matter
// in YAML ("---") or JSON is refused: the host writes TOML, so saving would
// rewrite it in another language behind the user's back.
export function splitSource(text) {
  const opening = OPENING.exec(text);
  if (!opening) {
    if (/^---[ \t]*\r?\n/.test(text) || /^\s*\{/.test(text)) {
      throw new Error("This page's front matter is YAML or JSON; the editor edits TOML front matter (between +++ lines) only.");
    }
    return { toml: "", body: text };
  }
  const rest = text.slice(opening[0].length);
  const closing = CLOSING.exec(rest);
  if (!closing) throw new Error("The front matter has no closing +++ line.");
  return { toml: rest.slice(0, closing.index), body: rest.slice(closing.index + closing[0].length) };
}

function tomlError(what, error) {
  return new Error(what + " is not valid TOML: " + error.message);
}

// What the form shows: the common fields as text (tags joined by commas),
// draft as a truth value, every other key as TOML text. A common key whose
// value has an unusual kind (a title that is a number, say) stays in the rest.
export function editorFields(toml) {
  let table;
  try {
    table = parse(toml);
  } catch (e) {
    throw tomlError("The page's front matter", e);
  }
  const fields = { title: "", date: "", draft: false, tags: "", present: [] };
  const rest = {};
  for (const [key, value] of Object.entries(table)) {
    if (key === "title" && typeof value === "string") fields.title = value;
    else if (key === "date" && (typeof value === "string" || value instanceof TomlDate)) fields.date = dateText(value);
    else if (key === "draft" && typeof value === "boolean") fields.draft = value;
    else if (key === "tags" && Array.isArray(value) && value.every((t) => typeof t === "string")) fields.tags = value.join(", ");
    else {
      rest[key] = value;
      continue;
    }
    fields.present.push(key);
  }
  fields.rest = Object.keys(rest).length ? stringify(rest) : "";
  return fields;
}

function dateText(value) {
  return typeof value === "string" ? value : value.toISOString();
}

// Values as the host takes them: JSON. TOML dates and times become their
// text (Hugo reads dates from text), anything JSON cannot carry is refused.
function toJsonValue(value, where) {
  if (value instanceof TomlDate) return value.toISOString();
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

// The front matter object to save, from the form. An empty field leaves its
// key out; draft unchecked is kept as false only where the page had a draft
// key already.
export function frontMatterObject(form) {
  let rest;
  try {
    rest = parse(form.rest || "");
  } catch (e) {
    throw tomlError("The other front matter", e);
  }
  const common = {};
  const title = form.title.trim();
  if (title) common.title = title;
  const date = form.date.trim();
  if (date) common.date = date;
  if (form.draft || (form.present || []).includes("draft")) common.draft = Boolean(form.draft);
  const tags = form.tags.split(",").map((t) => t.trim()).filter((t) => t);
  if (tags.length) common.tags = tags;
  const out = {};
  for (const [key, value] of Object.entries(rest)) {
    // A common key of an unusual kind lives in the rest while its field is empty.
    if (key in common) throw new Error("'" + key + "' has its own field above; remove it from the other front matter.");
    out[key] = toJsonValue(value, key);
  }
  return Object.assign(out, common);
}
