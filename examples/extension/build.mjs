// Builds the extension for both browser families from one source:
//   node build.mjs [OUT]   (default OUT: ../../build/extension)
// OUT/chromium: Manifest V3 with a service worker and the fixed public key
// (Chrome, Chromium, Brave, Vivaldi, Edge); OUT/firefox: Manifest V3 with
// background scripts and the fixed add-on ID. Each gets the same bundles.

import { build } from "esbuild";
import { copyFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] ?? join(here, "..", "..", "build", "extension"));
const manifest = JSON.parse(readFileSync(join(here, "manifest.json"), "utf8"));

function manifestFor(family) {
  const m = structuredClone(manifest);
  if (family === "chromium") {
    delete m.browser_specific_settings;
  } else {
    delete m.key;
    m.background = { scripts: ["background.js"] };
  }
  return m;
}

for (const family of ["chromium", "firefox"]) {
  const dir = join(out, family);
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  await build({
    entryPoints: [join(here, "src", "background.js"), join(here, "src", "popup.js")],
    outdir: dir,
    bundle: true,
    format: "iife",
    target: family === "chromium" ? "chrome120" : "firefox128",
    logLevel: "warning",
  });
  for (const file of ["popup.html", "popup.css"]) copyFileSync(join(here, "src", file), join(dir, file));
  writeFileSync(join(dir, "manifest.json"), JSON.stringify(manifestFor(family), null, 2) + "\n");
  console.log("extension: built " + dir);
}
