import assert from "node:assert/strict";
import { test } from "node:test";
import { diffRows, fileTextOf } from "../src/conflict.js";

const page = { hugocontent: "Body.\n", filepath: "/s/content/a.md" };

test("front matter sent as text makes the file exactly; as JSON, close to it", () => {
  assert.deepEqual(fileTextOf({ ...page, frontmattertext: "title = \"A\" # kept\n", frontmatterformat: "toml" }),
    { text: "+++\ntitle = \"A\" # kept\n+++\nBody.\n", exact: true });
  assert.deepEqual(fileTextOf({ ...page, frontmattertext: "title: A\n", frontmatterformat: "yaml" }),
    { text: "---\ntitle: A\n---\nBody.\n", exact: true });
  assert.deepEqual(fileTextOf({ ...page, hugofrontmatter: "{\"title\":\"A\"}" }),
    { text: "+++\ntitle = \"A\"\n+++\nBody.\n", exact: false });
  assert.deepEqual(fileTextOf({ ...page, hugofrontmatter: "{}" }), { text: "+++\n+++\nBody.\n", exact: false });
});

test("the rows show each side's lines and cut long unchanged runs", () => {
  const same = Array.from({ length: 20 }, (_, i) => "line " + i);
  const file = ["top", ...same, "the file's ending", ""].join("\n");
  const mine = ["top", ...same, "my ending", ""].join("\n");
  // Leading unchanged lines keep only the last few before the change.
  assert.deepEqual(diffRows(file, mine), [
    { kind: "skip", text: 18 },
    { kind: "same", text: "line 17" }, { kind: "same", text: "line 18" }, { kind: "same", text: "line 19" },
    { kind: "file", text: "the file's ending" }, { kind: "mine", text: "my ending" },
  ]);
  // Between two changes, a few lines on each side of the cut.
  assert.deepEqual(diffRows(["a", ...same, "b", ""].join("\n"), ["A", ...same, "B", ""].join("\n")).map((r) => r.text),
    ["a", "A", "line 0", "line 1", "line 2", 14, "line 17", "line 18", "line 19", "b", "B"]);
});
