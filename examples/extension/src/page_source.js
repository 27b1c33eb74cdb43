// What a page tells the editor about itself: the JSON block that the site's
// "lindenmoor-edit" partial renders in Hugo's development environment. The
// extension reads that block and nothing else of the page, and only on pages
// served from this machine (loopback http, or a file), where such a block
// comes from the user's own Hugo and not from a site on the web.

export const BLOCK_ID = "lindenmoor-edit-source";
export const SECTION_BLOCK_ID = "lindenmoor-edit-section";

// Runs inside the page (scripting.executeScript): must use nothing from
// outside its own body. Besides the blocks it tells what the page is when
// they are missing: the HTTP status and whether hugo server made it (its
// live reload script).
export function readBlockInPage(blockId, sectionBlockId) {
  const text = (id) => {
    const element = id && document.getElementById(id);
    return element && element.tagName === "SCRIPT" && element.type === "application/json" ? element.textContent : null;
  };
  const [navigation] = performance.getEntriesByType("navigation");
  return {
    url: location.href, block: text(blockId), section: text(sectionBlockId),
    status: navigation && navigation.responseStatus ? navigation.responseStatus : 0,
    hugoServer: !!document.querySelector("script[src*='livereload.js']"),
  };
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
  if (found.block === null) throw new Error(whyNoBlock(found));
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

const PARTIAL_LINE = "{{ partial \"lindenmoor-edit.html\" . }}";

// What is missing when a local page has no block with its source.
export function whyNoBlock(found) {
  if (found.status === 404) {
    return "There is no page at this address (404 Not Found). A draft (draft: true) is left out by plain " +
      "hugo server: start it as hugo server -D to edit drafts (and -F for pages dated in the future).";
  }
  const section = sectionOf(found);
  if (section && !section.hasfile) {
    const what = section.kind === "home" ? "The home page" : "The list page of the section \"" + section.section + "\"";
    return what + " has no content file of its own to edit (" +
      (section.sectiondir + "/_index.md").slice(section.gitpath.length + 1) + " would be it). " +
      "Create that file to give it a title and text, or add a page with New page in this section.";
  }
  if (found.hugoServer) {
    return "This page has no Lindenmoor block, although hugo server made it: its layout does not include " +
      "the partial. Copy examples/site/layouts/partials/lindenmoor-edit.html into the site's layouts/partials/ " +
      "and add " + PARTIAL_LINE + " at the end of the <body> in layouts/_default/baseof.html (or in this " +
      "page's own layout). An older copy of the partial shows nothing on a list page without a content file.";
  }
  return "This page has no Lindenmoor block. Serve the site with hugo server (or build it with " +
    "--environment development) and include the partial in its base layout: " + PARTIAL_LINE + ".";
}

// Where a new page of the page's section goes, and its archetype, from the
// section block; null when the page has none (or an unusable one).
export function sectionOf(found) {
  if (!found.section) return null;
  let data;
  try {
    data = JSON.parse(found.section);
  } catch (e) {
    return null;
  }
  for (const key of ["gitpath", "sectiondir", "section", "sectionurl", "archetype", "archetypefile", "kind"]) {
    if (typeof data[key] !== "string") return null;
  }
  const gitpath = data.gitpath.replace(/\/+$/, "");
  const sectiondir = data.sectiondir.replace(/\/+$/, "");
  if (!isCleanAbsolute(sectiondir) || !isCleanAbsolute(gitpath) || !(sectiondir + "/").startsWith(gitpath + "/") ||
      sectiondir === gitpath) {
    return null;
  }
  return { ...data, gitpath, sectiondir, hasfile: data.hasfile === true };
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
