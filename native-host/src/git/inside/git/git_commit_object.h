// The text of a commit object as git writes it: tree, parent when there is
// one, the same signature as author and committer, an empty line, the
// message as it is (no line feed added).
#pragma once

#include <git2.h>

#include <string>
#include <string_view>

#include "git/page_commit.h"

namespace lindenmoor {

std::string commitObjectText(const git_oid& tree, const git_oid* parent,
                             const CommitSignature& signature, std::string_view message);

}  // namespace lindenmoor
