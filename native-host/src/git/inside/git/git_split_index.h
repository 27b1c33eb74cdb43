// The "link" extension of a split index: the shared index whose entries it
// builds on (the file "sharedindex.<hex>" in the repository directory), and
// two bitmaps over the shared entries, those it deletes and those it
// replaces with its own first entries (which leave their names out). The
// bitmaps are in git's EWAH form, expanded once the shared index's size is
// known.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace lindenmoor {

struct SplitLink {
  std::string sharedHex;  // 40 hex digits; all zeros: no shared index
  std::string deleted;    // EWAH bytes; empty: no bit set
  std::string replaced;
};

// Reads the extension's payload, checking the bitmaps' layout.
Status parseSplitLink(std::string_view payload, SplitLink* out);

// The bits of an EWAH bitmap of parseSplitLink(), one per shared entry;
// fails when it has more than bitLimit bits.
Status expandSplitBitmap(std::string_view ewah, size_t bitLimit, std::vector<bool>* bits);

}  // namespace lindenmoor
