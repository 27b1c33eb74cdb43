// The post-commit hook's combined output as the host keeps it for the log:
// whole when it is small, else its first and its last kKeptOutputBytes
// with a note of how much was left out between them. Memory stays bounded
// whatever the hook prints (a hook that prints a gigabyte costs the same as
// one that prints eight megabytes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "status.h"

namespace lindenmoor {

// Enough for every message of a real render and publish run, and for the
// start and the end of a runaway one, where its failure usually shows.
inline constexpr size_t kKeptOutputBytes = 4 << 20;

class HookOutput {
 public:
  HookOutput() = default;
  ~HookOutput();
  HookOutput(const HookOutput&) = delete;
  HookOutput& operator=(const HookOutput&) = delete;

  // Reads once from fd into the kept output; *got is the number of bytes
  // read, 0 at end of file. A failure carries read(2)'s errno value (EINTR
  // among them), or ENOMEM when no memory could be had.
  Status readFrom(int fd, size_t* got);

  // How many bytes were read and how many of them are not kept.
  size_t total() const { return total_; }
  size_t leftOut() const;

  // The kept output in order: the start, the note of what was left out (empty
  // when nothing was), and the end in two pieces (the ring may wrap).
  std::string_view head() const { return {head_, headSize_}; }
  std::string note() const;
  std::string_view tailFirst() const;
  std::string_view tailSecond() const;

  // The last n bytes read (fewer when fewer were), as far as they are kept.
  std::string lastBytes(size_t n) const;

 private:
  bool growHead();

  char* head_ = nullptr;
  size_t headSize_ = 0;
  size_t headCapacity_ = 0;
  // The latest bytes after the head is full, kept in a ring: ringEnd_ is
  // where the next byte goes, ringSize_ how much of the ring holds output.
  char* ring_ = nullptr;
  size_t ringEnd_ = 0;
  size_t ringSize_ = 0;
  size_t total_ = 0;
};

}  // namespace lindenmoor
