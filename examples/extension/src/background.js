// The extension's background: carries out a save that the editor asks for,
// so that it goes on when the popup closes. One save is one connection to
// the native host: the page, in parts when it is large (each part after the
// host's "nextMessage"), every message opting into the host's account of
// what it did; then the host's "received" once it has the whole page and
// its "status" once the commit and the hook have ended. A host that sends
// neither (an older one) is heard as such: the save is then unconfirmed.
// Only the extension's own pages can ask: no web page can reach it (there is
// no content script and no externally_connectable).

import { splitPage } from "./parts.js";
import { redirectTarget } from "./page_source.js";
import { utf8Length } from "./blob_id.js";

const api = globalThis.browser ?? globalThis.chrome;

const HOST_NAME = "com.lindenmoor.native_host";
const STATUS_REPLY_VERSION = 1;
const PART_TIMEOUT_MS = 60000;
// A host that reports sends "received" as soon as it has read the page.
const RECEIVED_TIMEOUT_MS = 5000;
// The commit, then the hook, which may render and upload the whole site.
const STATUS_TIMEOUT_MS = 300000;
// An older host answers a page served over http with nothing. The
// connection stays open this long after the last part, so that the host
// commits and runs the hook before the browser closes its input (and ends
// it soon after).
const HOLD_MS = 20000;

function browserError(port) {
  const error = port.error || api.runtime.lastError;
  return error && error.message ? error.message : null;
}

class HostConnection {
  constructor() {
    this.replies = [];
    this.waiters = [];
    this.closed = null;
    this.port = api.runtime.connectNative(HOST_NAME);
    this.port.onMessage.addListener((reply) => {
      this.replies.push(reply);
      this.wake();
    });
    this.port.onDisconnect.addListener((port) => {
      const message = browserError(port) || "the host ended the connection without replying";
      this.closed = message;
      this.wake();
    });
  }

  wake() {
    for (const waiter of this.waiters.splice(0)) waiter();
  }

  send(message) {
    this.port.postMessage(message);
  }

  // The next reply; rejects with the browser's message when the connection
  // ends first, or when none comes within timeoutMs (resolves with null
  // then, when what is null).
  reply(timeoutMs, what) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => what === null ? resolve(null)
        : reject(new Error("no " + what + " from the host within " + timeoutMs / 1000 + " s")), timeoutMs);
      const check = () => {
        if (this.replies.length) {
          clearTimeout(timer);
          resolve(this.replies.shift());
        } else if (this.closed !== null) {
          clearTimeout(timer);
          reject(new Error(this.closed));
        } else {
          this.waiters.push(check);
        }
      };
      check();
    });
  }

  close() {
    try {
      this.port.disconnect();
    } catch (e) {
      // already gone
    }
  }
}

function newMultipartId() {
  return "edit-" + (globalThis.crypto?.randomUUID?.() ?? Date.now().toString(36) + Math.random().toString(36).slice(2));
}

// Opens url in the page's tab: a reload when it is the page itself (Firefox
// lets no extension navigate a tab to a file: address). Returns null, or why
// the browser would not.
async function openInTab(tabId, url, pageUrl) {
  try {
    if (url.split("#")[0] === pageUrl.split("#")[0]) await api.tabs.reload(tabId, { bypassCache: true });
    else await api.tabs.update(tabId, { url });
    return null;
  } catch (e) {
    return e.message;
  }
}

// The page's messages, each opting into the host's account of the save;
// the last one also says how long the whole body is, so that a page whose
// earlier parts were lost is not written.
function pageMessages(request) {
  const page = Object.assign({}, request.page, {
    statusreply: STATUS_REPLY_VERSION,
    contentlength: utf8Length(request.page.hugocontent),
  });
  if (request.loadedblob) page.loadedblob = request.loadedblob;
  if (request.overwrite) page.overwrite = true;
  if (request.newpage) page.newpage = true;
  return splitPage(page, newMultipartId()).map((part) =>
    part.multipartnext ? Object.assign({ statusreply: STATUS_REPLY_VERSION }, part) : part);
}

