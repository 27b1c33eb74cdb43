#include "git_pack_writer.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "file_system.h"
#include "git_shared_permissions.h"
#include "held_paths.h"
#include "sys_files.h"

namespace lindenmoor {

namespace {

constexpr std::string_view kPackMagic = "PACK";
constexpr size_t kPackHeaderSize = 12;  // the magic, the version, the count
constexpr uint32_t kPackVersion = 2;
constexpr unsigned char kIndexMagic[] = {0xff, 't', 'O', 'c'};
constexpr uint32_t kIndexVersion = 2;
constexpr std::string_view kPackTemporary = "/tmp_pack_";
constexpr std::string_view kIndexTemporary = "/tmp_idx_";
constexpr std::string_view kPackPrefix = "pack-";
constexpr std::string_view kPackSuffix = ".pack";
constexpr std::string_view kIndexSuffix = ".idx";
constexpr mode_t kPackFileMode = 0444;
constexpr int kTemporaryAttempts = 8;
constexpr std::string_view kDeflateFailed = "deflate failed";
// An offset at or past this goes to the index's table of 8-byte offsets.
constexpr uint64_t kLargeOffset = uint64_t{1} << 31;
constexpr size_t kDeflateChunk = 64 * 1024;
constexpr int kSmallWindowBits = 12;
constexpr size_t kSmallWindow = size_t{1} << kSmallWindowBits;
constexpr int kSmallMemoryLevel = 4;
constexpr size_t kLargestFeed = 1u << 30;  // what zlib's counters take at once

void appendBigEndian32(std::string* out, uint32_t value) {
  const char bytes[] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                        static_cast<char>(value >> 8), static_cast<char>(value)};
  out->append(bytes, sizeof bytes);
}

void appendId(std::string* out, const ObjectId& id) {
  out->append(reinterpret_cast<const char*>(id.data()), id.size());
}

// An entry's header: the type in bits 4-6 of the first byte, the size
// below it four bits at first and seven in every byte after, the high bit
// of each byte telling that another follows.
void appendEntryHeader(std::string* out, git_object_t type, uint64_t size) {
  unsigned char byte = static_cast<unsigned char>((static_cast<unsigned>(type) << 4) | (size & 15));
  size >>= 4;
  while (size != 0) {
    out->push_back(static_cast<char>(byte | 0x80));
    byte = static_cast<unsigned char>(size & 0x7f);
    size >>= 7;
  }
  out->push_back(static_cast<char>(byte));
}

// Deflates content whole onto out. stream is set up, or had its last
// object finished.
Status deflateOnto(z_stream* stream, std::string_view content, std::string* out) {
  Status status = Status::OK();
  do {
    size_t feed = std::min(content.size(), kLargestFeed);
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream->avail_in = static_cast<uInt>(feed);
    content.remove_prefix(feed);
    const int mode = content.empty() ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      // Room for what the feed can become, never more than a chunk: the
      // string's new bytes are filled in before zlib writes over them.
      const size_t room = std::min<size_t>(kDeflateChunk, deflateBound(stream, stream->avail_in));
      const size_t before = out->size();
      out->resize(before + room);
      stream->next_out = reinterpret_cast<Bytef*>(out->data() + before);
      stream->avail_out = static_cast<uInt>(room);
      rc = deflate(stream, mode);
      out->resize(out->size() - stream->avail_out);
      if (rc == Z_STREAM_ERROR) status = Status::Failure(std::string(kDeflateFailed));
    } while (status.ok() && stream->avail_out == 0);
  } while (status.ok() && !content.empty());
  if (deflateReset(stream) != Z_OK && status.ok()) status = Status::Failure(std::string(kDeflateFailed));
  return status;
}

}  // namespace

size_t PackWriter::IdHash::operator()(const ObjectId& id) const {
  size_t hash = 0;
  std::memcpy(&hash, id.data(), sizeof hash);  // the bits of a SHA-1 are spread already
  return hash;
}

void PackWriter::StreamEnd::operator()(z_stream_s* stream) const {
  deflateEnd(stream);
  delete stream;
}

PackWriter::PackWriter(std::string packDirectory, int shared)
    : directory_(std::move(packDirectory)), shared_(shared) {}

PackWriter::~PackWriter() {
  drop(&pack_);
  drop(&index_);
}

void PackWriter::drop(Temporary* file) {
  if (!file->path.empty()) fileSystem().remove(kCurrentDirectory, file->path.c_str(), 0);
  forgetPath(file->heldPlace);
  *file = Temporary();
}

bool PackWriter::holds(const ObjectId& id) const { return ids_.count(id) != 0; }

