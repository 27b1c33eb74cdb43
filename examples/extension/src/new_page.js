// A new page in a section: its file name from its title, and its text from
// the section's archetype (or the site's) when that is plain front matter, or
// else from a title, a date and draft alone, in the archetype's format.

import { editorFields, frontMatterFields, splitSource } from "./front_matter.js";

// A file name from a title: lower case, letters and digits, words joined by
// hyphens, as hugo new's pages are usually named.
export function fileNameFor(title) {
  const slug = title.normalize("NFKD").replace(/[\u0300-\u036f]/g, "").toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, "-").replace(/^-+|-+$/g, "").slice(0, 80).replace(/-+$/, "");
  return (slug || "new-page") + ".md";
}

// The name as typed, checked: one file name, ".md" added when it has no
// extension. Throws an Error that says what is wrong.
export function checkedFileName(name) {
  const trimmed = name.trim();
  if (!trimmed) throw new Error("The new page needs a file name.");
  if (/[/\\\0]/.test(trimmed) || trimmed.startsWith(".")) {
    throw new Error("The file name " + JSON.stringify(trimmed) + " must be one name in the section, not a path " +
                    "or a hidden file.");
  }
  return /\.[A-Za-z0-9]+$/.test(trimmed) ? trimmed : trimmed + ".md";
}

// A template action ({{ ... }}) makes an archetype Hugo's to fill in.
export function isPlainArchetype(text) {
  return typeof text === "string" && text !== "" && !text.includes("{{");
}

// Now as Hugo writes a page's date: local time with its offset.
export function localDateTime(now = new Date()) {
  const pad = (n) => String(Math.abs(n)).padStart(2, "0");
  const offset = -now.getTimezoneOffset();
  return now.getFullYear() + "-" + pad(now.getMonth() + 1) + "-" + pad(now.getDate()) + "T" + pad(now.getHours()) +
    ":" + pad(now.getMinutes()) + ":" + pad(now.getSeconds()) + (offset < 0 ? "-" : "+") +
    pad(Math.floor(Math.abs(offset) / 60)) + ":" + pad(Math.abs(offset) % 60);
}

// What the dialog starts from: the archetype's fields and body when it is
// plain, its format in any case.
export function newPageStart(section) {
  const archetype = section.archetype;
  if (isPlainArchetype(archetype)) {
    const split = splitSource(archetype);
    const fields = editorFields(split.format || "toml", split.block);
    return { fields, body: split.format ? split.body : archetype, fromArchetype: true, draft: fields.draft || !fields.present.includes("draft") };
  }
  const format = /^---[ \t]*\r?\n/.test(archetype || "") ? "yaml" : "toml";
  return { fields: editorFields(format, ""), body: "", fromArchetype: false, draft: true };
}

// The new page as the host takes it (without the keys every save has).
export function newPageMessage(section, start, { title, name, draft, now = new Date() }) {
  const cleanTitle = title.trim();
  if (!cleanTitle) throw new Error("The new page needs a title.");
  const file = checkedFileName(name);
  const { fields } = start;
  const form = { ...fields, title: cleanTitle, date: fields.date || localDateTime(now), draft: Boolean(draft) };
  const relative = section.sectiondir.slice(section.gitpath.length + 1) + "/" + file;
  const base = section.sectionurl.endsWith("/") ? section.sectionurl : section.sectionurl + "/";
  return {
    filepath: section.sectiondir + "/" + file,
    relpath: relative,
    publishpath: base + file.replace(/\.[^.]+$/, "").toLowerCase() + "/",
    gitpath: section.gitpath,
    hugocontent: start.body,
    newpage: true,
    ...frontMatterFields(fields, form),
  };
}
