#include "git_loose_objects.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "durable_batch.h"
#include "file_system.h"
#include "git_shared_permissions.h"
#include "held_paths.h"

namespace lindenmoor {

namespace {

constexpr std::string_view kTemporaryPrefix = "/tmp_obj_";
constexpr std::string_view kPackDirectory = "/pack";
constexpr mode_t kObjectFileMode = 0444;
constexpr mode_t kObjectDirectoryMode = 0777;  // less the umask, as git makes them
constexpr std::string_view kDeflateFailed = "deflate failed";
constexpr int kTemporaryAttempts = 8;
// The most a batch's pack holds, deflated, as it is gathered in memory.
constexpr size_t kLargestPack = 32u << 20;

const char* typeName(git_object_t type) { return git_object_type2string(type); }

constexpr size_t kDeflateChunk = 64 * 1024;
constexpr size_t kLargestFeed = 1u << 30;  // what zlib's counters take at once

// Deflates data into fd a chunk at a time; flush is Z_FINISH for the last
// piece of the stream.
Status deflatePiece(z_stream* stream, std::string_view data, int flush, int fd,
                    const std::string& path) {
  unsigned char chunk[kDeflateChunk];
  do {
    size_t feed = std::min(data.size(), kLargestFeed);
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream->avail_in = static_cast<uInt>(feed);
    data.remove_prefix(feed);
    int mode = data.empty() ? flush : Z_NO_FLUSH;
    do {
      stream->next_out = chunk;
      stream->avail_out = sizeof chunk;
      if (deflate(stream, mode) == Z_STREAM_ERROR) {
        return Status::Failure(std::string(kDeflateFailed));
      }
      size_t produced = sizeof chunk - stream->avail_out;
      std::string_view out(reinterpret_cast<const char*>(chunk), produced);
      Status written = produced > 0 ? writeAll(fd, out, path) : Status::OK();
      if (!written.ok()) return written;
    } while (stream->avail_out == 0);
  } while (!data.empty());
  return Status::OK();
}

// The loose object's file bytes, "<type> <size>\0" and the content deflated
// at the speed git itself uses for loose objects, written to fd as they
// come: a large page costs no copy of itself.
// stream is set up already, or had its last object finished.
Status deflateObject(std::string_view type, std::string_view content, int fd,
                     const std::string& path, z_stream* stream) {
  std::string header(type);
  header += ' ';
  header += std::to_string(content.size());
  header += '\0';
  Status status = deflatePiece(stream, header, Z_NO_FLUSH, fd, path);
  if (status.ok()) status = deflatePiece(stream, content, Z_FINISH, fd, path);
  if (deflateReset(stream) != Z_OK && status.ok()) status = Status::Failure(std::string(kDeflateFailed));
  return status;
}

// Makes objects/xx unless it is there. A new one's parent must be flushed
// too, or its directory entry may not last. Something else in its place is
// found here, before anything names the object.
Status makeObjectDirectory(const std::string& path, bool* created) {
  *created = false;
  Status checked = checkPath("mkdir", path);
  if (!checked.ok()) return checked;
  if (fileSystem().makeDirectory(kCurrentDirectory, path.c_str(), kObjectDirectoryMode) == 0) {
    *created = true;
    return Status::OK();
  }
  if (errno != EEXIST) return systemFailure("mkdir", path, errno);
  struct stat info;
  if (fileSystem().stat(kCurrentDirectory, path.c_str(), &info, 0) != 0)
    return systemFailure("stat", path, errno);
  if (!S_ISDIR(info.st_mode)) return systemFailure("mkdir", path, ENOTDIR);
  return Status::OK();
}

// Sixteen random hexadecimal digits. A temporary name must not be one that a
// later process can make again: a host killed while writing leaves its
// temporaries behind, and one named by the process id would stop every
// later host with the same id (a fresh PID namespace) with "file exists".
Status randomSuffix(std::string* out) {
  unsigned char bytes[8];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemFailure("getrandom", "", errno);
    got += static_cast<size_t>(n);
  }
  static const char kDigits[] = "0123456789abcdef";
  out->clear();
  for (unsigned char b : bytes) {
    out->push_back(kDigits[b >> 4]);
    out->push_back(kDigits[b & 15]);
  }
  return Status::OK();
}

// Creates a new file prefix + a random suffix with O_EXCL; a name that
// exists already (a leftover, or a collision however unlikely) is passed
// over for another.
Status createTemporary(const std::string& prefix, std::string* path, FileDescriptor* out) {
  Status opened;
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    std::string suffix;
    Status random = randomSuffix(&suffix);
    if (!random.ok()) return random;
    *path = prefix + suffix;
    opened = openFile(*path, O_WRONLY | O_CREAT | O_EXCL, kObjectFileMode, out);
    if (!opened.isExists()) break;
  }
  if (!opened.ok()) path->clear();
  return opened;
}

