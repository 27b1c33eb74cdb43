// The extension's background: carries out a save that the editor asks for,
// so that it goes on when the popup closes. One save is one connection to
// the native host: the page, in parts when it is large (each part after the
// host's "nextMessage"), then the host's "redirect" for a page opened from a
// file. Only the extension's own pages can ask: no web page can reach it
// (there is no content script and no externally_connectable).

import { splitPage } from "./parts.js";
import { redirectTarget } from "./page_source.js";

const api = globalThis.browser ?? globalThis.chrome;

const HOST_NAME = "com.lindenmoor.native_host";
const PART_TIMEOUT_MS = 60000;
const REDIRECT_TIMEOUT_MS = 300000;
// A page served over http gets no reply from the host. The connection stays
// open this long after the last part, so that the host commits and runs the
// hook before the browser closes its input (and ends it soon after).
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
  // ends first, or when none comes within timeoutMs.
  reply(timeoutMs, what) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("no " + what + " from the host within " +
                                                      timeoutMs / 1000 + " s")), timeoutMs);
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

  // Waits ms, or less when the connection ends first; rejects if it ends.
  hold(ms) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(resolve, ms);
      const check = () => {
        if (this.closed !== null) {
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

async function save(request, tell) {
  const { page, pageUrl, tabId } = request;
  let parts, host;
  try {
    parts = splitPage(page, newMultipartId());
    host = new HostConnection();
  } catch (e) {
    return tell({ state: "error", message: e.message });
  }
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
    if (page.protocol === "file") {
      const reply = await host.reply(REDIRECT_TIMEOUT_MS, "\"redirect\"");
      if (reply.action !== "redirect") throw new Error("the host answered the page with " + JSON.stringify(reply));
      const url = redirectTarget(pageUrl, reply.actionid);
      tell({ state: "saved", parts: parts.length, redirect: url, openError: await openInTab(tabId, url, pageUrl) });
    } else {
      tell({ state: "sent", parts: parts.length });
      await host.hold(HOLD_MS);
      tell({ state: "released" });
    }
  } catch (e) {
    tell({ state: "error", message: e.message, parts: parts.length });
  } finally {
    host.close();
  }
}

api.runtime.onConnect.addListener((port) => {
  const ours = port.sender && port.sender.id === api.runtime.id &&
    typeof port.sender.url === "string" && port.sender.url.startsWith(api.runtime.getURL(""));
  if (port.name !== "save" || !ours) {
    port.disconnect();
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
  port.onMessage.addListener((request) => { save(request, tell); });
});
