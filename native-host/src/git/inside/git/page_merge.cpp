// A page's text against what is on disk: blob ids, the base text from the
// object database, and git's three-way file merge.
#include <cstring>

#include "git_library.h"
#include "git_object_hash.h"
#include "git/page_commit.h"

namespace lindenmoor {

namespace {

constexpr size_t kBlobIdDigits = 40;

// Frees the buffer libgit2 allocates on each way out of mergeFileText(); the result starts zeroed,
// so the free is harmless when nothing was filled in.
struct MergeResultHolder {
  git_merge_file_result result = {};
  ~MergeResultHolder() { git_merge_file_result_free(&result); }
};

// Borrows text without copying it, so the viewed bytes must outlive the merge.
git_merge_file_input mergeInput(std::string_view text) {
  git_merge_file_input input = GIT_MERGE_FILE_INPUT_INIT;
  input.ptr = text.data();
  input.size = text.size();
  return input;
}

}  // namespace

std::string blobId(std::string_view bytes) {
  Sha1Hasher hasher;
  return objectIdHex(hashGitObject("blob", bytes, &hasher));
}

// Gives the id of head and tail joined without building the joined text: the header carries the
// summed size, so 3 and 4 bytes hash as "blob 7", a NUL, then both pieces.
std::string blobId(std::string_view head, std::string_view tail) {
  std::string header = "blob " + std::to_string(head.size() + tail.size());
  header.push_back('\0');
  Sha1Hasher hasher;
  hasher.update(header);
  hasher.update(head);
  hasher.update(tail);
  return objectIdHex(hasher.finish());
}

bool isBlobId(std::string_view text) {
  if (text.size() != kBlobIdDigits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status mergeFileText(std::string_view base, std::string_view ours, std::string_view theirs,
                     bool* clean, std::string* merged) {
  prepareLibgit2();
  git_merge_file_input ancestor = mergeInput(base);
  git_merge_file_input mine = mergeInput(ours);
  git_merge_file_input other = mergeInput(theirs);
  MergeResultHolder holder;
  int rc = git_merge_file(&holder.result, &ancestor, &mine, &other, nullptr);
  if (rc != 0) return libgit2Failure(rc);
  *clean = holder.result.automergeable != 0;
  // A conflict is not a failure: the Status is OK and *merged keeps what it held. The text is
  // copied because holder frees its buffer on return.
  if (*clean) merged->assign(holder.result.ptr, holder.result.len);
  return Status::OK();
}

}  // namespace lindenmoor
