// The git blob id of a text: the SHA-1 of "blob <length>\0" and the text's
// UTF-8 bytes, as `git hash-object` gives it. The editor names the text it
// loaded this way, so that the host can tell whether the file on disk is
// still that text and, when not, find it in the repository to merge with.

const encoder = new TextEncoder();

export function utf8Length(text) {
  return encoder.encode(text).length;
}

export async function gitBlobId(text) {
  const bytes = encoder.encode(text);
  const header = encoder.encode("blob " + bytes.length + "\0");
  const object = new Uint8Array(header.length + bytes.length);
  object.set(header);
  object.set(bytes, header.length);
  const digest = new Uint8Array(await globalThis.crypto.subtle.digest("SHA-1", object));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}
