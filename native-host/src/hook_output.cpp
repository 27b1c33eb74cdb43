/*
 * Gathers what a descriptor delivers, one read per call, first into a growing head buffer and,
 * once that is full, into a fixed ring that overwrites its oldest bytes. The accessors work from
 * the counters that readFrom advances after a successful read. The views they return point into
 * these buffers, so a later readFrom can invalidate or change them.
 */
#include "hook_output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "sys_files.h"

namespace lindenmoor {

namespace {

constexpr size_t kFirstCapacity = 1 << 16;
constexpr size_t kSmallestRead = 1 << 16;

Status readFailure(int err) {
  return Status::SystemFailure(err, "read hook output: " + systemReason(err));
}

}  // namespace

HookOutput::~HookOutput() {
  std::free(head_);
  std::free(ring_);
}

size_t HookOutput::leftOut() const { return total_ - headSize_ - ringSize_; }

std::string_view HookOutput::tailFirst() const {
  // Until the ring has filled, its bytes start at index 0; after that ringEnd_ also marks the
  // oldest byte, so the older piece starts there.
  if (ringSize_ < kKeptOutputBytes) return {ring_, ringSize_};
  return {ring_ + ringEnd_, kKeptOutputBytes - ringEnd_};
}

std::string_view HookOutput::tailSecond() const {
  if (ringSize_ < kKeptOutputBytes) return {};
  return {ring_, ringEnd_};
}

// The head grows as realloc does, so that a short output costs little.
bool HookOutput::growHead() {
  size_t capacity = std::min(std::max(2 * headCapacity_, kFirstCapacity), kKeptOutputBytes);
  char* grown = static_cast<char*>(std::realloc(head_, capacity));
  // A failed realloc leaves the old block valid, so head_ is replaced only on success.
  if (grown == nullptr) return false;
  head_ = grown;
  headCapacity_ = capacity;
  return true;
}

Status HookOutput::readFrom(int fd, size_t* got) {
  *got = 0;
  char* into;
  size_t room;
  bool toHead = headSize_ < kKeptOutputBytes;
  if (toHead) {
    if (headCapacity_ - headSize_ < kSmallestRead && headCapacity_ < kKeptOutputBytes &&
        !growHead()) {
      return readFailure(ENOMEM);
    }
    into = head_ + headSize_;
    room = headCapacity_ - headSize_;
  } else {
    if (ring_ == nullptr) {
      ring_ = static_cast<char*>(std::malloc(kKeptOutputBytes));
      if (ring_ == nullptr) return readFailure(ENOMEM);
    }
    into = ring_ + ringEnd_;
    // Stopping at the buffer's end keeps the read contiguous. ringEnd_ stays below the capacity,
    // so room is never 0, which would pass for end of file.
    room = kKeptOutputBytes - ringEnd_;
  }
  ssize_t count = ::read(fd, into, room);
  if (count < 0) return readFailure(errno);
  size_t n = static_cast<size_t>(count);
  *got = n;
  total_ += n;
  if (toHead) {
    headSize_ += n;
  } else {
    // With 100 bytes of room, a read of 100 brings ringEnd_ back to 0.
    ringEnd_ = (ringEnd_ + n) % kKeptOutputBytes;
    ringSize_ = std::min(ringSize_ + n, kKeptOutputBytes);
  }
  return Status::OK();
}

std::string HookOutput::lastBytes(size_t n) const {
  // The end lies in the ring's two pieces, and before them in the head.
  std::string_view pieces[] = {head(), tailFirst(), tailSecond()};
  std::string last;
  // Goes from newest piece to oldest, so each is put in front.
  for (int i = 2; i >= 0 && last.size() < n; --i) {
    std::string_view piece = pieces[i];
    size_t take = std::min(piece.size(), n - last.size());
    last.insert(0, piece.substr(piece.size() - take));
  }
  return last;
}

std::string HookOutput::note() const {
  size_t omitted = leftOut();
  if (omitted == 0) return std::string();
  return "\n[... " + std::to_string(omitted) + " bytes of the hook's output left out here (" +
          std::to_string(total_) + " in all; the first and the last " +
          std::to_string(kKeptOutputBytes) + " are kept) ...]\n";
}

}  // namespace lindenmoor
