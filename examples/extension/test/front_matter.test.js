import assert from "node:assert/strict";
import { test } from "node:test";
import { editorFields, frontMatterFields, frontMatterText, splitSource } from "../src/front_matter.js";

// Front matter as people write it: comments, odd spacing, datetimes,
// integers, nested tables and arrays of tables.
const TOML = `# Written by hand.
title   = 'Hello'  # shown on the page
date = 2026-12-01T10:00:00Z
weight = 3
draft = false
tags = [ "one", "two" ]

[params]
  color = "red"   # red!
  [params.nested]
  when = 1979-05-27T07:32:00-08:00
  ratio = 0.5

[[menu.main]]
name = "Home"
weight = 10
[[menu.main]]
name = "Posts"
`;

const YAML_BLOCK = `# Written by hand.
title:   "Hello"   # shown on the page
date: 2026-12-01T10:00:00Z
weight: 3
tags:
  - one
  - two
draft: true
params:
  color: red    # red!
  list: [1, 2]
`;

// The form as the user left it, from the fields the editor showed.
const edited = (fields, change) => ({ ...fields, ...change });

// The lines of after that differ from before's, as [before, after] pairs
// of whole texts when the counts differ.
function changedLines(before, after) {
  const a = before.split("\n");
  const b = after.split("\n");
  if (a.length !== b.length) return [before, after];
  return a.flatMap((line, i) => (line === b[i] ? [] : [[line, b[i]]]));
}

test("splitSource finds TOML and YAML blocks and keeps the body byte for byte", () => {
  const cases = [
    ["+++\ntitle = \"A\"\n+++\nBody\n", "toml", "title = \"A\"\n", "Body\n"],
    ["+++\r\ntitle = \"A\"\r\n+++\r\nBody\r\n", "toml", "title = \"A\"\r\n", "Body\r\n"],
    ["+++\ntitle = \"A\"\n+++", "toml", "title = \"A\"\n", ""],
    ["+++\n+++\n\n+++\nnot front matter\n", "toml", "", "\n+++\nnot front matter\n"],
    ["---\ntitle: A\n---\nBody\n---\n", "yaml", "title: A\n", "Body\n---\n"],
    ["No front matter at all.\n", "", "", "No front matter at all.\n"],
    ["+++ \ntitle = \"x +++\"\n+++  \n  +++\n", "toml", "title = \"x +++\"\n", "  +++\n"],
  ];
  for (const [text, format, block, body] of cases) {
    assert.deepEqual(splitSource(text), { format, block, body }, JSON.stringify(text));
  }
  assert.throws(() => splitSource("{\"title\": \"A\"}\nBody\n"), /JSON/);
  assert.throws(() => splitSource("+++\ntitle = \"A\"\nBody\n"), /no closing \+\+\+ line/);
  assert.throws(() => splitSource("---\ntitle: A\nBody\n"), /no closing --- line/);
});

test("the common fields come out of the block; the rest is the block's own text without them", () => {
  const toml = editorFields("toml", TOML);
  assert.deepEqual([toml.title, toml.date, toml.draft, toml.tags], ["Hello", "2026-12-01T10:00:00Z", false, "one, two"]);
  assert.deepEqual(toml.present, ["title", "date", "draft", "tags"]);
  assert.equal(toml.rest, TOML.split("\n").filter((l) => !/^(title|date|draft|tags) /.test(l)).join("\n"));
  const yaml = editorFields("yaml", YAML_BLOCK);
  assert.deepEqual([yaml.title, yaml.date, yaml.draft, yaml.tags], ["Hello", "2026-12-01T10:00:00Z", true, "one, two"]);
  assert.equal(yaml.rest, "# Written by hand.\nweight: 3\nparams:\n  color: red    # red!\n  list: [1, 2]\n");
  // A common key of an unusual kind stays in the rest, its field empty.
  const odd = editorFields("toml", "title = 7\ntags = [1, 2]\n");
  assert.deepEqual([odd.title, odd.tags, odd.present, odd.rest], ["", "", [], "title = 7\ntags = [1, 2]\n"]);
  // So does one whose value is anchored, as the rest may refer to it.
  const anchored = editorFields("yaml", "title: &t Hello\nslug: *t\n");
  assert.deepEqual([anchored.present, anchored.rest], [[], "title: &t Hello\nslug: *t\n"]);
});

