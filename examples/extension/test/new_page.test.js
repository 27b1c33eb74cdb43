import assert from "node:assert/strict";
import { test } from "node:test";
import { checkedFileName, fileNameFor, localDateTime, newPageMessage, newPageStart } from "../src/new_page.js";

// hugo new site's own archetype, which Hugo fills in itself.
const HUGO_ARCHETYPE = "---\ntitle: \"{{ replace .Name \"-\" \" \" | title }}\"\ndate: {{ .Date }}\ndraft: true\n---\n";
const NOW = new Date(2026, 11, 20, 9, 5, 7);

const section = (archetype, archetypefile = "archetypes/default.md") => ({
  gitpath: "/home/me/site", sectiondir: "/home/me/site/content/posts", section: "posts", sectionurl: "/posts/",
  archetype, archetypefile, kind: "section",
});

test("file names come from titles", () => {
  const cases = [
    ["My First Post", "my-first-post.md"],
    ["  Grüße, Straße & Café!  ", "gruße-straße-cafe.md"],
    ["漢字 title", "漢字-title.md"],
    ["???", "new-page.md"],
  ];
  for (const [title, name] of cases) assert.equal(fileNameFor(title), name, title);
  assert.equal(checkedFileName(" notes "), "notes.md");
  assert.equal(checkedFileName("notes.markdown"), "notes.markdown");
  for (const bad of ["", "a/b.md", "../x.md", ".hidden.md"]) assert.throws(() => checkedFileName(bad), /file name/, bad);
});

test("a new page takes a plain archetype's front matter and body, in its format", () => {
  const archetype = "+++\n# Posts start as drafts.\ndraft = false\ntags = [\"news\"]\n[params]\nauthor = \"me\"\n+++\nWrite here.\n";
  const start = newPageStart(section(archetype, "archetypes/posts.md"));
  assert.equal(start.fromArchetype, true);
  assert.equal(start.draft, false);
  const page = newPageMessage(section(archetype), start, { title: "Hello, world", name: "hello.md", draft: true, now: NOW });
  assert.equal(page.filepath, "/home/me/site/content/posts/hello.md");
  assert.equal(page.publishpath, "/posts/hello/");
  assert.equal(page.newpage, true);
  assert.equal(page.hugocontent, "Write here.\n");
  assert.equal(page.frontmatterformat, "toml");
  assert.equal(page.frontmattertext, "# Posts start as drafts.\ndraft = true\ntags = [\"news\"]\ntitle = \"Hello, world\"\n" +
               "date = " + localDateTime(NOW) + "\n[params]\nauthor = \"me\"\n");
  assert.deepEqual(JSON.parse(page.hugofrontmatter).params, { author: "me" });
});

test("an archetype with template actions gives title, date and draft in its own format", () => {
  const start = newPageStart(section(HUGO_ARCHETYPE));
  assert.deepEqual([start.fromArchetype, start.draft, start.body], [false, true, ""]);
  const page = newPageMessage(section(HUGO_ARCHETYPE), start, { title: "Notes: day one", name: "notes.md", draft: true,
                                                                now: NOW });
  assert.equal(page.frontmatterformat, "yaml");
  assert.equal(page.frontmattertext, "title: \"Notes: day one\"\ndate: " + localDateTime(NOW) + "\ndraft: true\n");
  const none = newPageMessage(section(""), newPageStart(section("")), { title: "T", name: "t", draft: false, now: NOW });
  assert.equal(none.frontmattertext, "title = \"T\"\ndate = " + localDateTime(NOW) + "\n");
  assert.throws(() => newPageMessage(section(""), newPageStart(section("")), { title: " ", name: "t", draft: false }),
                /needs a title/);
  assert.match(localDateTime(NOW), /^2026-12-20T09:05:07[+-]\d\d:\d\d$/);
});
