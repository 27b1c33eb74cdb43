// Loose objects written as one batch, each as durable as one written alone:
// every object is deflated into a temporary file beside the others, all of
// them are flushed to the disk together (a round of a DurableBatch), and
// only then renamed into place, after which the directories that received
// them are flushed together (the batch's next round). An object never
// becomes visible before its bytes are on the disk, and a batch costs two
// rounds of flushes however many objects it holds, which it shares with
// whatever else the DurableBatch holds.
//
// Where the repository has room for another pack (see packLimit), the
// objects go in one pack of their own instead (git_pack_writer.h), in the
// same two rounds: two files and one directory to flush, where loose
// objects are a file each and a directory each. Objects too large to be
// gathered in memory stay loose beside it.
#pragma once

#include <git2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "git_object_hash.h"
#include "durable_batch.h"
#include "git_pack_writer.h"
#include "git_packs.h"
#include "status.h"
#include "sys_files.h"

struct z_stream_s;  // zlib's deflate state

namespace lindenmoor {

class LooseObjectBatch final : public Placement {
 public:
  // odb answers which objects exist already; objectsDirectory is the
  // repository's "objects" directory; shared is its core.sharedRepository
  // (see git_shared_permissions.h), which new files and directories follow.
  // The objects go in a pack while objects/pack holds fewer than packLimit
  // packs (RepositorySettings::packLimit); 0 keeps them loose.
  LooseObjectBatch(git_odb* odb, std::string objectsDirectory, int shared = 0, int packLimit = 0);
  // Removes the temporary files of objects that were not written.
  ~LooseObjectBatch();
  LooseObjectBatch(const LooseObjectBatch&) = delete;
  LooseObjectBatch& operator=(const LooseObjectBatch&) = delete;

  // Prepares the object unless the repository or the batch has it already;
  // gives its identifier either way.
  Status add(git_object_t type, std::string_view content, git_oid* id);

  // Whether the repository or the batch holds the object already. One the
  // repository holds is made fresh, as git does when it finds that it has
  // an object: its loose file, or else its pack's file, gets the current
  // time, so that a prune or repack running meanwhile keeps it (and what
  // it refers to) until the commit that reuses it is in place. One that
  // cannot be made so, being only in a cruft pack, another repository's
  // objects or a pack that cannot be touched, counts as missing, and is
  // written anew.
  bool has(const ObjectId& id);

  // Adds the bytes of every object prepared so far to batch's next round,
  // and their renames to the placements after it: the objects' directories
  // then go to the round after that. The pack of the objects gathered in
  // one is written here; should that fail, the placement fails.
  void addTo(DurableBatch* batch);

  // The objects prepared so far put in place, durably, in a batch of their
  // own.
  Status write();

  // Placement: renames the objects into place.
  Status place(DurableBatch* batch) override;
  // Leaves the objects to the destructor, which removes their files.
  void abandon(const Status& why) override;

 private:
  struct Pending {
    std::string temporaryPath;  // written and closed, not yet flushed
    int heldPlace = -1;         // its place on the held list (held_paths.h)
    std::string directory;      // objects/xx
    std::string path;           // objects/xx/<38 hex digits>
    bool newDirectory = false;  // objects/xx was made for it
  };

  Status prepare(const ObjectId& id, std::string_view type, std::string_view content);
  // The pack the object goes in, or null where it goes loose.
  PackWriter* packFor(std::string_view content);
  bool freshen(const ObjectId& id, const std::string& loosePath);

  // One deflate stream for every object of the batch: setting one up costs
  // more than deflating a small object.
  struct StreamEnd {
    void operator()(z_stream_s* stream) const;
  };

  git_odb* odb_;
  std::string objects_;
  int shared_ = 0;
  Sha1Hasher hasher_;
  std::unique_ptr<z_stream_s, StreamEnd> deflater_;
  std::vector<Pending> pending_;
  size_t registered_ = 0;  // the first of pending_ whose bytes a batch flushes
  PackDirectory packs_;
  int packLimit_ = 0;
  bool loose_ = false;  // no pack for this batch: found so once
  std::unique_ptr<PackWriter> pack_;     // the objects gathered in a pack
  std::unique_ptr<PackWriter> written_;  // its files, waiting for their round
  Status packFailure_;                   // why they could not be written
  size_t packsWritten_ = 0;
};

}  // namespace lindenmoor
