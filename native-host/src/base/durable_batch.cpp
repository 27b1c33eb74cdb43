/*
 * Collects files, directories and waiting placements, and on each flush syncs the first two in one
 * call before the placements take their names. A placement is handed the batch itself, so what it
 * adds while taking its name lands in the emptied lists and belongs to the next flush. Only a
 * failed sync is kept in failure_; a failed placement is returned once and leaves later flushes
 * working.
 */
#include "durable_batch.h"

#include <algorithm>
#include <utility>

#include "sys_files.h"

namespace lindenmoor {

void DurableBatch::addFile(std::string path) { files_.paths.push_back(std::move(path)); }

void DurableBatch::addOpenFile(int fd, std::string name) {
  files_.open.push_back(fd);
  files_.openNames.push_back(std::move(name));
}

void DurableBatch::addDirectory(std::string path) {
  std::vector<std::string>& paths = directories_.paths;
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
}

void DurableBatch::addOpenDirectory(int fd, std::string name) {
  std::vector<int>& open = directories_.open;
  // Returns before either list grows, since open and openNames must stay matched index by index.
  if (std::find(open.begin(), open.end(), fd) != open.end()) return;
  open.push_back(fd);
  directories_.openNames.push_back(std::move(name));
}

void DurableBatch::addPlacement(Placement* placement) { waiting_.push_back(placement); }

void DurableBatch::abandonWaiting(const Status& why) {
  std::vector<Placement*> waiting = std::move(waiting_);
  waiting_.clear();
  for (Placement* placement : waiting) placement->abandon(why);
}

Status DurableBatch::flush() {
  Round round = std::move(directories_);
  for (std::string& path : files_.paths) round.paths.push_back(std::move(path));
  round.open.insert(round.open.end(), files_.open.begin(), files_.open.end());
  for (std::string& name : files_.openNames) round.openNames.push_back(std::move(name));
  files_ = Round();
  directories_ = Round();
  if (failure_.ok() && !(round.paths.empty() && round.open.empty())) {
    failure_ = syncPaths(round.paths, round.open, round.openNames);
  }
  if (!failure_.ok()) {
    abandonWaiting(failure_);
    return failure_;
  }
  // Placements added while these take their names wait for the next round.
  std::vector<Placement*> due = std::move(waiting_);
  // A moved-from vector has no promised contents, so it is cleared before place() can add to it.
  waiting_.clear();
  for (size_t i = 0; i < due.size(); ++i) {
    Status placed = due[i]->place(this);
    if (placed.ok()) continue;
    for (size_t j = i + 1; j < due.size(); ++j) due[j]->abandon(placed);
    return placed;
  }
  return Status::OK();
}

}  // namespace lindenmoor
