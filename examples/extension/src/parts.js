// Splitting a page message into multipart parts. The host reads a message of
// up to 64 KiB of JSON whole; a larger page goes as a series of parts that
// share one identifier: every part but the last carries only a piece of the
// body ("multipartnext": true) and is sent once the host has answered the one
// before with "nextMessage"; the last part carries the last piece and every
// other field of the page.

export const FRAME_LIMIT = 65536;
// Room left for what the browser's JSON writer may do differently from
// JSON.stringify besides the escapes counted below.
const MARGIN = 1024;

const encoder = new TextEncoder();

function utf8Length(text) {
  return encoder.encode(text).length;
}

// Bytes one character of the body may take in the browser's JSON text.
// Chromium's writer escapes more than JSON.stringify ("<" as \u003C, for
// one), so those count at their longest.
function escapedSize(ch) {
  if ("<>&\u2028\u2029".includes(ch) || ch < " ") return 6;
  if (ch === "\"" || ch === "\\") return 2;
  return utf8Length(ch);
}

// The size of a message's JSON text at its longest.
export function wireSize(message) {
  let size = 0;
  for (const ch of JSON.stringify(message)) size += "<>&\u2028\u2029".includes(ch) ? 6 : utf8Length(ch);
  return size;
}

// The messages that carry page, in the order they are sent: page itself when
// it fits, its parts otherwise. Pieces are cut between whole code points.
export function splitPage(page, id, limit = FRAME_LIMIT - MARGIN) {
  if (wireSize(page) <= limit) return [page];
  const fields = Object.assign({}, page);
  delete fields.hugocontent;
  const part = (piece, final) => final
    ? Object.assign({}, fields, { multipart: true, multipartid: id, multipartnext: false, hugocontent: piece })
    : { multipart: true, multipartid: id, multipartnext: true, hugocontent: piece };
  const room = limit - wireSize(part("", true));
  if (room < 64) throw new Error("the page's fields alone fill a whole message");
  const pieces = [];
  let piece = [];
  let used = 0;
  for (const ch of page.hugocontent) {
    const cost = escapedSize(ch);
    if (used + cost > room && piece.length > 0) {
      pieces.push(piece.join(""));
      piece = [];
      used = 0;
    }
    piece.push(ch);
    used += cost;
  }
  pieces.push(piece.join(""));
  return pieces.map((p, i) => part(p, i === pieces.length - 1));
}
