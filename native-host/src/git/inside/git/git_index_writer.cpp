#include "git_index_writer.h"

#include "small_thread.h"

namespace lindenmoor {

namespace {

// From this many entries on (about a megabyte of index) the bytes go out on
// a thread of their own: below it, a thread costs more than it saves.
constexpr size_t kThreadFrom = 10000;

// The disk is set to work on a large index as its bytes come, rather than
// only once all of them are written: every 2 MiB, so that the disk starts
// on a 100,000-entry index (9 MiB) while most of it is still to be written
// and the flush after it finds less left to do.
constexpr size_t kWritebackEvery = 2 << 20;

Status writePieces(const GitIndex::Pieces& laidOut, LockFile* file) {
  size_t sinceWriteback = 0;
  for (std::string_view piece : laidOut.pieces) {
    while (!piece.empty()) {
      std::string_view part = piece.substr(0, kWritebackEvery - sinceWriteback);
      Status written = file->write(part);
      if (!written.ok()) return written;
      piece.remove_prefix(part.size());
      sinceWriteback += part.size();
      if (sinceWriteback == kWritebackEvery) {
        file->startWriteback();
        sinceWriteback = 0;
      }
    }
  }
  return Status::OK();
}

}  // namespace

Status writeIndexFile(const GitIndex& index, LockFile* file) {
  GitIndex::Pieces laidOut;
  index.layOut(&laidOut);
  Status written;
  SmallThread writer;
  // Without a thread, the bytes go out first.
  if (index.size() < kThreadFrom || !writer.start([&] { written = writePieces(laidOut, file); })) {
    written = writePieces(laidOut, file);
  }
  ObjectId digest = index.checksum(laidOut);
  writer.join();
  if (!written.ok()) return written;
  return file->write(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace lindenmoor
