// The editor: reads the page's source from the page's Lindenmoor block, shows
// the front matter's common fields, the rest of it as TOML and the body, and
// hands a save to the background, which talks to the native host. It opens
// as the toolbar button's popup, or in a tab of its own as popup.html?tab=ID
// (the tab whose page it edits).

import { BLOCK_ID, pageSource, readBlockInPage } from "./page_source.js";
import { editorFields, frontMatterObject, splitSource } from "./front_matter.js";

const api = globalThis.browser ?? globalThis.chrome;

const LOG_HINT = "The host's log: lindenmoor-chromeext-log.txt in the browser's $TMPDIR " +
  "(/tmp/lindenmoor-chromeext-log.txt when TMPDIR is not set).";
const CONFIRM_MS = 15000;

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
async function confirmWritten(tabId, body, title, parts, failed) {
  const sent = "Sent to the host" + (parts > 1 ? " in " + parts + " parts" : "") + ". ";
  showStatus(sent + "Waiting for hugo server to show the new page…");
  let reloaded = false;
  const onUpdated = (id, change) => {
    if (id === tabId && change.status === "complete") reloaded = true;
  };
  api.tabs.onUpdated.addListener(onUpdated);
  try {
    const until = Date.now() + CONFIRM_MS;
    while (Date.now() < until) {
      await new Promise((resolve) => setTimeout(resolve, 400));
      if (failed()) return;
      let source = null;
      try {
        source = pageSource(await readPage(tabId));
      } catch (e) {
        // Reloading, or no longer readable.
      }
      if (source) {
        const { toml, body: shown } = splitSource(source.source);
        if (shown === body && editorFields(toml).title === title) {
          showStatus(sent + "Written: hugo server shows the new page. The host commits the file as soon as " +
                     "it has written it (git log shows the commit).", "done");
          return;
        }
      } else if (reloaded) {
        showStatus(sent + "hugo server has reloaded the page, as it does when the content file changes. " +
                   "The host commits the file as soon as it has written it (git log shows the commit).", "done");
        return;
      }
    }
  } finally {
    api.tabs.onUpdated.removeListener(onUpdated);
  }
  showStatus(sent + "The page has not changed yet. The host gives no reply for pages served over http; " +
             "if the page stays as it was, see what the host did in its log.\n" + LOG_HINT, "error");
}

function save(tabId, source, present, publish) {
  let front;
  try {
    front = frontMatterObject(formValues(present));
  } catch (e) {
    showStatus(e.message, "error");
    return;
  }
  const body = $("body").value;
  const page = {
    hugocontent: body,
    hugofrontmatter: JSON.stringify(front),
    filepath: source.filepath,
    gitpath: source.gitpath,
    publishpath: source.publishpath,
    publish,
    offline: !navigator.onLine,
    protocol: source.protocol,
  };
  for (const id of ["save", "publish"]) $(id).disabled = true;
  const port = api.runtime.connect({ name: "save" });
  let finished = false;
  let failed = false;
  const finish = () => {
    finished = true;
    for (const id of ["save", "publish"]) $(id).disabled = false;
    port.disconnect();
  };
  port.onMessage.addListener((status) => {
    if (status.state === "error") {
      failed = true;
      showStatus("Not saved: " + status.message + "\n" + LOG_HINT, "error");
      finish();
    } else if (status.state === "sent") {
      // The background keeps the connection a while: an error may follow.
      confirmWritten(tabId, body, front.title || "", status.parts, () => failed);
    } else if (status.state === "released") {
      finish();
    } else {
      showStatus(describeProgress(status), status.state === "saved" ? "done" : "");
      if (status.state === "saved") finish();
    }
  });
  port.onDisconnect.addListener(() => {
    if (!finished) showStatus("The extension's background stopped before the save ended.\n" + LOG_HINT, "error");
  });
  port.postMessage({ tabId, pageUrl: source.url.href, page });
}

async function main() {
  let tabId, source, fields, body;
  try {
    tabId = await targetTab();
    source = pageSource(await readPage(tabId));
    const split = splitSource(source.source);
    fields = editorFields(split.toml);
    body = split.body;
  } catch (e) {
    showStatus(e.message, "error");
    return;
  }
  if (new URLSearchParams(location.search).has("tab")) {
    document.body.classList.add("in-tab");
    $("in-tab").hidden = true;
    $("body").rows = 24;
  }
  fillForm(source, fields, body);
  $("save").addEventListener("click", () => save(tabId, source, fields.present, false));
  $("publish").addEventListener("click", () => save(tabId, source, fields.present, true));
  $("in-tab").addEventListener("click", (event) => {
    event.preventDefault();
    api.tabs.create({ url: api.runtime.getURL("popup.html") + "?tab=" + tabId });
    window.close();
  });
}

main();
