// The order in which new files become durable, as rounds of flushes. Each
// round flushes, side by side (one round however many), every file and
// directory added since the round before; then the placements added before
// it take their names, in the order added, and add the directories that
// received the names to the next round. So a file never has its name before
// its bytes are on the disk, and a name lasts once the round after its
// placement is done. A placement added after a round waits for the next:
// that is how one name waits for another to last (a branch for its index).
//
//   DurableBatch batch;
//   batch.addFile(temporary);      // its bytes, for the round to come
//   batch.addPlacement(&rename);   // the rename that waits for them
//   Status s = batch.flush();      // bytes on the disk, then the rename
//   s = batch.flush();             // the rename's directory
//
// A round that fails fails the batch: every placement still waiting is
// given up, and later rounds flush nothing, since a flush that failed once
// cannot be trusted when tried again. A placement that fails gives up the
// ones after it in its round; the next round still flushes the directories
// of the names taken before it.
#pragma once

#include <string>
#include <vector>

#include "status.h"

namespace lindenmoor {

class DurableBatch;

// A file that takes its name only once its bytes are on the disk. Its bytes
// are added to the batch by whoever adds it; the batch holds no ownership.
class Placement {
 public:
  // Gives the file its name (its bytes are on the disk now) and adds the
  // directory that received it, and whatever must reach the disk with that
  // directory, to the batch's next round.
  virtual Status place(DurableBatch* batch) = 0;
  // Gives the file up without a name: the round that was to make its bytes
  // durable failed (why), or a placement before it did.
  virtual void abandon(const Status& why) = 0;

 protected:
  ~Placement() = default;
};

// A new version of a file, written beside it under a name of its own, that
// takes the file's name in a batch: a page's new text.
class WaitingFile : public Placement {
 public:
  // The name it waits under in the file's directory, where it can be read
  // until it takes the file's name.
  virtual const std::string& waitingName() const = 0;
  // Adds its bytes to batch's next round, and itself to take the file's name
  // after that round.
  virtual void addTo(DurableBatch* batch) = 0;

 protected:
  ~WaitingFile() = default;
};

class DurableBatch {
 public:
  // A file whose bytes the next round flushes: by path, or open (the
  // descriptor stays the caller's, open until then; name is for failures).
  void addFile(std::string path);
  void addOpenFile(int fd, std::string name);
  // A directory whose entries must last. Added twice to a round, flushed once.
  void addDirectory(std::string path);
  void addOpenDirectory(int fd, std::string name);
  // Takes its name after the next round; its bytes must be added by then.
  void addPlacement(Placement* placement);

  // One round: flushes what was added since the last, then has the
  // placements waiting for it take their names; the first failure of
  // either is given back. Nothing to flush costs no flush. Once a round
  // failed, every later one gives back its failure.
  Status flush();

 private:
  struct Round {
    std::vector<std::string> paths;
    std::vector<int> open;
    std::vector<std::string> openNames;
  };
  void abandonWaiting(const Status& why);

  Round files_;
  Round directories_;
  std::vector<Placement*> waiting_;
  Status failure_;
};

}  // namespace lindenmoor