test("an unchanged form gives the block back byte for byte", () => {
  for (const [format, block] of [["toml", TOML], ["yaml", YAML_BLOCK], ["toml", ""], ["yaml", "# only a comment\n"]]) {
    const fields = editorFields(format, block);
    assert.equal(frontMatterText(fields, edited(fields, {})), block, format + " " + JSON.stringify(block));
  }
});

test("a changed field rewrites its own value and nothing else", () => {
  const cases = [
    ["toml", TOML, { title: "Hello, 'world'" }, [["title   = 'Hello'  # shown on the page",
                                                   "title   = \"Hello, 'world'\"  # shown on the page"]]],
    ["toml", TOML, { title: "Hi" }, [["title   = 'Hello'  # shown on the page", "title   = 'Hi'  # shown on the page"]]],
    ["toml", TOML, { date: "2026-12-02T11:00:00+01:00" }, [["date = 2026-12-01T10:00:00Z", "date = 2026-12-02T11:00:00+01:00"]]],
    ["toml", TOML, { date: "next week" }, [["date = 2026-12-01T10:00:00Z", "date = \"next week\""]]],
    ["toml", TOML, { draft: true }, [["draft = false", "draft = true"]]],
    ["toml", TOML, { tags: "one, two, \"three\"" }, [["tags = [ \"one\", \"two\" ]",
                                                        "tags = [\"one\", \"two\", \"\\\"three\\\"\"]"]]],
    // The same tags written otherwise are the same tags.
    ["toml", TOML, { tags: "one,two" }, []],
    ["yaml", YAML_BLOCK, { title: "New: title" }, [["title:   \"Hello\"   # shown on the page",
                                                    "title:   \"New: title\"   # shown on the page"]]],
    ["yaml", YAML_BLOCK, { draft: false }, [["draft: true", "draft: false"]]],
    ["yaml", YAML_BLOCK, { date: "2026-12-24" }, [["date: 2026-12-01T10:00:00Z", "date: 2026-12-24"]]],
    ["yaml", "tags: [a, b]\n", { tags: "a, b, c" }, [["tags: [a, b]", "tags: [a, b, c]"]]],
    // Hugo reads YAML 1.1, where a plain yes is a truth value.
    ["yaml", "title: Hello\n", { title: "yes" }, [["title: Hello", "title: \"yes\""]]],
  ];
  for (const [format, block, change, lines] of cases) {
    const fields = editorFields(format, block);
    const text = frontMatterText(fields, edited(fields, change));
    assert.deepEqual(changedLines(block, text), lines, format + " " + JSON.stringify(change));
  }
  // A block sequence stays one, one item more.
  const fields = editorFields("yaml", YAML_BLOCK);
  assert.equal(frontMatterText(fields, edited(fields, { tags: "one, two, three" })),
               YAML_BLOCK.replace("  - two\n", "  - two\n  - three\n"));
});

test("fields emptied lose their lines, new ones follow the last common field", () => {
  let fields = editorFields("toml", TOML);
  assert.equal(frontMatterText(fields, edited(fields, { title: " ", tags: "" })),
               TOML.replace("title   = 'Hello'  # shown on the page\n", "").replace("tags = [ \"one\", \"two\" ]\n", ""));
  fields = editorFields("toml", "# top\nweight = 1\ndate = 2026-01-01\n[params]\nx = 1\n");
  assert.equal(frontMatterText(fields, edited(fields, { title: "T", draft: true, tags: "a" })),
               "# top\nweight = 1\ndate = 2026-01-01\ntitle = \"T\"\ndraft = true\ntags = [\"a\"]\n[params]\nx = 1\n");
  // Draft unticked is written only where the page had the key.
  fields = editorFields("yaml", "params:\n  x: 1\n");
  assert.equal(frontMatterText(fields, edited(fields, { title: "It's", draft: false })), "title: It's\nparams:\n  x: 1\n");
  fields = editorFields("", "");
  assert.equal(frontMatterText(fields, edited(fields, { title: "T", date: "2026-12-20", draft: true })),
               "title = \"T\"\ndate = 2026-12-20\ndraft = true\n");
});

