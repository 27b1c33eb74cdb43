// The editor: reads the page's source from the page's Lindenmoor block, shows
// the front matter's common fields, the rest of it in the page's own format
// and the body, and hands a save to the background, which talks to the
// native host. What the user types is kept in the extension's storage until
// it is saved. It opens as the toolbar button's popup, or in a tab of its own
// as popup.html?tab=ID (the tab whose page it edits).

import { BLOCK_ID, SECTION_BLOCK_ID, pageSource, readBlockInPage, sectionOf } from "./page_source.js";
import { editorFields, frontMatterFields, splitSource } from "./front_matter.js";
import { forgetUnsaved, keepUnsaved, loadUnsaved } from "./draft_store.js";
import { fileNameFor, newPageMessage, newPageStart } from "./new_page.js";
import { gitBlobId } from "./blob_id.js";
import { describe, logHint } from "./status.js";
import { fileTextOf } from "./conflict.js";
import { hideOutcome, showConflict, showLine as showStatus, showSaid } from "./status_view.js";

const api = globalThis.browser ?? globalThis.chrome;

const $ = (id) => document.getElementById(id);

async function targetTab() {
  const asked = new URLSearchParams(location.search).get("tab");
  if (asked !== null) return Number(asked);
  const [tab] = await api.tabs.query({ active: true, currentWindow: true });
  if (!tab) throw new Error("There is no active tab to edit.");
  return tab.id;
}

async function readPage(tabId) {
  const [injected] = await api.scripting.executeScript({ target: { tabId }, func: readBlockInPage,
                                                         args: [BLOCK_ID, SECTION_BLOCK_ID] });
  if (!injected || !injected.result) throw new Error("The page could not be read.");
  return injected.result;
}

const FORM_FIELDS = ["title", "date", "tags", "rest", "body"];

// Rows enough for the text, within what fits.
function fitRows(textarea, least, most) {
  textarea.rows = Math.max(least, Math.min(most, textarea.value.split("\n").length + 1));
}

function fillForm(source, fields, values) {
  $("file").textContent = source.relpath + " in " + source.gitpath;
  for (const id of FORM_FIELDS) $(id).value = values[id];
  $("draft").checked = values.draft;
  $("rest-format").textContent = fields.format.toUpperCase();
  const inTab = document.body.classList.contains("in-tab");
  fitRows($("rest"), 4, inTab ? 30 : 10);
  fitRows($("body"), 8, inTab ? 40 : 10);
  $("editor").hidden = false;
  for (const id of ["save", "publish"]) $(id).hidden = false;
  $("in-tab").hidden = document.body.classList.contains("in-tab");
}

function formValues() {
  const values = Object.fromEntries(FORM_FIELDS.map((id) => [id, $(id).value]));
  values.draft = $("draft").checked;
  return values;
}

// Why hugo server may not show a page that was saved: a draft, or a date in
// the future. An empty text when neither.
function hiddenPageNote(front) {
  if (front.draft === true) {
    return "The page is a draft, so hugo server shows it only when started with -D (hugo server -D).";
  }
  const when = Date.parse(front.publishDate || front.publishdate || front.date || "");
  if (when > Date.now()) return "The page is dated in the future, so hugo server shows it only when started with -F.";
  return "";
}

// What the editor knows of the file on disk: the blob id of the text it
// last loaded or saved, which the host compares with the file before it
// writes (no id: no check).
const loaded = { blob: "" };

// The port of the save under way; what an earlier one still says is not
// shown.
let current = null;

const BUTTONS = ["save", "publish", "new-create", "keep-mine", "take-file"];

function setButtons(enabled) {
  for (const id of BUTTONS) $(id).disabled = !enabled;
}