std::string trimmedDirectory(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

LooseObjectBatch::LooseObjectBatch(git_odb* odb, std::string objectsDirectory, int shared,
                                   int packLimit)
    : odb_(odb), objects_(trimmedDirectory(std::move(objectsDirectory))), shared_(shared),
      packs_(objects_ + std::string(kPackDirectory)), packLimit_(packLimit) {}

void LooseObjectBatch::StreamEnd::operator()(z_stream_s* stream) const {
  deflateEnd(stream);
  delete stream;
}

LooseObjectBatch::~LooseObjectBatch() {
  for (const Pending& object : pending_) {
    if (!object.temporaryPath.empty())
      fileSystem().remove(kCurrentDirectory, object.temporaryPath.c_str(), 0);
    forgetPath(object.heldPlace);
  }
}

Status LooseObjectBatch::add(git_object_t type, std::string_view content, git_oid* id) {
  ObjectId computed = hashGitObject(typeName(type), content, &hasher_);
  std::memcpy(id->id, computed.data(), computed.size());
  if (has(computed)) return Status::OK();
  if (PackWriter* pack = packFor(content)) return pack->add(computed, type, content);
  return prepare(computed, typeName(type), content);
}

bool LooseObjectBatch::has(const ObjectId& id) {
  std::string hex = objectIdHex(id);
  std::string path = objects_ + "/" + hex.substr(0, 2) + "/" + hex.substr(2);
  for (const Pending& object : pending_) {
    if (object.path == path) return true;
  }
  for (const auto* pack : {pack_.get(), written_.get()}) {
    if (pack != nullptr && pack->holds(id)) return true;
  }
  git_oid oid;
  std::memcpy(oid.id, id.data(), id.size());
  // Without a fresh look at the pack directory on every miss, which most
  // objects of a page are: an object packed since the repository was opened
  // is then written loose once more, which git reads the same.
  if (git_odb_exists_ext(odb_, &oid, GIT_ODB_LOOKUP_NO_REFRESH) == 0) return false;
  return freshen(id, path);
}

// Found loose, the object's own file is touched; found in none of this
// repository's loose files, a pack of its own that holds it. A loose file
// that cannot be touched (another user's, in a shared repository) is taken
// as it is, as git ends up taking it: a file written anew could not replace
// it where the directory forbids that, and the commit would fail.
bool LooseObjectBatch::freshen(const ObjectId& id, const std::string& loosePath) {
  if (fileSystem().touch(kCurrentDirectory, loosePath.c_str()) == 0) return true;
  const bool loose = errno != ENOENT;
  return packs_.freshen(id) || loose;
}

// A pack is begun for the batch's first object while the repository holds
// fewer packs than the limit, those of earlier batches counted; an object
// that would take it past what is kept in memory goes loose.
PackWriter* LooseObjectBatch::packFor(std::string_view content) {
  if (!pack_) {
    if (loose_) return nullptr;
    loose_ = true;  // unless all of the below allow a pack
    if (packLimit_ <= 0 || !packs_.listable()) return nullptr;
    if (packs_.count() + packsWritten_ >= static_cast<size_t>(packLimit_)) return nullptr;
    // A pack directory the host may not write in (another user's) leaves
    // the objects loose, as before there were packs per page.
    const std::string directory = objects_ + std::string(kPackDirectory);
    if (::access(directory.c_str(), W_OK | X_OK) != 0) return nullptr;
    pack_ = std::make_unique<PackWriter>(directory, shared_);
    loose_ = false;
  }
  if (pack_->size() + content.size() > kLargestPack) return nullptr;
  return pack_.get();
}

Status LooseObjectBatch::prepare(const ObjectId& id, std::string_view type,
                                 std::string_view content) {
  std::string hex = objectIdHex(id);
  // On the list before its file exists, so that the destructor removes the
  // file whatever happens after.
  pending_.emplace_back();
  Pending& object = pending_.back();
  object.directory = objects_ + "/" + hex.substr(0, 2);
  object.path = object.directory + "/" + hex.substr(2);
  Status made = makeObjectDirectory(object.directory, &object.newDirectory);
  if (made.ok() && object.newDirectory) made = adjustSharedPermissions(object.directory, shared_);
  if (!made.ok()) {
    pending_.pop_back();
    return made;
  }
  FileDescriptor fd;
  Status opened;
  {
    // A signal that stops the host removes the temporary (once renamed, the
    // name is gone and its removal does nothing); the file and its place on
    // the held list come together.
    HeldPathGuard guard;
    opened = createTemporary(objects_ + std::string(kTemporaryPrefix) + hex + "_",
                             &object.temporaryPath, &fd);
    if (opened.ok()) object.heldPlace = holdPath(object.temporaryPath);
    if (opened.ok() && object.heldPlace < 0) {
      fileSystem().remove(kCurrentDirectory, object.temporaryPath.c_str(), 0);
      opened = systemFailure("open", object.temporaryPath, ENOMEM);
    }
  }
  if (!opened.ok()) {
    pending_.pop_back();
    return opened;
  }
  // Closed at once: a first commit of a large site holds thousands of trees.
  if (!deflater_) {
    std::unique_ptr<z_stream, StreamEnd> stream(new z_stream{});
    if (deflateInit(stream.get(), Z_BEST_SPEED) != Z_OK) {
      stream.release();  // deflateEnd() is for a stream that was set up
      return Status::Failure(std::string(kDeflateFailed));
    }
    deflater_ = std::move(stream);
  }
  Status written = deflateObject(type, content, fd.get(), object.temporaryPath, deflater_.get());
  if (fd.close() != 0 && written.ok()) written = systemFailure("close", object.temporaryPath, errno);
  if (written.ok()) written = adjustSharedPermissions(object.temporaryPath, shared_);
  // An object not written whole must never be put in place.
  if (!written.ok()) {
    fileSystem().remove(kCurrentDirectory, object.temporaryPath.c_str(), 0);
    forgetPath(object.heldPlace);
    pending_.pop_back();
  }
  return written;
}

void LooseObjectBatch::addTo(DurableBatch* batch) {
  for (const Pending& object : pending_) batch->addFile(object.temporaryPath);
  registered_ = pending_.size();
  // The pack so far is finished; objects added later begin another.
  if (pack_ && pack_->objectCount() > 0 && !written_) {
    std::vector<std::string> files;
    packFailure_ = pack_->writeTemporaries(&files);
    for (std::string& file : files) batch->addFile(std::move(file));
    if (packFailure_.ok()) written_ = std::move(pack_);
  }
  batch->addPlacement(this);
}

Status LooseObjectBatch::write() {
  DurableBatch batch;
  addTo(&batch);
  Status written = batch.flush();
  if (written.ok()) written = batch.flush();
  return written;
}

void LooseObjectBatch::abandon(const Status&) {}

Status LooseObjectBatch::place(DurableBatch* batch) {
  if (!packFailure_.ok()) return packFailure_;
  if (written_) {
    Status placed = written_->place();
    if (!placed.ok()) return placed;
    batch->addDirectory(written_->directory());
    written_.reset();
    ++packsWritten_;
  }
  // Only the objects whose bytes the round flushed: one prepared since
  // waits for a round of its own.
  const size_t due = std::min(registered_, pending_.size());
  registered_ = 0;
  bool newDirectory = false;
  for (size_t i = 0; i < due; ++i) {
    Pending& object = pending_[i];
    newDirectory |= object.newDirectory;
    Status renamed = renamePath(object.temporaryPath, object.path);
    if (renamed.isNotFound()) {
      // git gc removes the fanout directories it empties, and may have
      // removed this one since it was made: made again, it takes the object.
      bool created = false;
      Status made = makeObjectDirectory(object.directory, &created);
      if (made.ok() && created) made = adjustSharedPermissions(object.directory, shared_);
      if (made.ok()) renamed = renamePath(object.temporaryPath, object.path);
      newDirectory |= created;
    }
    if (!renamed.ok()) return renamed;
    object.temporaryPath.clear();
    forgetPath(object.heldPlace);
    object.heldPlace = -1;
    batch->addDirectory(object.directory);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(due));
  if (newDirectory) batch->addDirectory(objects_);
  return Status::OK();
}

}  // namespace lindenmoor
