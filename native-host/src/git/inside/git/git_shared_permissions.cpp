/*
 * Turns a core.sharedRepository value into one integer and applies it to file modes. Its sign
 * carries the rule: 0 leaves modes alone, a positive value adds its bits, and a negative one
 * replaces the permission bits.
 */
#include "git_shared_permissions.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "ascii.h"
#include "sys_files.h"

namespace lindenmoor {

namespace {

constexpr int kGroup = 0660;
constexpr int kEverybody = 0664;

bool isTrue(std::string_view value) {
  return value == "true" || value == "yes" || value == "on" || value == "1";
}
bool isFalse(std::string_view value) {
  return value == "false" || value == "no" || value == "off" || value.empty();
}

}  // namespace

bool parseSharedRepository(std::string_view value, int* shared) {
  // These names match in exact case only, while the boolean words below are lowercased first.
  if (value == "umask") return *shared = 0, true;
  if (value == "group") return *shared = kGroup, true;
  if (value == "all" || value == "world" || value == "everybody") return *shared = kEverybody, true;
  std::string text(value);
  char* end = nullptr;
  long octal = std::strtol(text.c_str(), &end, 8);
  // Text that is not wholly octal can only be a boolean word; an empty value counts as false.
  if (text.empty() || *end != '\0') {
    std::string lower = asciiLowerCase(value);
    if (isTrue(lower)) return *shared = kGroup, true;
    if (isFalse(lower)) return *shared = 0, true;
    return false;
  }
  // 0, 1 and 2 are the old spellings of umask, group and everybody.
  if (octal == 0) return *shared = 0, true;
  if (octal == 1) return *shared = kGroup, true;
  if (octal == 2) return *shared = kEverybody, true;
  // The owner must keep read and write; nobody else gets write from here.
  if ((octal & 0600) != 0600) return false;
  *shared = -static_cast<int>(octal & 0666);
  return true;
}

// For example, mode 0755 with shared -0640 gives 0750, and 0600 with 0660 gives 0660.
mode_t sharedMode(mode_t mode, int shared) {
  if (shared == 0) return mode;
  mode_t tweak = static_cast<mode_t>(shared < 0 ? -shared : shared);
  // A file its owner cannot write gains no write bits.
  if (!(mode & S_IWUSR)) tweak &= ~0222;
  if (mode & S_IXUSR) tweak |= (tweak & 0444) >> 2;  // read bits become execute bits
  mode_t result = shared < 0 ? (mode & ~mode_t{0777}) | tweak : mode | tweak;
  if (S_ISDIR(mode)) {
    // Covers read bits that mode itself brought: a 0744 directory with 0660 becomes 0775, plus
    // setgid.
    result |= (result & 0444) >> 2;
    result |= S_ISGID;  // new files take the directory's group
  }
  return result;
}

Status adjustSharedPermissions(const std::string& path, int shared) {
  if (shared == 0) return Status::OK();
  struct stat info;
  Status read = lstatPath(path, &info);
  if (!read.ok()) return read;
  mode_t wanted = sharedMode(info.st_mode, shared);
  // Skipping a needless chmod matters in a shared repository, where chmod fails on another user's
  // file.
  if (((info.st_mode ^ wanted) & ~S_IFMT) == 0) return Status::OK();
  if (::chmod(path.c_str(), wanted & ~S_IFMT) != 0) return systemFailure("chmod", path, errno);
  return Status::OK();
}

}  // namespace lindenmoor
