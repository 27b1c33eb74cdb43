// What a page tells the editor about itself: the JSON block that the site's
// "lindenmoor-edit" partial renders in Hugo's development environment. The
// extension reads that block and nothing else of the page, and only on pages
// served from this machine (loopback http, or a file), where such a block
// comes from the user's own Hugo and not from a site on the web.

export const BLOCK_ID = "lindenmoor-edit-source";

// Runs inside the page (scripting.executeScript): must use nothing from
// outside its own body.
export function readBlockInPage(blockId) {
  const element = document.getElementById(blockId);
  const block = element && element.tagName === "SCRIPT" && element.type === "application/json"
    ? element.textContent : null;
  return { url: location.href, block };
}

const LOOPBACK_HOSTS = new Set(["127.0.0.1", "localhost", "[::1]"]);

export function isLocalPage(url) {
  if (url.protocol === "file:") return true;
  if (url.protocol !== "http:" && url.protocol !== "https:") return false;
  return LOOPBACK_HOSTS.has(url.hostname) || /^127\.\d+\.\d+\.\d+$/.test(url.hostname);
}

function isCleanAbsolute(path) {
  return path.startsWith("/") && !path.includes("\0") &&
    !path.split("/").some((element) => element === ".." || element === ".");
}

// The page's source from what readBlockInPage returned, checked: a local
// page, a block with the four texts, a content file inside the working tree.
// Throws an Error that says what is missing.
export function pageSource(found) {
  const url = new URL(found.url);
  if (!isLocalPage(url)) {
    throw new Error("The editor works on pages served from this machine (hugo server on 127.0.0.1 or localhost, " +
                    "or a local file), not on " + url.origin + ".");
  }
  if (found.block === null) {
    throw new Error("This page has no Lindenmoor block. Serve the site with hugo server (or build it with " +
                    "--environment development) and include the \"lindenmoor-edit\" partial in its base layout.");
  }
  let data;
  try {
    data = JSON.parse(found.block);
  } catch (e) {
    throw new Error("The page's Lindenmoor block is not JSON: " + e.message);
  }
  for (const key of ["filepath", "gitpath", "publishpath", "source"]) {
    if (typeof data[key] !== "string") throw new Error("The page's Lindenmoor block has no text \"" + key + "\".");
  }
  const gitpath = data.gitpath.replace(/\/+$/, "");
  if (!isCleanAbsolute(data.filepath) || !isCleanAbsolute(gitpath) || !data.filepath.startsWith(gitpath + "/")) {
    throw new Error("The page's content file " + JSON.stringify(data.filepath) + " does not lie inside its working tree " +
                    JSON.stringify(data.gitpath) + ".");
  }
  return {
    url, filepath: data.filepath, gitpath, publishpath: data.publishpath, source: data.source,
    relpath: data.filepath.slice(gitpath.length + 1),
    protocol: url.protocol.replace(/:$/, ""),
  };
}

// Where a "redirect" reply leads: the publish path on the page's own site. A
// page opened as a file lies somewhere under the rendered site's directory;
// when its path ends with the publish path, that directory is the root.
export function redirectTarget(pageUrl, publishpath) {
  if (/^[a-z][a-z0-9+.-]*:/i.test(publishpath)) return publishpath;
  const url = new URL(pageUrl);
  if (url.protocol !== "file:") return new URL(publishpath, url.origin).href;
  const path = decodeURIComponent(url.pathname);
  const wanted = publishpath.endsWith("/") ? publishpath : publishpath + "/";
  for (const tail of [wanted + "index.html", wanted, publishpath]) {
    if (path.endsWith(tail)) {
      const root = path.slice(0, path.length - tail.length);
      return "file://" + encodeURI(root + wanted + "index.html");
    }
  }
  return url.href;
}
