#include "git_index_writer.h"

#include <system_error>
#include <thread>

namespace lindenmoor {

namespace {

// From this many entries on (about a megabyte of index) the bytes go out on
// a thread of their own: below it, a thread costs more than it saves.
constexpr size_t kThreadFrom = 10000;

Status writePieces(const GitIndex::Pieces& laidOut, LockFile* file) {
  for (std::string_view piece : laidOut.pieces) {
    Status written = file->write(piece);
    if (!written.ok()) return written;
  }
  return Status::OK();
}

}  // namespace

Status writeIndexFile(const GitIndex& index, LockFile* file) {
  GitIndex::Pieces laidOut;
  index.layOut(&laidOut);
  Status written;
  std::thread writer;
  if (index.size() >= kThreadFrom) {
    try {
      writer = std::thread([&] { written = writePieces(laidOut, file); });
    } catch (const std::system_error&) {
      // Without a thread, the bytes go out first.
    }
  }
  if (!writer.joinable()) written = writePieces(laidOut, file);
  ObjectId digest = index.checksum(laidOut);
  if (writer.joinable()) writer.join();
  if (!written.ok()) return written;
  return file->write(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace lindenmoor
