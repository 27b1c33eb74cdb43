/*
 * Builds the text of a git commit object from its tree, optional parent, signature and message.
 * The one signature serves as both author and committer.
 */
#include "git_commit_object.h"

#include <cstdio>
#include <cstdlib>

namespace lindenmoor {

namespace {

std::string hexOf(const git_oid& id) {
  char text[GIT_OID_HEXSZ + 1];
  git_oid_tostr(text, sizeof text, &id);
  return text;
}

// "Name <e-mail> seconds +hhmm", the author's and the committer's text.
std::string signatureText(const CommitSignature& signature) {
  int offset = signature.offsetMinutes;
  char zone[16];
  // The sign is printed apart from the digits, so an offset of -30 minutes gives "-0030" although
  // its hour part is 0.
  std::snprintf(zone, sizeof zone, "%c%02d%02d", offset < 0 ? '-' : '+', std::abs(offset) / 60,
                std::abs(offset) % 60);
  return signature.name + " <" + signature.email + "> " +
         std::to_string(static_cast<long long>(signature.seconds)) + " " + zone;
}

}  // namespace

std::string commitObjectText(const git_oid& tree, const git_oid* parent,
                             const CommitSignature& signature, std::string_view message) {
  std::string author = signatureText(signature);
  std::string text = "tree " + hexOf(tree) + "\n";
  // A null parent makes a root commit, which has no parent line.
  if (parent != nullptr) text += "parent " + hexOf(*parent) + "\n";
  text += "author " + author + "\n";
  text += "committer " + author + "\n\n";
  text += message;
  return text;
}

}  // namespace lindenmoor
