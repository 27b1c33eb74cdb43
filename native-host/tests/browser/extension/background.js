// Test extension: runs the scenarios of config.json (written by the test
// beside this file) against the native host, one after the other, and posts
// what each one received to the test's report server.
//
// Scenario modes:
//   "port": connectNative, send one page; a page too large for one frame is
//           split into multipart parts, each sent only after the host has
//           answered the one before with "nextMessage". Collects every reply
//           until as many replies as parts have arrived.
//   "send": one sendNativeMessage per message; collects each response.

// The page split is the page editor's own (parts.js, copied beside this file
// by the test), so that the host is driven by the parts the editor sends.
import { splitPage } from "./parts.js";

function runPort(config, scenario) {
  return new Promise((resolve) => {
    const parts = splitPage(scenario.page, scenario.multipartId, config.partLimit);
    const result = {name: scenario.name, parts: parts.length, replies: [], error: null};
    const port = chrome.runtime.connectNative(config.host);
    let sent = 0;
    let finished = false;
    const timer = setTimeout(() => finish("timed out waiting for reply " + (result.replies.length + 1)),
                             config.replyTimeoutMs);
    function finish(error) {
      if (finished) return;
      finished = true;
      clearTimeout(timer);
      result.error = error;
      try { port.disconnect(); } catch (e) { /* already gone */ }
      resolve(result);
    }
    function sendNext() {
      port.postMessage(parts[sent]);
      sent += 1;
    }
    port.onMessage.addListener((reply) => {
      result.replies.push(reply);
      if (result.replies.length === parts.length) return finish(null);
      const last = parts[sent - 1];
      if (last.multipartnext && reply.action === "nextMessage" && reply.actionid === last.multipartid) {
        sendNext();
      } else {
        finish("unexpected reply after part " + sent);
      }
    });
    port.onDisconnect.addListener(() => {
      const error = chrome.runtime.lastError ? chrome.runtime.lastError.message : "host disconnected";
      finish(error);
    });
    sendNext();
  });
}

async function runSend(config, scenario) {
  const result = {name: scenario.name, responses: [], error: null};
  for (const message of scenario.messages) {
    const answer = await new Promise((resolve) => {
      chrome.runtime.sendNativeMessage(config.host, message, (response) => {
        const error = chrome.runtime.lastError ? chrome.runtime.lastError.message : null;
        resolve({response: response === undefined ? null : response, error});
      });
    });
    result.responses.push(answer);
  }
  return result;
}

async function report(config, data) {
  await fetch(config.report, {method: "POST", body: JSON.stringify(data)});
}

async function main() {
  const config = await (await fetch(chrome.runtime.getURL("config.json"))).json();
  try {
    for (const scenario of config.scenarios) {
      let result;
      try {
        result = scenario.mode === "port" ? await runPort(config, scenario) : await runSend(config, scenario);
      } catch (e) {
        result = {name: scenario.name, error: "exception: " + e};
      }
      await report(config, result);
    }
  } finally {
    await report(config, {done: true});
  }
}

// Once per install, so that a restarted service worker does not run the
// scenarios a second time.
chrome.runtime.onInstalled.addListener(() => { main(); });