async function save(request, tell) {
  const { page, pageUrl, tabId } = request;
  let parts, host;
  try {
    parts = pageMessages(request);
    host = new HostConnection();
  } catch (e) {
    return tell({ state: "error", message: e.message });
  }
  const job = { host, tell, page, pageUrl, tabId, parts: parts.length, received: false, log: null };
  try {
    for (let i = 0; i < parts.length; i++) {
      tell({ state: "sending", part: i + 1, parts: parts.length });
      host.send(parts[i]);
      if (!parts[i].multipartnext) break;
      const reply = await host.reply(PART_TIMEOUT_MS, "\"nextMessage\" for part " + (i + 1));
      if (reply.action !== "nextMessage" || reply.actionid !== parts[i].multipartid) {
        throw new Error("the host answered part " + (i + 1) + " with " + JSON.stringify(reply));
      }
    }
    const first = await host.reply(RECEIVED_TIMEOUT_MS, null);
    if (first === null || first.action === "redirect") await unconfirmed(job, first);
    else await reported(job, first);
  } catch (e) {
    tell({ state: "error", message: e.message, parts: parts.length, received: job.received, log: job.log });
  } finally {
    host.close();
  }
}

// "received", then the final "status" (a host may leave out the first).
async function reported(job, first) {
  let reply = first;
  if (reply.action === "received") {
    job.received = true;
    job.log = reply.log || null;
    job.tell({ state: "received", parts: job.parts, log: job.log });
    reply = await job.host.reply(STATUS_TIMEOUT_MS, "\"status\"");
  }
  if (reply.action !== "status") throw new Error("the host answered the page with " + JSON.stringify(reply));
  const said = { state: "status", parts: job.parts, reply };
  if (job.page.protocol === "file" && reply.outcome === "committed" && typeof reply.redirect === "string") {
    said.redirect = redirectTarget(job.pageUrl, reply.redirect);
    said.openError = await openInTab(job.tabId, said.redirect, job.pageUrl);
  }
  job.tell(said);
}

// No "received" in time: a host without the status reply. It answers a
// page opened from a file with "redirect" once it is done, whether or not
// the commit was made, and a page served over http with nothing: the
// connection is then held a while for it to finish. Either way nothing
// confirms the commit. A host that does report but was slow to start is
// still heard.
async function unconfirmed(job, first) {
  const { host, tell, page, pageUrl, tabId, parts } = job;
  let reply = first;
  if (reply === null) {
    tell({ state: "unconfirmed", parts });
    try {
      reply = await host.reply(page.protocol === "file" ? STATUS_TIMEOUT_MS : HOLD_MS, null);
    } catch (e) {
      return;  // the host has ended, as an older one does once its input closes
    }
    if (reply === null) return;
  }
  if (reply.action !== "redirect") return reported(job, reply);
  const redirect = redirectTarget(pageUrl, reply.actionid);
  tell({ state: "unconfirmed", parts, redirect, openError: await openInTab(tabId, redirect, pageUrl) });
}

// The latest account of each page's save, for an editor opened on the page
// while the save goes on or after it ended (a popup closes at any click
// outside it), and the editors that follow it. Kept in memory only: it goes
// with the background.
const RECENT_MS = 10 * 60 * 1000;
const recent = new Map();  // content file -> { status, at }
const followers = new Map();  // content file -> Set of ports

function record(file, status) {
  recent.set(file, { status, at: Date.now() });
  for (const follower of followers.get(file) || []) {
    try {
      follower.postMessage(status);
    } catch (e) {
      // gone; removed when it disconnects
    }
  }
}

function follow(port, file) {
  const last = recent.get(file);
  if (last && Date.now() - last.at < RECENT_MS) port.postMessage(last.status);
  if (!followers.has(file)) followers.set(file, new Set());
  followers.get(file).add(port);
  port.onDisconnect.addListener(() => {
    const set = followers.get(file);
    set.delete(port);
    if (!set.size) followers.delete(file);
  });
}

api.runtime.onConnect.addListener((port) => {
  const ours = port.sender && port.sender.id === api.runtime.id &&
    typeof port.sender.url === "string" && port.sender.url.startsWith(api.runtime.getURL(""));
  if (!ours || (port.name !== "save" && port.name !== "follow")) {
    port.disconnect();
    return;
  }
  if (port.name === "follow") {
    port.onMessage.addListener((request) => follow(port, request.filepath));
    return;
  }
  let open = true;
  port.onDisconnect.addListener(() => { open = false; });
  const tell = (status) => {
    if (!open) return;
    try {
      port.postMessage(status);
    } catch (e) {
      open = false;
    }
  };
  // One save a connection; the connection ends with it.
  port.onMessage.addListener((request) => {
    const told = (status) => {
      record(request.page.filepath, status);
      tell(status);
    };
    save(request, told).finally(() => {
      if (open) port.disconnect();
    });
  });
});
