/*
 * Stores new loose objects in two stages. add() hashes the content, skips what the batch or the
 * object database already has, and leaves the rest to prepare(), which writes a deflated temporary
 * file and records it in pending_. write() then syncs those files together, renames them into
 * place and syncs the directories touched. Until write() succeeds, an added object may not be
 * found under its id.
 */
#include "git_loose_objects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "git_shared_permissions.h"

namespace lindenmoor {

namespace {

constexpr std::string_view kTemporaryPrefix = "/tmp_obj_";
constexpr mode_t kObjectFileMode = 0444;
constexpr mode_t kObjectDirectoryMode = 0777;  // less the umask, as git makes them
constexpr std::string_view kDeflateFailed = "deflate failed";

const char* typeName(git_object_t type) { return git_object_type2string(type); }

// The loose object's file bytes: "<type> <size>\0" and the content, deflated
// at the speed git itself uses for loose objects.
bool deflateObject(std::string_view type, std::string_view content, std::string* out) {
  // For a "blob" of 3 bytes the header is "blob 3" and a NUL, 7 bytes, so 10 bytes are deflated.
  std::string raw(type);
  raw += ' ';
  raw += std::to_string(content.size());
  raw += '\0';
  raw.append(content);
  // The worst-case size, so compress2 cannot run out of room; it then sets size to the length
  // really used, and the string is cut to that.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  out->resize(size);
  int rc = compress2(reinterpret_cast<Bytef*>(out->data()), &size,
                     reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                     Z_BEST_SPEED);
  out->resize(size);
  return rc == Z_OK;
}

// The new directories' parent must be flushed too, or the directory entry
// of a new objects/xx may not last.
Status makeObjectDirectory(const std::string& path, bool* created) {
  *created = false;
  Status checked = checkPath("mkdir", path);
  if (!checked.ok()) return checked;
  if (::mkdir(path.c_str(), kObjectDirectoryMode) == 0) {
    *created = true;
    return Status::OK();
  }
  // Another object with the same first two digits may have made the directory. created stays
  // false, so the caller leaves its permissions alone.
  if (errno == EEXIST) return Status::OK();
  return systemFailure("mkdir", path, errno);
}

}  // namespace

LooseObjectBatch::LooseObjectBatch(git_odb* odb, std::string objectsDirectory, int shared)
    : odb_(odb), objects_(std::move(objectsDirectory)), shared_(shared) {
  while (objects_.size() > 1 && objects_.back() == '/') objects_.pop_back();
}

LooseObjectBatch::~LooseObjectBatch() {
  // An empty temporaryPath means write() has renamed the file; the others are leftovers to remove.
  for (const Pending& object : pending_) {
    if (!object.temporaryPath.empty()) ::unlink(object.temporaryPath.c_str());
  }
}

Status LooseObjectBatch::add(git_object_t type, std::string_view content, git_oid* id) {
  ObjectId computed = hashGitObject(typeName(type), content, &hasher_);
  // Set before the early returns below, so the caller gets the id for a duplicate as well.
  std::memcpy(id->id, computed.data(), computed.size());
  std::string hex = objectIdHex(computed);
  std::string path = objects_ + "/" + hex.substr(0, 2) + "/" + hex.substr(2);
  // Pending objects still have temporary names, which the object database does not look up, so
  // they are compared here.
  for (const Pending& object : pending_) {
    if (object.path == path) return Status::OK();
  }
  if (git_odb_exists(odb_, id)) return Status::OK();
  return prepare(computed, typeName(type), content);
}

Status LooseObjectBatch::prepare(const ObjectId& id, std::string_view type,
                                 std::string_view content) {
  std::string bytes;
  if (!deflateObject(type, content, &bytes)) return Status::Failure(std::string(kDeflateFailed));
  std::string hex = objectIdHex(id);
  Pending object;
  object.directory = objects_ + "/" + hex.substr(0, 2);
  object.path = object.directory + "/" + hex.substr(2);
  // Placed directly in the objects directory, so objects/xx need not exist yet and the later
  // rename stays within the objects directory. The process id keeps two hosts writing the same
  // object apart.
  object.temporaryPath = objects_ + std::string(kTemporaryPrefix) + hex + "_" +
                         std::to_string(::getpid());
  FileDescriptor fd;
  Status opened = openFile(object.temporaryPath, O_WRONLY | O_CREAT | O_EXCL, kObjectFileMode, &fd);
  // Not yet in pending_, so the destructor will not unlink a file that this batch failed to
  // create.
  if (!opened.ok()) return opened;
  // Closed at once: a first commit of a large site holds thousands of trees.
  Status written = writeAll(fd.get(), bytes, object.temporaryPath);
  if (fd.close() != 0 && written.ok()) written = systemFailure("close", object.temporaryPath, errno);
  if (written.ok()) written = adjustSharedPermissions(object.temporaryPath, shared_);
  // Recorded even when writing failed, so that the destructor removes the partial file.
  pending_.push_back(std::move(object));
  return written;
}

Status LooseObjectBatch::write() {
  if (pending_.empty()) return Status::OK();
  std::vector<std::string> paths;
  for (const Pending& object : pending_) paths.push_back(object.temporaryPath);
  // Contents reach the disk before any rename; otherwise a power cut could leave an object's final
  // name on incomplete bytes.
  Status synced = syncPaths(paths);
  if (!synced.ok()) return synced;

  std::vector<std::string> directories;
  bool newDirectory = false;
  for (Pending& object : pending_) {
    bool created = false;
    Status made = makeObjectDirectory(object.directory, &created);
    if (made.ok() && created) made = adjustSharedPermissions(object.directory, shared_);
    if (!made.ok()) return made;
    newDirectory |= created;
    Status renamed = renamePath(object.temporaryPath, object.path);
    if (!renamed.ok()) return renamed;
    object.temporaryPath.clear();
    // Each directory is synced once: objects ab12…, ab34… and cd56… need two syncs, not three.
    if (std::find(directories.begin(), directories.end(), object.directory) == directories.end()) {
      directories.push_back(object.directory);
    }
  }
  pending_.clear();
  if (newDirectory) directories.push_back(objects_);
  return syncPaths(directories);
}

}  // namespace lindenmoor
