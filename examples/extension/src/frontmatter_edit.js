// The front matter block as text, read and changed in place. Each format
// (TOML between "+++" lines, YAML between "---" lines) is parsed by a library
// that gives every value's place in the text (toml-eslint-parser, and yaml's
// document API); a changed value is written by a library too (smol-toml,
// yaml) and put where the old one stood. Everything else in the block, its
// comments, spacing, key order and the other values as written, stays as it
// is, byte for byte.

import { parseTOML, getStaticTOMLValue } from "toml-eslint-parser";
import { parse as parseTomlText, stringify as stringifyToml, TomlDate } from "smol-toml";
import YAML from "yaml";

export const DELIMITERS = { toml: "+++", yaml: "---" };

function invalid(format, what, error) {
  const message = (error.message || String(error)).split("\n")[0];
  return new Error(what + " is not valid " + format.toUpperCase() + ": " + message);
}

// The block's values as plain data (dates as the text written).
export function blockValues(format, text, what = "The front matter") {
  if (format === "toml") {
    try {
      return getStaticTOMLValue(parseTOML(text));
    } catch (e) {
      throw invalid(format, what, e);
    }
  }
  const doc = YAML.parseDocument(text);
  if (doc.errors.length) throw invalid(format, what, doc.errors[0]);
  const value = doc.toJS();
  if (value !== null && (typeof value !== "object" || Array.isArray(value))) {
    throw new Error(what + " is not a YAML mapping of keys to values.");
  }
  return value ?? {};
}

function lineStartBefore(text, at) {
  return text.lastIndexOf("\n", at - 1) + 1;
}

function lineEndAfter(text, at) {
  const newline = text.indexOf("\n", at);
  return newline < 0 ? text.length : newline + 1;
}

// The top-level entries of the block, in their order: key, value (plain
// data), kind ("string", "date", "boolean", "strings" or "other"), the lines
// they take (lineStart to lineEnd, the line feed included) and the value's
// own span. Entries that share a line with anything but their own comment
// are left out: they cannot be cut out of the text whole.
export function topEntries(format, text) {
  return format === "toml" ? tomlEntries(text) : yamlEntries(text);
}

function tomlKind(node) {
  if (node.type === "TOMLValue") {
    if (node.kind === "string") return "string";
    if (node.kind === "boolean") return "boolean";
    if (/date|time/.test(node.kind)) return "date";
  }
  if (node.type === "TOMLArray" && node.elements.every((e) => e.type === "TOMLValue" && e.kind === "string")) {
    return "strings";
  }
  return "other";
}

function tomlEntries(text) {
  let ast;
  try {
    ast = parseTOML(text);
  } catch (e) {
    throw invalid("toml", "The front matter", e);
  }
  const entries = [];
  for (const node of ast.body[0].body) {
    if (node.type !== "TOMLKeyValue" || node.key.keys.length !== 1) continue;
    const part = node.key.keys[0];
    const key = part.type === "TOMLBare" ? part.name : part.value;
    const [valueStart, valueEnd] = node.value.range;
    const kind = tomlKind(node.value);
    entries.push({
      key, kind, valueStart, valueEnd,
      value: kind === "date" ? text.slice(valueStart, valueEnd) : getStaticTOMLValue(node.value),
      literal: node.value.type === "TOMLValue" && node.value.style === "literal",
      lineStart: lineStartBefore(text, node.range[0]), lineEnd: lineEndAfter(text, valueEnd),
    });
  }
  return entries;
}

function yamlKind(node) {
  // An anchored value may be used elsewhere in the block: it stays there.
  if (node.anchor) return "other";
  if (YAML.isScalar(node)) {
    if (typeof node.value === "string") return "string";
    if (typeof node.value === "boolean") return "boolean";
  }
  if (YAML.isSeq(node) && node.items.every((i) => YAML.isScalar(i) && typeof i.value === "string")) return "strings";
  return "other";
}