// Hands page (the host's message less "publish" and "offline") to the
// background, and shows what the host says became of it. Options: note, a
// line added to a commit's (why hugo server may not show the page);
// onCommitted(page, reply) once the page is in the history; keepMine, what
// "Keep mine" does after a conflict; takeFile(file), what "Take the
// file's" does (none: it is not offered); overwrite, for "Keep mine".
function send(tabId, pageUrl, page, publish, options = {}) {
  const { note = "", onCommitted = () => {}, keepMine, takeFile = null, overwrite = false } = options;
  Object.assign(page, { publish, offline: !navigator.onLine });
  hideOutcome();
  setButtons(false);
  showStatus("Sending…");
  const port = api.runtime.connect({ name: "save" });
  current = port;
  let final = false;
  port.onMessage.addListener((status) => {
    if (current !== port) return;
    const said = describe(status);
    if (!said) return;
    // The background ends the connection right after its last word.
    if (said.final) final = true;
    const committed = status.state === "status" && status.reply.outcome === "committed";
    if (committed && note) said.text += "\n" + note;
    // What the file now holds is known before anything is told, so that
    // text typed from here on goes on from it.
    const known = committed ? onCommitted(page, status.reply) : null;
    showSaid(said);
    if (said.kind === "conflict" && said.conflict) {
      showConflict(said.conflict, fileTextOf(page).text, {
        keepMine,
        takeFile: takeFile && !said.conflict.truncated ? () => takeFile(said.conflict) : null,
      });
    }
    if (said.final) Promise.resolve(known).finally(() => setButtons(true));
  });
  port.onDisconnect.addListener(() => {
    if (current !== port || final) return;
    showStatus("The extension's background stopped before the save was answered.\n" + logHint(null), "error");
    setButtons(true);
  });
  port.postMessage({ tabId, pageUrl, page, loadedblob: page.newpage ? "" : loaded.blob, overwrite });
}

// After a commit the file holds the saved text, unless an edit on disk was
// merged in; where the editor cannot know the text exactly, it keeps what
// it had, so that the host still checks. The text is taken at once (unsaved
// work is kept against it), its id a moment later.
function committedText(editor, page, reply) {
  const written = fileTextOf(page);
  if (!written.exact || reply.merged) return null;
  // The next save's block is built from the one now in the file.
  editor.source.source = written.text;
  const split = splitSource(written.text);
  editor.fields = editorFields(split.format, split.block);
  return gitBlobId(written.text).then((id) => { loaded.blob = id; });
}

function save(editor, publish, overwrite = false) {
  const form = formValues();
  let front;
  try {
    front = frontMatterFields(editor.fields, form);
  } catch (e) {
    showStatus(e.message, "error");
    return;
  }
  const { source } = editor;
  const page = {
    hugocontent: form.body,
    ...front,
    filepath: source.filepath,
    gitpath: source.gitpath,
    publishpath: source.publishpath,
    protocol: source.protocol,
  };
  send(editor.tabId, source.url.href, page, publish, {
    note: hiddenPageNote(JSON.parse(front.hugofrontmatter)),
    overwrite,
    keepMine: () => save(editor, publish, true),
    takeFile: (file) => takeFile(editor, file),
    onCommitted: (sent, reply) => {
      $("discard").hidden = true;
      return Promise.all([committedText(editor, sent, reply), forgetUnsaved(source.filepath)]);
    },
  });
}

// "Take the file's": the editor shows the file as it is on disk now, and the
// next save goes on from it.
async function takeFile(editor, file) {
  try {
    showSource(editor, file.text);
  } catch (e) {
    showStatus("The file's text cannot be edited here: " + e.message, "error");
    return;
  }
  editor.source.source = file.text;
  loaded.blob = file.blob || await gitBlobId(file.text);
  await forgetUnsaved(editor.source.filepath);
  $("discard").hidden = true;
  hideOutcome();
  showStatus("The editor now holds the file's text as it is on disk; your text is gone from the editor.", "done");
}

// Fills the form from a content file's text; throws when the editor cannot
// edit it.
function showSource(editor, text) {
  const split = splitSource(text);
  editor.fields = editorFields(split.format, split.block);
  fillForm(editor.source, editor.fields, { ...editor.fields, body: split.body });
}

// A save of this page that an earlier editor started (and closed before it
// was answered) is shown as it goes on, while this editor has not started
// one of its own; its conflict view stays with the editor that held the
// text.
function followSaves(filepath) {
  const port = api.runtime.connect({ name: "follow" });
  port.onMessage.addListener((status) => {
    if (current !== null) return;
    const said = describe(status);
    if (!said) return;
    // An ended save is told only while the editor has nothing else to say
    // (such as that unsaved changes are back).
    if (said.final && $("status").textContent) return;
    if (said.kind === "conflict") {
      said.text = "Your last save of this page was not saved: the file had changed on disk, where you changed " +
        "it too. The editor now shows the page as it is.";
      said.kind = "error";
    }
    showSaid(said);
    setButtons(said.final);
  });
  port.postMessage({ filepath });
}

