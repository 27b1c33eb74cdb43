// The editor: reads the page's source from the page's Lindenmoor block, shows
// the front matter's common fields, the rest of it as TOML and the body, and
// hands a save to the background, which talks to the native host. It opens
// as the toolbar button's popup, or in a tab of its own as popup.html?tab=ID
// (the tab whose page it edits).

import { BLOCK_ID, pageSource, readBlockInPage } from "./page_source.js";
import { editorFields, frontMatterObject, splitSource } from "./front_matter.js";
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
  const [injected] = await api.scripting.executeScript({ target: { tabId }, func: readBlockInPage, args: [BLOCK_ID] });
  if (!injected || !injected.result) throw new Error("The page could not be read.");
  return injected.result;
}

function fillForm(source, fields, body) {
  $("file").textContent = source.relpath + " in " + source.gitpath;
  $("title").value = fields.title;
  $("date").value = fields.date;
  $("draft").checked = fields.draft;
  $("tags").value = fields.tags;
  $("rest").value = fields.rest;
  $("body").value = body;
  $("editor").hidden = false;
}

function formValues(present) {
  return {
    title: $("title").value, date: $("date").value, draft: $("draft").checked, tags: $("tags").value,
    rest: $("rest").value, present,
  };
}

// What the editor knows of the file on disk: the blob id of the text it
// last loaded or saved, which the host compares with the file before it
// writes (no id: no check).
const loaded = { blob: "" };

// The port of the save under way; what an earlier one still says is not
// shown.
let current = null;

function setButtons(enabled) {
  for (const id of ["save", "publish", "keep-mine", "take-file"]) $(id).disabled = !enabled;
}

function pageToSave(source, present, publish) {
  const front = frontMatterObject(formValues(present));
  return {
    hugocontent: $("body").value,
    hugofrontmatter: JSON.stringify(front),
    filepath: source.filepath,
    gitpath: source.gitpath,
    publishpath: source.publishpath,
    publish,
    offline: !navigator.onLine,
    protocol: source.protocol,
  };
}

// After a commit the file holds the saved text, unless an edit on disk was
// merged in; where the editor cannot know the text exactly (front matter
// sent as JSON), it keeps the id it had, so that the host still checks.
async function committed(page, reply) {
  const written = fileTextOf(page);
  if (written.exact && !reply.merged) loaded.blob = await gitBlobId(written.text);
}

function save(editor, publish, overwrite = false) {
  let page;
  try {
    page = pageToSave(editor.source, editor.fields.present, publish);
  } catch (e) {
    showStatus(e.message, "error");
    return;
  }
  setButtons(false);
  const port = api.runtime.connect({ name: "save" });
  current = port;
  let final = false;
  port.onMessage.addListener((status) => {
    if (current !== port) return;
    const said = describe(status);
    if (!said) return;
    // The background ends the connection right after its last word.
    if (said.final) final = true;
    showSaid(said);
    if (said.kind === "conflict" && said.conflict) {
      showConflict(said.conflict, fileTextOf(page).text, {
        keepMine: () => save(editor, publish, true),
        takeFile: said.conflict.truncated ? null : () => takeFile(editor, said.conflict),
      });
    }
    const known = status.state === "status" && status.reply.outcome === "committed"
      ? committed(page, status.reply) : Promise.resolve();
    if (said.final) known.finally(() => setButtons(true));
  });
  port.onDisconnect.addListener(() => {
    if (current !== port || final) return;
    showStatus("The extension's background stopped before the save was answered.\n" + logHint(null), "error");
    setButtons(true);
  });
  port.postMessage({ tabId: editor.tabId, pageUrl: editor.source.url.href, page, loadedblob: loaded.blob, overwrite });
}

// A save of this tab's page that an earlier editor started (and closed
// before it was answered) is shown as it goes on, while this editor has
// not started one of its own; its conflict view stays with the editor that
// held the text.
function followSaves(tabId) {
  const port = api.runtime.connect({ name: "follow" });
  port.onMessage.addListener((status) => {
    if (current !== null) return;
    const said = describe(status);
    if (!said) return;
    if (said.kind === "conflict") {
      said.text = "Your last save of this page was not saved: the file had changed on disk, where you changed " +
        "it too. The editor now shows the page as it is.";
      said.kind = "error";
    }
    showSaid(said);
    setButtons(said.final);
  });
  port.postMessage({ tabId });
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
  loaded.blob = file.blob || await gitBlobId(file.text);
  hideOutcome();
  showStatus("The editor now holds the file's text as it is on disk; your text is gone from the editor.", "done");
}

// Fills the form from a content file's text; throws when the editor cannot
// edit it.
function showSource(editor, text) {
  const split = splitSource(text);
  editor.fields = editorFields(split.toml);
  fillForm(editor.source, editor.fields, split.body);
}

async function main() {
  const editor = {};
  try {
    editor.tabId = await targetTab();
    editor.source = pageSource(await readPage(editor.tabId));
  } catch (e) {
    showStatus(e.message, "error");
    return;
  }
  if (new URLSearchParams(location.search).has("tab")) {
    document.body.classList.add("in-tab");
    $("in-tab").hidden = true;
    $("body").rows = 24;
  }
  try {
    loaded.blob = await gitBlobId(editor.source.source);
    showSource(editor, editor.source.source);
  } catch (e) {
    showStatus(e.message, "error");
    return;
  }
  $("save").addEventListener("click", () => save(editor, false));
  $("publish").addEventListener("click", () => save(editor, true));
  // Ctrl+S (Cmd+S) saves, as in any editor, instead of saving the popup.
  document.addEventListener("keydown", (event) => {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey && event.key.toLowerCase() === "s") {
      event.preventDefault();
      if (!$("editor").hidden && !$("save").disabled) save(editor, false);
    }
  });
  followSaves(editor.tabId);
  $("in-tab").addEventListener("click", (event) => {
    event.preventDefault();
    api.tabs.create({ url: api.runtime.getURL("popup.html") + "?tab=" + editor.tabId });
    window.close();
  });
}

main();
