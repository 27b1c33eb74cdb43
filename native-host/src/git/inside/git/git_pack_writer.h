// A batch's new objects as one pack, the way git stores what it receives:
// a version 2 pack of whole objects (each deflated on its own, no deltas)
// and its version 2 index (fanout, sorted identifiers, CRC32s, offsets, the
// pack's checksum and its own). Both are written to temporary files in
// objects/pack, and put in place by renames that give the index its name
// last, since readers find a pack by its index. Flushing is the caller's:
// the temporaries' bytes before place(), objects/pack after it, each in a
// round the caller flushes anyway.
#pragma once

#include <git2.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "git_object_hash.h"
#include "status.h"

struct z_stream_s;  // zlib's deflate state

namespace lindenmoor {

class PackWriter {
 public:
  // packDirectory is the repository's "objects/pack"; shared is its
  // core.sharedRepository (see git_shared_permissions.h), which the files
  // follow, read-only as git makes packs.
  PackWriter(std::string packDirectory, int shared = 0);
  // Removes the temporary files of a pack that was not put in place.
  ~PackWriter();
  PackWriter(const PackWriter&) = delete;
  PackWriter& operator=(const PackWriter&) = delete;

  // Deflates the object (id is its identifier) into the pack being
  // gathered in memory. An object the pack holds already is left out.
  Status add(const ObjectId& id, git_object_t type, std::string_view content);
  // An entry as another pack of whole objects holds it (its header and
  // its deflated bytes, and their CRC32), taken over as it is.
  void addEntry(const ObjectId& id, uint32_t crc, std::string_view entry);
  bool holds(const ObjectId& id) const;
  size_t objectCount() const { return objects_.size(); }
  // The bytes of the pack so far.
  size_t size() const { return entries_.size(); }

  // Writes the pack and its index to temporary files beside their places
  // and gives their paths, whose bytes the caller then flushes. Called
  // again (their flush failed), it writes new ones in their place.
  Status writeTemporaries(std::vector<std::string>* files);
  // Renames the pack and then its index into place. objects/pack must be
  // flushed afterwards for the names to last.
  Status place();

  const std::string& directory() const { return directory_; }
  // "pack-<its checksum>" in objects/pack, once writeTemporaries() is done.
  const std::string& baseName() const { return base_; }

 private:
  struct Object {
    ObjectId id;
    uint32_t crc = 0;
    uint64_t offset = 0;  // from the start of the pack
  };
  struct Temporary {
    std::string path;
    int heldPlace = -1;  // on the held list (held_paths.h)
  };
  struct IdHash {
    size_t operator()(const ObjectId& id) const;
  };
  struct StreamEnd {
    void operator()(z_stream_s* stream) const;
  };

  Status writeTemporary(std::string_view prefix, std::initializer_list<std::string_view> pieces,
                        Temporary* out);
  static void drop(Temporary* file);

  std::string directory_;
  int shared_ = 0;
  std::string entries_;  // the pack's objects, without its header and trailer
  std::vector<Object> objects_;
  std::unordered_set<ObjectId, IdHash> ids_;
  // One deflate stream for objects that fit a small window, one for the
  // rest, each set up on first use.
  std::unique_ptr<z_stream_s, StreamEnd> smallDeflater_;
  std::unique_ptr<z_stream_s, StreamEnd> deflater_;
  std::string base_;
  Temporary pack_;
  Temporary index_;
};

}  // namespace lindenmoor
