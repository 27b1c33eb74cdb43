// Where a page's content file lies. A page's paths come from the page the
// user is looking at and from a site that may be someone else's, so the
// content file is only ever one regular file of the working tree: beneath
// the working tree and not the tree itself, with nothing named ".git" on the
// way, reached only through real directories (no symbolic link is followed
// below the working tree), and no link, pipe, device or directory at its
// name. Nothing here creates or changes anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "page_place.h"
#include "status.h"

namespace lindenmoor {

// Finds the place of the content file filepath inside the working tree
// gitpath, both made absolute against the current directory when relative.
// Fails, with the reason as its text, for a page that must not be written at
// all. A missing directory on the way is no refusal: the page then cannot be
// written, and the content-file step says so (no directory is created).
Status findPagePlace(std::string_view gitpath, std::string_view filepath, PagePlace* out);

}  // namespace lindenmoor