// The new-page dialog for the page's section: a title, the file name made
// from it (which the user may change) and draft; the page is created with
// "newpage", so that a file of that name is never overwritten.
function openNewPage(tabId, pageUrl, protocol, section) {
  const start = newPageStart(section);
  const where = section.sectiondir.slice(section.gitpath.length + 1) + "/";
  $("editor").hidden = true;
  for (const id of ["save", "publish", "discard", "new", "in-tab"]) $(id).hidden = true;
  $("new-page").hidden = false;
  showStatus("");
  $("new-heading").textContent = "New page in " + (section.section ? "the section \"" + section.section + "\"" : "the site");
  $("new-draft").checked = start.draft;
  $("new-from").textContent = (start.fromArchetype ? "Front matter and body from " + section.archetypefile
    : "Front matter: title, date and draft" + (section.archetypefile
      ? " (" + section.archetypefile + " is filled in by hugo new, not here)" : "")) + ". The file goes to " + where + ".";
  let named = false;
  $("new-title").addEventListener("input", () => {
    if (!named) $("new-name").value = fileNameFor($("new-title").value);
  });
  $("new-name").addEventListener("input", () => { named = true; });
  $("new-cancel").addEventListener("click", () => location.reload());
  $("new-create").addEventListener("click", () => {
    let page;
    try {
      page = newPageMessage(section, start, { title: $("new-title").value, name: $("new-name").value,
                                              draft: $("new-draft").checked });
    } catch (e) {
      showStatus(e.message, "error");
      return;
    }
    const note = hiddenPageNote(JSON.parse(page.hugofrontmatter));
    const url = new URL(page.publishpath, pageUrl).href;
    const said = "Created " + page.relpath + " in " + page.gitpath + ". hugo server shows it at " + url +
      (note ? " once started with -D" : "") + ".";
    delete page.relpath;
    page.protocol = protocol;
    const create = (overwrite) => send(tabId, pageUrl, page, false, {
      note: said + (note ? "\n" + note : ""),
      overwrite,
      keepMine: () => create(true),
    });
    create(false);
  });
  $("new-title").focus();
}

function remember(source, base) {
  keepUnsaved(source.filepath, base, formValues());
  $("discard").hidden = false;
}

async function main() {
  let tabId, found, source, split, fields;
  const editor = {};
  try {
    tabId = await targetTab();
    found = await readPage(tabId);
  } catch (e) {
    showStatus(e.message, "error");
    return;
  }
  if (new URLSearchParams(location.search).has("tab")) {
    document.body.classList.add("in-tab");
  }
  const section = sectionOf(found);
  if (section) {
    $("new").hidden = false;
    const protocol = new URL(found.url).protocol.replace(/:$/, "");
    $("new").addEventListener("click", () => openNewPage(tabId, found.url, protocol, section));
  }
  let unsaved = null;
  try {
    source = pageSource(found);
    unsaved = await loadUnsaved(source.filepath);
    // Unsaved work goes on from the text it started from: the loaded text
    // the host checks against is that one.
    if (unsaved) source.source = unsaved.base;
    split = splitSource(source.source);
    fields = editorFields(split.format, split.block);
  } catch (e) {
    // A list page without a content file is no fault: it offers a new page.
    showStatus(e.message, section && !section.hasfile && !found.block ? "" : "error");
    return;
  }
  const values = unsaved ? { ...fields, body: split.body, ...unsaved.form } : { ...fields, body: split.body };
  Object.assign(editor, { tabId, source, fields });
  loaded.blob = await gitBlobId(source.source);
  fillForm(source, fields, values);
  if (unsaved) {
    $("discard").hidden = false;
    const changed = unsaved.base !== pageSource(found).source;
    showStatus("Your unsaved changes of " + new Date(unsaved.time).toLocaleString() + " are back." +
               (changed ? " The file has changed since they were started; Discard changes shows it as it is now."
                        : ""));
  }
  $("editor").addEventListener("input", () => remember(source, source.source));
  $("draft").addEventListener("change", () => remember(source, source.source));
  $("discard").addEventListener("click", async () => {
    await forgetUnsaved(source.filepath);
    location.reload();
  });
  $("save").addEventListener("click", () => save(editor, false));
  $("publish").addEventListener("click", () => save(editor, true));
  // Ctrl+S (Cmd+S) saves, as in any editor, instead of saving the popup.
  document.addEventListener("keydown", (event) => {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey && event.key.toLowerCase() === "s") {
      event.preventDefault();
      if (!$("editor").hidden && !$("save").disabled) save(editor, false);
    }
  });
  followSaves(source.filepath);
  $("in-tab").addEventListener("click", (event) => {
    event.preventDefault();
    api.tabs.create({ url: api.runtime.getURL("popup.html") + "?tab=" + tabId });
    window.close();
  });
}

main();
