// The bytes of a file read whole: mapped from the file, or held in memory.
// A mapping is private: the bytes may be changed in place (each page is
// copied when first written) and the file never sees it. Mapping costs a
// large file a fraction of reading it into new memory, and of giving that
// memory back. Should another program cut the file short in place while it
// is mapped, what is gone reads as zeros and cutMappingReads() counts it
// (held_paths.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "status.h"

namespace lindenmoor {

class FileBytes {
 public:
  FileBytes() = default;
  explicit FileBytes(std::string bytes) : held_(std::move(bytes)) {}
  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&& other) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();

  // Maps the size bytes of the open file fd (named path, for the failure
  // text); an empty file gives no bytes.
  static Status map(int fd, size_t size, const std::string& path, FileBytes* out);

  char* data() { return mapped_ != nullptr ? mapped_ : held_.data(); }
  const char* data() const { return mapped_ != nullptr ? mapped_ : held_.data(); }
  size_t size() const { return mapped_ != nullptr ? mappedSize_ : held_.size(); }
  bool empty() const { return size() == 0; }
  operator std::string_view() const { return {data(), size()}; }

 private:
  void unmap();

  std::string held_;
  char* mapped_ = nullptr;
  size_t mappedSize_ = 0;
  int watch_ = -1;
};

}  // namespace lindenmoor
