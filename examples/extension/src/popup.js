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

const api = globalThis.browser ?? globalThis.chrome;

const LOG_HINT = "The host's log: lindenmoor-chromeext-log.txt in the browser's $TMPDIR " +
  "(/tmp/lindenmoor-chromeext-log.txt when TMPDIR is not set).";
const CONFIRM_MS = 15000;
// hugo server -D shows a draft's change as soon as any; plain hugo server never.
const HIDDEN_CONFIRM_MS = 6000;

const $ = (id) => document.getElementById(id);

function showStatus(text, kind = "") {
  $("status").textContent = text;
  $("status").className = kind;
}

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

function describeProgress(status) {
  switch (status.state) {
    case "sending":
      return status.parts > 1 ? "Sending part " + status.part + " of " + status.parts + "…" : "Sending…";
    case "saved":
      // The host answers once the commit and the hook have ended, whether
      // or not they succeeded: only its log tells.
      return "The host has finished with the page" + (status.parts > 1 ? " (" + status.parts + " parts)" : "") +
        (status.openError ? ". The browser would not open " + status.redirect + ": " + status.openError
                          : ". Opening " + status.redirect) +
        ".\nA commit or hook that failed shows in the host's log only. " + LOG_HINT;
    default:
      return "";
  }
}

// After a page served over http the host sends no reply; hugo server shows
// the new file by itself. The editor looks for the body it sent in the
// page; where the browser takes back the tab's access when the page reloads
// (Firefox does), the reload itself is what it can see.
async function confirmWritten(tabId, body, block, parts, failed, note, done) {
  const sent = "Sent to the host" + (parts > 1 ? " in " + parts + " parts" : "") + ". ";
  const commit = " The host commits the file as soon as it has written it (git log shows the commit).";
  showStatus(sent + "Waiting for hugo server to show the new page…");
  let reloaded = false;
  const onUpdated = (id, change) => {
    if (id === tabId && change.status === "complete") reloaded = true;
  };
  api.tabs.onUpdated.addListener(onUpdated);
  try {
    const until = Date.now() + (note ? HIDDEN_CONFIRM_MS : CONFIRM_MS);
    while (Date.now() < until) {
      await new Promise((resolve) => setTimeout(resolve, 400));
      if (failed()) return;
      let found = null;
      let source = null;
      try {
        found = await readPage(tabId);
        source = pageSource(found);
      } catch (e) {
        // Reloading, no longer readable, or gone from hugo server.
      }
      if (source) {
        const split = splitSource(source.source);
        if (split.body === body && split.block === block) {
          showStatus(sent + "Written: hugo server shows the new page." + commit + (note ? "\n" + note : ""), "done");
          done();
          return;
        }
      }
      if (!source && reloaded) {
        showStatus(sent + "hugo server has reloaded the page, as it does when the content file changes." + commit +
                   (note ? "\n" + note : ""), "done");
        done();
        return;
      }
    }
  } finally {
    api.tabs.onUpdated.removeListener(onUpdated);
  }
  if (note) {
    // Plain hugo server leaves a draft out of its rebuilds but goes on
    // serving what it rendered of the page before: nothing here can change.
    showStatus(sent + "The tab cannot show the change: " + note + " Until then it serves the page as it was. " +
               "The host gives no reply for pages served over http; git log shows the commit.\n" + LOG_HINT);
    return;
  }
  showStatus(sent + "The page has not changed yet. The host gives no reply for pages served over http; " +
             "if the page stays as it was, see what the host did in its log.\n" + LOG_HINT, "error");
}

// Hands page (the host's message less "publish" and "offline") to the
// background; afterwards says what became of it. confirm(parts, failed, done)
// watches for a page served over http; done() runs once it is saved.
function send(tabId, pageUrl, page, publish, confirm, done) {
  Object.assign(page, { publish, offline: !navigator.onLine });
  const buttons = ["save", "publish", "new-create"];
  for (const id of buttons) $(id).disabled = true;
  const port = api.runtime.connect({ name: "save" });
  let finished = false;
  let failed = false;
  const release = () => {
    for (const id of buttons) $(id).disabled = false;
  };
  const finish = () => {
    finished = true;
    release();
    port.disconnect();
  };
  port.onMessage.addListener((status) => {
    if (status.state === "error") {
      failed = true;
      showStatus("Not saved: " + status.message + "\n" + LOG_HINT, "error");
      finish();
    } else if (status.state === "sent") {
      // The host has the whole page; the background keeps the connection a
      // while, and an error may still follow.
      release();
      confirm(status.parts, () => failed, done);
    } else if (status.state === "released") {
      finish();
    } else {
      showStatus(describeProgress(status), status.state === "saved" ? "done" : "");
      if (status.state === "saved") {
        finish();
        done();
      }
    }
  });
  port.onDisconnect.addListener(() => {
    if (!finished) showStatus("The extension's background stopped before the save ended.\n" + LOG_HINT, "error");
  });
  port.postMessage({ tabId, pageUrl, page });
}

function save(tabId, source, fields, publish) {
  const form = formValues();
  let front;
  try {
    front = frontMatterFields(fields, form);
  } catch (e) {
    showStatus(e.message, "error");
    return;
  }
  const note = hiddenPageNote(JSON.parse(front.hugofrontmatter));
  const page = {
    hugocontent: form.body,
    ...front,
    filepath: source.filepath,
    gitpath: source.gitpath,
    publishpath: source.publishpath,
    protocol: source.protocol,
  };
  send(tabId, source.url.href, page, publish,
       (parts, failed, done) => confirmWritten(tabId, form.body, front.frontmattertext, parts, failed, note, done),
       () => {
         forgetUnsaved(source.filepath);
         $("discard").hidden = true;
       });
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
    send(tabId, pageUrl, page, false, (parts) => {
      showStatus(said + " Sent to the host" + (parts > 1 ? " in " + parts + " parts" : "") +
                 ", which commits the file as soon as it has written it (git log shows the commit)." +
                 (note ? "\n" + note : ""), "done");
    }, () => {});
  });
  $("new-title").focus();
}

function remember(source, base) {
  keepUnsaved(source.filepath, base, formValues());
  $("discard").hidden = false;
}

async function main() {
  let tabId, found, source, split, fields;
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
  $("save").addEventListener("click", () => save(tabId, source, fields, false));
  $("publish").addEventListener("click", () => save(tabId, source, fields, true));
  $("in-tab").addEventListener("click", (event) => {
    event.preventDefault();
    api.tabs.create({ url: api.runtime.getURL("popup.html") + "?tab=" + tabId });
    window.close();
  });
}

main();
