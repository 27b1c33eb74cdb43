// The "link" extension of a split index: the shared index whose entries it
// builds on (the file "sharedindex.<hex>" in the repository directory), and
// two bitmaps over the shared entries, those it deletes and those it
// replaces with its own first entries (which leave their names out).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace lindenmoor {

struct SplitLink {
  std::string sharedHex;      // 40 hex digits; all zeros: no shared index
  std::vector<bool> deleted;  // by shared entry; shorter than the shared index: the rest is false
  std::vector<bool> replaced;
};

// Reads the extension's payload.
Status parseSplitLink(std::string_view payload, SplitLink* out);

}  // namespace lindenmoor
