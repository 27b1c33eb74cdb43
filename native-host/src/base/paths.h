// The host's path rule: lexical joining and cleaning, with no look at the
// file system; and the temporary directory, where the host keeps its log
// and spool files.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace lindenmoor {

// Cleans a path lexically: runs of "/" become one, "." elements go, ".." goes
// together with the element before it (when that one is not ".."), ".." right
// after a leading "/" goes, a trailing "/" goes; an empty result is ".".
std::string cleanPath(std::string_view path);

// Joins the non-empty pieces with "/" and cleans the result; all pieces empty
// gives the empty string.
std::string joinPath(std::initializer_list<std::string_view> pieces);

// path made absolute against the current directory and cleaned; an empty
// path names that directory.
std::string absolutePath(std::string_view path);

// The temporary directory: TMPDIR, or "/tmp" when it is unset or empty.
std::string temporaryDirectory();

}  // namespace lindenmoor
