// Writing an index file into a lock file (or its replacement). For a large
// index the bytes go out on a thread of their own while the checksum, which
// comes last, is computed beside them: the two cost about the same, and
// each half the time of both. The disk is set to work on the bytes every few
// megabytes, so that the flush that follows finds less left to write.
#pragma once

#include "git_index_file.h"
#include "git_lock_file.h"
#include "status.h"

namespace lindenmoor {

// Writes the index's file bytes (GitIndex::serialize()) into file, which is
// open for writing; the index must not change meanwhile.
Status writeIndexFile(const GitIndex& index, LockFile* file);

}  // namespace lindenmoor