function yamlEntries(text) {
  const doc = YAML.parseDocument(text);
  if (doc.errors.length) throw invalid("yaml", "The front matter", doc.errors[0]);
  if (!YAML.isMap(doc.contents) || doc.contents.flow) return [];
  const entries = [];
  for (const pair of doc.contents.items) {
    if (!YAML.isScalar(pair.key) || typeof pair.key.value !== "string" || !pair.value || !pair.value.range) continue;
    const keyStart = pair.key.range[0];
    const valueStart = pair.value.range[0];
    // A block collection's range runs on to the next key's line.
    const valueEnd = valueStart + text.slice(valueStart, pair.value.range[1]).trimEnd().length;
    const lineStart = lineStartBefore(text, keyStart);
    if (text.slice(lineStart, keyStart).trim() !== "") continue;
    entries.push({
      key: pair.key.value, kind: yamlKind(pair.value), value: pair.value.toJSON(), valueStart, valueEnd,
      keyEnd: pair.key.range[1], node: pair.value, lineStart, lineEnd: lineEndAfter(text, valueEnd),
    });
  }
  return entries;
}

function tomlString(value, literal) {
  if (literal && !/['\u0000-\u001f\u007f]/.test(value)) return "'" + value + "'";
  return stringifyToml({ v: value }).replace(/^v = /, "").replace(/\n$/, "");
}

function isTomlDate(text) {
  try {
    return parseTomlText("d = " + text).d instanceof TomlDate;
  } catch (e) {
    return false;
  }
}

// A value as TOML text. A date stays a TOML date where it was one (or is new)
// and the text is one; otherwise it is a string.
function tomlValue(kind, value, like) {
  switch (kind) {
    case "boolean":
      return value ? "true" : "false";
    case "strings":
      return "[" + value.map((v) => tomlString(v, false)).join(", ") + "]";
    case "date":
      if ((!like || like.kind === "date") && isTomlDate(value)) return value;
      return tomlString(value, like && like.literal);
    default:
      return tomlString(value, like && like.literal);
  }
}

// "key: value" as yaml writes it, in the style of the value it replaces
// (quotes, flow or block sequence); returns the text after "key:".
function yamlEntryTail(key, kind, value, like) {
  // Written as YAML 1.1, which Hugo reads: a text such as "yes" or "on",
  // a truth value there, is quoted. A date is left as YAML 1.2 writes it,
  // plain, as Hugo reads it either way.
  const doc = new YAML.Document(null, { version: kind === "date" || key === "date" ? "1.2" : "1.1" });
  const node = doc.createNode(value);
  const old = like && like.node;
  if (YAML.isScalar(node) && YAML.isScalar(old) && old.type) node.type = old.type;
  if (YAML.isSeq(node)) {
    node.flow = YAML.isSeq(old) ? Boolean(old.flow) : true;
    const itemType = YAML.isSeq(old) && old.items[0] && old.items[0].type;
    if (itemType) for (const item of node.items) item.type = itemType;
  }
  doc.contents = doc.createNode({});
  doc.contents.items.push(doc.createPair(key, node));
  const text = doc.toString({ lineWidth: 0, flowCollectionPadding: false }).replace(/\n$/, "");
  return text.slice(text.indexOf(":") + 1);
}

// The text of a whole entry line (with its line feed) for a new key.
export function newEntryText(format, key, kind, value) {
  if (format === "toml") return key + " = " + tomlValue(kind, value, null) + "\n";
  return key + ":" + yamlEntryTail(key, kind, value, null) + "\n";
}

// The entry's lines with its value replaced, everything else on them kept.
export function changedEntryText(format, text, entry, value) {
  const lines = text.slice(entry.lineStart, entry.lineEnd);
  const at = (offset) => offset - entry.lineStart;
  if (format === "toml") {
    return lines.slice(0, at(entry.valueStart)) + tomlValue(entry.kind, value, entry) + lines.slice(at(entry.valueEnd));
  }
  const tail = yamlEntryTail(entry.key, entry.kind, value, entry);
  const oneLine = !tail.includes("\n") && !text.slice(entry.keyEnd, entry.valueEnd).includes("\n");
  if (oneLine) {
    // Only the value: the spacing after the colon stays.
    return lines.slice(0, at(entry.valueStart)) + tail.replace(/^ /, "") + lines.slice(at(entry.valueEnd));
  }
  return lines.slice(0, at(entry.keyEnd)) + ":" + tail + lines.slice(at(entry.valueEnd));
}

// Whether a line of the block would end the front matter early.
export function closesBlock(format, text) {
  const delimiter = DELIMITERS[format].replace(/\+/g, "\\+");
  return new RegExp("^" + delimiter + "[ \\t]*\\r?$", "m").test(text);
}
