import assert from "node:assert/strict";
import { test } from "node:test";
import { editorFields, frontMatterObject, splitSource } from "../src/front_matter.js";

test("splitSource finds the TOML block and keeps the body byte for byte", () => {
  const cases = [
    ["+++\ntitle = \"A\"\n+++\nBody\n", "title = \"A\"\n", "Body\n"],
    ["+++\r\ntitle = \"A\"\r\n+++\r\nBody\r\n", "title = \"A\"\r\n", "Body\r\n"],
    ["+++\ntitle = \"A\"\n+++", "title = \"A\"\n", ""],
    ["+++\n+++\n\n+++\nnot front matter\n", "", "\n+++\nnot front matter\n"],
    ["No front matter at all.\n", "", "No front matter at all.\n"],
    ["+++ \ntitle = \"x +++\"\n+++  \n  +++\n", "title = \"x +++\"\n", "  +++\n"],
  ];
  for (const [text, toml, body] of cases) {
    assert.deepEqual(splitSource(text), { toml, body }, JSON.stringify(text));
  }
});

test("splitSource refuses what the editor would rewrite in another language", () => {
  assert.throws(() => splitSource("---\ntitle: A\n---\nBody\n"), /YAML or JSON/);
  assert.throws(() => splitSource("{\"title\": \"A\"}\nBody\n"), /YAML or JSON/);
  assert.throws(() => splitSource("+++\ntitle = \"A\"\nBody\n"), /no closing \+\+\+ line/);
});

test("the common fields come out of the TOML and go back with the rest", () => {
  const toml = [
    "date = 2026-12-01", "draft = true", "tags = [\"one\", \"two\"]", "title = \"Hello\"", "weight = 3",
    "[params]", "color = \"red\"", "when = 2026-01-02T03:04:05Z", "",
  ].join("\n");
  const fields = editorFields(toml);
  assert.equal(fields.title, "Hello");
  assert.equal(fields.date, "2026-12-01");
  assert.equal(fields.draft, true);
  assert.equal(fields.tags, "one, two");
  assert.deepEqual(fields.present.sort(), ["date", "draft", "tags", "title"]);
  assert.doesNotMatch(fields.rest, /title|tags|draft/);
  fields.title = "  Changed  ";
  fields.tags = "one, , three ";
  fields.draft = false;
  assert.deepEqual(frontMatterObject(fields), {
    title: "Changed", date: "2026-12-01", draft: false, tags: ["one", "three"], weight: 3,
    params: { color: "red", when: "2026-01-02T03:04:05.000Z" },
  });
});

test("empty fields leave their keys out; odd kinds stay in the rest", () => {
  const fields = editorFields("title = 7\ntags = [1, 2]\n");
  assert.equal(fields.title, "");
  assert.deepEqual(fields.present, []);
  assert.deepEqual(frontMatterObject({ ...fields, title: "", date: " ", tags: "" }), { title: 7, tags: [1, 2] });
  assert.deepEqual(frontMatterObject({ title: "", date: "", draft: false, tags: "", rest: "", present: [] }), {});
});

test("bad TOML and doubled keys are refused with a reason", () => {
  assert.throws(() => editorFields("title = \n"), /front matter is not valid TOML/);
  const form = { title: "A", date: "", draft: false, tags: "", present: [] };
  assert.throws(() => frontMatterObject({ ...form, rest: "x = [1,\n" }), /other front matter is not valid TOML/);
  assert.throws(() => frontMatterObject({ ...form, rest: "title = \"B\"\n" }), /'title' has its own field/);
  assert.throws(() => frontMatterObject({ ...form, rest: "x = inf\n" }), /cannot store/);
});
