import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { test } from "node:test";
import { gitBlobId, utf8Length } from "../src/blob_id.js";

test("the blob id is the one git gives the same bytes", async () => {
  for (const text of ["", "+++\ntitle = \"Hello\"\n+++\nBody.\n", "é € 漢字 🙂\r\nno end", "x".repeat(70000)]) {
    const git = execFileSync("git", ["hash-object", "--stdin"], { input: Buffer.from(text, "utf8") }).toString().trim();
    assert.equal(await gitBlobId(text), git, JSON.stringify(text.slice(0, 40)));
  }
});

test("lengths are counted in UTF-8 bytes", () => {
  assert.equal(utf8Length("aé€🙂"), 1 + 2 + 3 + 4);
});
