// The packs of a repository's object directory as git's freshening sees
// them: which pack holds an object, read from the packs' index files
// (".idx", versions 1 and 2), and the pack's file made fresh. A pack's
// objects are as old as its file, which is what git's repack and prune look
// at before they drop an unreachable object, except in a cruft pack (one
// with a ".mtimes" file), whose objects keep times of their own there.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "git_file_bytes.h"
#include "git_object_hash.h"

namespace lindenmoor {

// The names in a pack directory ("objects/pack") that begin with "pack-",
// and whether it held a multi-pack-index; false when it cannot be listed.
using PackNames = std::set<std::string, std::less<>>;
bool listPackNames(const std::string& packDirectory, PackNames* names,
                   bool* multiPackIndex = nullptr);

class PackDirectory {
 public:
  // packDirectory is "objects/pack"; it is listed on the first lookup.
  explicit PackDirectory(std::string packDirectory);

  // Sets the file of a pack that holds id, other than a cruft pack, to the
  // current time (once per pack), as git does when it finds that it has an
  // object already. False when no such pack holds it or none could be
  // touched: the object must then be written anew to be fresh.
  bool freshen(const ObjectId& id);

  // How many packs the directory holds (an index with its pack), cruft
  // packs among them; 0 for a directory that cannot be listed.
  size_t count();
  bool listable();

 private:
  struct Pack {
    std::string packPath;  // the ".pack" file
    std::string indexPath;
    bool cruft = false;
    bool mapped = false;   // the index was tried
    bool usable = false;   // and is one of the two formats, whole
    bool freshened = false;
    FileBytes index;
    const unsigned char* fanout = nullptr;  // 256 counts, big-endian
    const unsigned char* names = nullptr;   // the sorted identifiers
    size_t stride = 0;                      // from one identifier to the next
    uint32_t count = 0;
  };

  void list();
  bool mapIndex(Pack* pack);
  bool lists(Pack* pack, const ObjectId& id);

  std::string directory_;
  bool listed_ = false;
  bool listable_ = false;
  std::vector<Pack> packs_;
};

}  // namespace lindenmoor
