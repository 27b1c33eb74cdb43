/*
 * Assembles a commit's headers and message into one string, with the signature formatted once for
 * both lines that carry it.
 */
#include "git_commit_object.h"

#include "git_object_hash.h"
#include "time_text.h"

namespace lindenmoor {

namespace {

// "Name <e-mail> seconds +hhmm", the author's and the committer's text.
std::string signatureText(const CommitSignature& signature) {
  return signature.name + " <" + signature.email + "> " +
         std::to_string(static_cast<long long>(signature.seconds)) + " " +
         offsetText(signature.offsetMinutes);
}

}  // namespace

std::string commitObjectText(const git_oid& tree, const git_oid* parent,
                             const CommitSignature& signature, std::string_view message) {
  std::string author = signatureText(signature);
  std::string text = "tree " + objectIdHex(tree.id) + "\n";
  // A null parent leaves the line out, as for a repository's first commit.
  if (parent != nullptr) text += "parent " + objectIdHex(parent->id) + "\n";
  text += "author " + author + "\n";
  // The second line feed makes the empty line that ends the headers; without it the message would
  // run on from them.
  text += "committer " + author + "\n\n";
  text += message;
  return text;
}

}  // namespace lindenmoor
