import assert from "node:assert/strict";
import { test } from "node:test";
import { pageSource, redirectTarget, sectionOf } from "../src/page_source.js";

const block = (fields) => JSON.stringify({
  filepath: "/home/me/site/content/posts/a.md", gitpath: "/home/me/site", publishpath: "/posts/a/",
  source: "+++\n+++\nBody\n", ...fields,
});

test("a local page's block gives the page's source", () => {
  const source = pageSource({ url: "http://127.0.0.1:1313/posts/a/", block: block({}) });
  assert.equal(source.relpath, "content/posts/a.md");
  assert.equal(source.protocol, "http");
  assert.equal(source.gitpath, "/home/me/site");
  const file = pageSource({ url: "file:///home/me/preview/posts/a/index.html", block: block({ gitpath: "/home/me/site/" }) });
  assert.equal(file.protocol, "file");
  assert.equal(file.gitpath, "/home/me/site");
});

test("pages from elsewhere and blocks that point outside the tree are refused", () => {
  const cases = [
    [{ url: "https://example.org/posts/a/", block: block({}) }, /served from this machine/],
    [{ url: "http://127.0.0.1.example.org/", block: block({}) }, /served from this machine/],
    [{ url: "http://localhost:1313/", block: null }, /no Lindenmoor block/],
    [{ url: "http://localhost:1313/", block: "{" }, /not JSON/],
    [{ url: "http://localhost:1313/", block: block({ source: 1 }) }, /no text "source"/],
    [{ url: "http://localhost:1313/", block: block({ filepath: "/home/me/other/a.md" }) }, /does not lie inside/],
    [{ url: "http://localhost:1313/", block: block({ filepath: "/home/me/site/../x/a.md" }) }, /does not lie inside/],
    [{ url: "http://localhost:1313/", block: block({ filepath: "content/a.md", gitpath: "" }) }, /does not lie inside/],
    [{ url: "http://localhost:1313/", block: block({ filepath: "/home/me/sitex/a.md" }) }, /does not lie inside/],
  ];
  for (const [found, reason] of cases) assert.throws(() => pageSource(found), reason, JSON.stringify(found));
});

test("a redirect opens the publish path on the page's own site", () => {
  assert.equal(redirectTarget("http://127.0.0.1:1313/posts/a/", "/posts/b/"), "http://127.0.0.1:1313/posts/b/");
  assert.equal(redirectTarget("file:///srv/my%20site/public/posts/a/index.html", "/posts/a/"),
               "file:///srv/my%20site/public/posts/a/index.html");
  assert.equal(redirectTarget("file:///x/y.html", "/posts/a/"), "file:///x/y.html");
  assert.equal(redirectTarget("file:///x/y.html", "https://example.org/a/"), "https://example.org/a/");
});

const sectionBlock = (fields) => JSON.stringify({
  gitpath: "/home/me/site", contentdir: "/home/me/site/content", section: "posts", sectiondir: "/home/me/site/content/posts",
  sectionurl: "/posts/", hasfile: false, kind: "section", archetypefile: "", archetype: "", ...fields,
});

test("a page without its block is told what it lacks", () => {
  const url = "http://127.0.0.1:1313/posts/";
  const cases = [
    [{ url, block: null, status: 404, hugoServer: false }, /404 Not Found\). A draft .* hugo server -D/],
    [{ url, block: null, status: 200, hugoServer: true, section: sectionBlock({}) },
     /section "posts" has no content file of its own to edit \(content\/posts\/_index.md would be it\).*New page/],
    [{ url, block: null, status: 200, hugoServer: true, section: sectionBlock({ kind: "home", section: "",
                                                                               sectiondir: "/home/me/site/content" }) },
     /home page has no content file.*content\/_index.md/],
    [{ url, block: null, status: 200, hugoServer: true }, /although hugo server made it: its layout does not include/],
    [{ url: "file:///home/me/site/public/posts/index.html", block: null, status: 0, hugoServer: false },
     /--environment development\) and include the partial/],
  ];
  for (const [found, reason] of cases) assert.throws(() => pageSource(found), reason, JSON.stringify(found));
});

test("the section block says where a new page goes, and only inside the working tree", () => {
  assert.equal(sectionOf({ section: sectionBlock({}) }).sectiondir, "/home/me/site/content/posts");
  assert.equal(sectionOf({ section: sectionBlock({ sectiondir: "/home/me/site/content/posts/" }) }).sectiondir,
               "/home/me/site/content/posts");
  for (const bad of [null, "{", sectionBlock({ sectiondir: "/home/me/other" }), sectionBlock({ sectiondir: "/home/me/site" }),
                     sectionBlock({ sectiondir: "/home/me/site/../x" }), sectionBlock({ archetype: null })]) {
    assert.equal(sectionOf({ section: bad }), null, bad);
  }
});
