// The order in which new files become durable: every file's bytes are
// flushed first (side by side, one round however many), then the files take
// their names (the caller's renames, between the two calls), then the
// directories that received the names are flushed (side by side, each once).
// A file never has its name on the disk before its bytes, and nothing the
// batch holds is durable before flushDirectories() has returned OK.
//
//   DurableBatch batch;
//   batch.addFile(temporary);             // as many as there are
//   Status s = batch.flushFiles();        // round one
//   ... rename each temporary into place, batch.addDirectory(its directory)
//   s = batch.flushDirectories();         // round three
#pragma once

#include <string>
#include <vector>

#include "status.h"

namespace lindenmoor {

class DurableBatch {
 public:
  // A file whose bytes must be on the disk before it takes its name: by
  // path, or open (the descriptor stays the caller's; name is for failures).
  void addFile(std::string path);
  void addOpenFile(int fd, std::string name);
  // A directory whose entries must last. Added twice, flushed once.
  void addDirectory(std::string path);
  void addOpenDirectory(int fd, std::string name);

  // Flushes the files added so far. After a failure nothing of the batch
  // may take its name: a flush that failed once cannot be trusted again.
  Status flushFiles();
  // Flushes the directories added so far, and side by side with them the
  // files added since flushFiles(): files written once the first round was
  // on the disk, whose names come later (in a batch of their own), and
  // which cost no round of their own this way.
  Status flushDirectories();

 private:
  struct Round {
    std::vector<std::string> paths;
    std::vector<int> open;
    std::vector<std::string> openNames;
  };
  static void append(Round* into, Round* from);
  Status flush(Round* round);

  Round files_;
  Round directories_;
};

}  // namespace lindenmoor
