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
  if (std::find(open.begin(), open.end(), fd) != open.end()) return;
  open.push_back(fd);
  directories_.openNames.push_back(std::move(name));
}

Status DurableBatch::flush(Round* round) {
  Status flushed = syncPaths(round->paths, round->open, round->openNames);
  *round = Round();
  return flushed;
}

Status DurableBatch::flushFiles() { return flush(&files_); }

void DurableBatch::append(Round* into, Round* from) {
  for (std::string& path : from->paths) into->paths.push_back(std::move(path));
  into->open.insert(into->open.end(), from->open.begin(), from->open.end());
  for (std::string& name : from->openNames) into->openNames.push_back(std::move(name));
  *from = Round();
}

Status DurableBatch::flushDirectories() {
  append(&directories_, &files_);
  return flush(&directories_);
}

}  // namespace lindenmoor
