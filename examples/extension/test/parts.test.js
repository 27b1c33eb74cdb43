import assert from "node:assert/strict";
import { test } from "node:test";
import { splitPage, wireSize } from "../src/parts.js";

const page = (body) => ({
  hugocontent: body, hugofrontmatter: "{\"title\":\"T <&>\"}", filepath: "/s/content/a.md", gitpath: "/s",
  publishpath: "/a/", publish: true, offline: false, protocol: "http",
});

test("a page that fits goes as it is", () => {
  const small = page("Short body.\n");
  assert.deepEqual(splitPage(small, "id"), [small]);
});

test("a large page goes in parts that each fit and add up to the body", () => {
  // Characters the browser's writer escapes, multi-byte ones, and pairs.
  const body = "Zeile \"eins\" \\ <b>&amp;</b> é € 漢字 🙂\u2028\n".repeat(6000);
  for (const limit of [65536 - 1024, 4096]) {
    const parts = splitPage(page(body), "big-1", limit);
    assert.ok(parts.length >= 2);
    assert.equal(parts.map((p) => p.hugocontent).join(""), body);
    for (const part of parts) {
      assert.ok(wireSize(part) <= limit, "part of " + wireSize(part) + " bytes over " + limit);
      assert.equal(part.multipartid, "big-1");
      assert.ok(!/[\uD800-\uDBFF]$/.test(part.hugocontent), "a part ends inside a surrogate pair");
    }
    parts.slice(0, -1).forEach((p) => assert.deepEqual(Object.keys(p).sort(),
      ["hugocontent", "multipart", "multipartid", "multipartnext"]));
    assert.ok(parts.slice(0, -1).every((p) => p.multipartnext === true));
    const last = parts[parts.length - 1];
    assert.equal(last.multipartnext, false);
    assert.deepEqual({ ...last, hugocontent: body, multipart: undefined, multipartid: undefined, multipartnext: undefined },
      { ...page(body), multipart: undefined, multipartid: undefined, multipartnext: undefined });
  }
});

test("wireSize counts what Chromium's JSON writer escapes at its longest", () => {
  assert.equal(wireSize({ a: "<" }), JSON.stringify({ a: "<" }).length + 5);
  assert.equal(wireSize({ a: "é" }), JSON.stringify({ a: "" }).length + 2);
});