Status PackWriter::add(const ObjectId& id, git_object_t type, std::string_view content) {
  if (holds(id)) return Status::OK();
  // A page's text, its trees and its commit mostly fit a small window,
  // whose stream is set up and reset in a fraction of a full one's time.
  const bool small = content.size() <= kSmallWindow;
  std::unique_ptr<z_stream_s, StreamEnd>& deflater = small ? smallDeflater_ : deflater_;
  if (!deflater) {
    std::unique_ptr<z_stream, StreamEnd> stream(new z_stream{});
    // The speed git writes loose objects at; any level and window read the
    // same.
    int rc = small ? deflateInit2(stream.get(), Z_BEST_SPEED, Z_DEFLATED, kSmallWindowBits,
                                  kSmallMemoryLevel, Z_DEFAULT_STRATEGY)
                   : deflateInit(stream.get(), Z_BEST_SPEED);
    if (rc != Z_OK) {
      stream.release();  // deflateEnd() is for a stream that was set up
      return Status::Failure(std::string(kDeflateFailed));
    }
    deflater = std::move(stream);
  }
  Object object;
  object.id = id;
  object.offset = entries_.size() + kPackHeaderSize;
  const size_t start = entries_.size();
  appendEntryHeader(&entries_, type, content.size());
  Status deflated = deflateOnto(deflater.get(), content, &entries_);
  if (!deflated.ok()) {
    entries_.resize(start);
    return deflated;
  }
  object.crc = static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(entries_.data() + start), entries_.size() - start));
  objects_.push_back(object);
  ids_.insert(id);
  return Status::OK();
}

void PackWriter::addEntry(const ObjectId& id, uint32_t crc, std::string_view entry) {
  if (holds(id)) return;
  objects_.push_back(Object{id, crc, entries_.size() + kPackHeaderSize});
  entries_ += entry;
  ids_.insert(id);
}

// Creates the temporary with O_EXCL under a random name, on the held list
// from the moment it exists, and writes the pieces to it one after another.
Status PackWriter::writeTemporary(std::string_view prefix,
                                  std::initializer_list<std::string_view> pieces, Temporary* out) {
  FileDescriptor fd;
  Status opened;
  {
    HeldPathGuard guard;
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
      out->path = directory_ + std::string(prefix) + randomSuffix();
      opened = openFile(out->path, O_WRONLY | O_CREAT | O_EXCL, kPackFileMode, &fd);
      if (!opened.isExists()) break;
    }
    if (opened.ok()) out->heldPlace = holdPath(out->path);
    if (opened.ok() && out->heldPlace < 0) opened = systemFailure("open", out->path, ENOMEM);
  }
  if (!opened.ok()) {
    if (fd.get() < 0) out->path.clear();
    drop(out);
    return opened;
  }
  Status written = Status::OK();
  for (std::string_view piece : pieces) {
    if (written.ok()) written = writeAll(fd.get(), piece, out->path);
  }
  if (fd.close() != 0 && written.ok()) written = systemFailure("close", out->path, errno);
  if (written.ok()) written = adjustSharedPermissions(out->path, shared_);
  if (!written.ok()) drop(out);
  return written;
}

Status PackWriter::writeTemporaries(std::vector<std::string>* files) {
  // Written anew after a failed flush, which cannot be trusted again.
  drop(&pack_);
  drop(&index_);
  std::string header(kPackMagic);
  appendBigEndian32(&header, kPackVersion);
  appendBigEndian32(&header, static_cast<uint32_t>(objects_.size()));
  Sha1Hasher hasher;
  hasher.update(header);
  hasher.update(entries_);
  const ObjectId packSum = hasher.finish();
  std::string trailer;
  appendId(&trailer, packSum);

  std::vector<Object> sorted = objects_;
  std::sort(sorted.begin(), sorted.end(),
            [](const Object& a, const Object& b) { return a.id < b.id; });
  std::string index(reinterpret_cast<const char*>(kIndexMagic), sizeof kIndexMagic);
  appendBigEndian32(&index, kIndexVersion);
  size_t next = 0;
  for (unsigned first = 0; first < 256; ++first) {
    while (next < sorted.size() && sorted[next].id[0] <= first) ++next;
    appendBigEndian32(&index, static_cast<uint32_t>(next));
  }
  for (const Object& object : sorted) appendId(&index, object.id);
  for (const Object& object : sorted) appendBigEndian32(&index, object.crc);
  std::string large;
  uint32_t largeCount = 0;
  for (const Object& object : sorted) {
    if (object.offset < kLargeOffset) {
      appendBigEndian32(&index, static_cast<uint32_t>(object.offset));
      continue;
    }
    appendBigEndian32(&index, static_cast<uint32_t>(kLargeOffset | largeCount++));
    appendBigEndian32(&large, static_cast<uint32_t>(object.offset >> 32));
    appendBigEndian32(&large, static_cast<uint32_t>(object.offset));
  }
  index += large;
  appendId(&index, packSum);
  hasher.begin();
  hasher.update(index);
  appendId(&index, hasher.finish());

  base_ = std::string(kPackPrefix) + objectIdHex(packSum);
  // The objects are not copied once more to go behind the header.
  Status written = writeTemporary(kPackTemporary, {header, entries_, trailer}, &pack_);
  if (written.ok()) written = writeTemporary(kIndexTemporary, {index}, &index_);
  if (!written.ok()) {
    drop(&pack_);
    drop(&index_);
    return written;
  }
  files->push_back(pack_.path);
  files->push_back(index_.path);
  return Status::OK();
}

Status PackWriter::place() {
  const std::string base = directory_ + "/" + base_;
  Status renamed = renamePath(pack_.path, base + std::string(kPackSuffix));
  if (!renamed.ok()) return renamed;
  pack_.path.clear();
  drop(&pack_);
  // A pack left without its index (the rename failed) is one no reader
  // opens; it is not removed, as it may be one with these very bytes that
  // was in place before.
  renamed = renamePath(index_.path, base + std::string(kIndexSuffix));
  if (!renamed.ok()) return renamed;
  index_.path.clear();
  drop(&index_);
  return Status::OK();
}

}  // namespace lindenmoor
