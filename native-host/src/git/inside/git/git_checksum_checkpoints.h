// The SHA-1 states of a file's bytes at every multiple of a span, from which
// the checksum of a new version that shares the file's first bytes takes
// up. For a large file they can be computed ahead on a thread of their own,
// so that whoever writes the new version finds most of them ready; the
// file's bytes must stay as they are meanwhile.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

#include "git_object_hash.h"
#include "small_thread.h"

namespace lindenmoor {

class ChecksumCheckpoints {
 public:
  static constexpr size_t kSpan = 64 * 1024;

  ChecksumCheckpoints() = default;
  ~ChecksumCheckpoints() { stop(); }
  ChecksumCheckpoints(const ChecksumCheckpoints&) = delete;
  ChecksumCheckpoints& operator=(const ChecksumCheckpoints&) = delete;

  // Begins on data (which must outlive this object or the next start() or
  // stop()). Data of backgroundFrom bytes or more may be hashed ahead.
  void start(std::string_view data, size_t backgroundFrom);
  // From now on the states are worked out on a thread of their own, when
  // the data is large enough: best while the caller's own thread waits (a
  // thread started beside busy work may have to share its processor).
  void hashAhead();
  // Lets the thread go, its work unfinished, and forgets the data.
  void stop();
  // Says that no state past the first bytes of the data will be asked for:
  // the thread stops there.
  void limitTo(size_t bytes);
  // Lets the thread go and keeps what it computed: once a new version's
  // checksum has taken up, the rest is not needed.
  void halt();

  bool empty() const { return data_.empty() && states_.empty(); }

  // The state after the first at bytes of the data (at <= its size).
  Sha1Hasher stateAt(size_t at);

  // Whether the checkpoint that stateAt(at) starts from is worked out.
  bool ready(size_t at);

 private:
  void computeUpTo(size_t count);
  void run();

  std::string_view data_;
  std::vector<Sha1Hasher> states_;  // states_[i]: after data_[0, i * kSpan)
  size_t ready_ = 0;                // of states_, under mutex_ while the thread runs
  bool stopping_ = false;
  bool begun_ = false;  // the thread has run; under mutex_
  bool ended_ = false;  // and is done: at its limit, the end or stopped
  size_t limit_ = SIZE_MAX;         // under mutex_
  size_t backgroundFrom_ = SIZE_MAX;
  std::mutex mutex_;
  std::condition_variable progressed_;
  SmallThread thread_;
};

}  // namespace lindenmoor