test("an edit of the rest goes in as typed, the fields' lines where they were", () => {
  let fields = editorFields("toml", TOML);
  let form = edited(fields, { title: "Changed", rest: fields.rest.replace("color = \"red\"", "color = \"blue\"") });
  assert.deepEqual(changedLines(TOML, frontMatterText(fields, form)), [
    ["title   = 'Hello'  # shown on the page", "title   = 'Changed'  # shown on the page"],
    ["  color = \"red\"   # red!", "  color = \"blue\"   # red!"]]);
  // A line typed where a field's line was, and a rest without its last
  // line feed.
  fields = editorFields("yaml", "a: 1\ntitle: T\nb: 2");
  form = edited(fields, { rest: "a: 1\nnew: x\nb: 2" });
  assert.equal(frontMatterText(fields, form), "a: 1\ntitle: T\nnew: x\nb: 2\n");
  // A table header typed above the fields' lines: they move to the top,
  // where they stay top-level keys.
  fields = editorFields("toml", "weight = 1\ntitle = \"T\"\n");
  form = edited(fields, { rest: "[params]\nweight = 1\n" });
  assert.equal(frontMatterText(fields, form), "title = \"T\"\n[params]\nweight = 1\n");
});

test("what cannot be saved is refused with a reason", () => {
  const toml = editorFields("toml", "title = \"A\"\n");
  const yaml = editorFields("yaml", "title: A\n");
  const cases = [
    [toml, { rest: "x = [1,\n" }, /other front matter is not valid TOML/],
    [yaml, { rest: "x: [1,\n" }, /other front matter is not valid YAML/],
    [yaml, { rest: "- a\n- b\n" }, /not a YAML mapping/],
    [toml, { rest: "title = \"B\"\n" }, /'title' has its own field/],
    [yaml, { rest: "tags: [a]\n", tags: "b" }, /'tags' has its own field/],
    [toml, { rest: "x = '''\n+++\n'''\n" }, /reads \+\+\+, which would end it early/],
    [yaml, { rest: "x: |\n  a\n---\n" }, /not valid YAML|would end it early/],
  ];
  for (const [fields, change, reason] of cases) {
    assert.throws(() => frontMatterText(fields, edited(fields, change)), reason, JSON.stringify(change));
  }
  assert.throws(() => frontMatterFields(toml, edited(toml, { rest: "x = inf\n" })), /cannot store/);
  assert.throws(() => editorFields("toml", "title = \n"), /front matter is not valid TOML/);
});

test("the host gets the block's text, its format, and the same values as JSON", () => {
  const fields = editorFields("toml", TOML);
  const sent = frontMatterFields(fields, edited(fields, { title: "Changed" }));
  assert.equal(sent.frontmatterformat, "toml");
  assert.equal(sent.frontmattertext, TOML.replace("'Hello'", "'Changed'"));
  assert.deepEqual(JSON.parse(sent.hugofrontmatter), {
    title: "Changed", date: "2026-12-01T10:00:00.000Z", weight: 3, draft: false, tags: ["one", "two"],
    params: { color: "red", nested: { when: "1979-05-27T15:32:00.000Z", ratio: 0.5 } },
    menu: { main: [{ name: "Home", weight: 10 }, { name: "Posts" }] },
  });
  const yaml = editorFields("yaml", YAML_BLOCK);
  assert.deepEqual(JSON.parse(frontMatterFields(yaml, yaml).hugofrontmatter).params, { color: "red", list: [1, 2] });
});
