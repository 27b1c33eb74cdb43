#include "git_checksum_checkpoints.h"

#include <algorithm>

namespace lindenmoor {

void ChecksumCheckpoints::start(std::string_view data, size_t backgroundFrom) {
  stop();
  data_ = data;
  states_.assign(data.size() / kSpan + 1, Sha1Hasher());
  ready_ = 1;  // the state of no bytes
  stopping_ = false;
  begun_ = ended_ = false;
  limit_ = SIZE_MAX;
  backgroundFrom_ = backgroundFrom;
}

void ChecksumCheckpoints::hashAhead() {
  if (thread_.running() || stopping_ || data_.size() < backgroundFrom_) return;
  // Without a thread, stateAt() computes what it needs itself.
  thread_.start([this] { run(); });
}

void ChecksumCheckpoints::limitTo(size_t bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  limit_ = std::min(limit_, bytes);
}

void ChecksumCheckpoints::halt() {
  if (!thread_.running()) return;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  thread_.join();
}

void ChecksumCheckpoints::stop() {
  halt();
  data_ = std::string_view();
  states_.clear();
  ready_ = 0;
}

void ChecksumCheckpoints::run() {
  Sha1Hasher hasher;
  size_t from = 1;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    begun_ = true;
    from = ready_;
    hasher = states_[from - 1];
  }
  for (size_t i = from; i < states_.size(); ++i) {
    hasher.update(data_.substr((i - 1) * kSpan, kSpan));
    std::lock_guard<std::mutex> hold(mutex_);
    if (stopping_ || (i - 1) * kSpan > limit_) break;
    states_[i] = hasher;
    ready_ = i + 1;
    progressed_.notify_all();
  }
  std::lock_guard<std::mutex> hold(mutex_);
  ended_ = true;
  progressed_.notify_all();
}

bool ChecksumCheckpoints::ready(size_t at) {
  std::lock_guard<std::mutex> hold(mutex_);
  return at / kSpan < ready_;
}

// Only without a thread: the states in order from the last one ready.
void ChecksumCheckpoints::computeUpTo(size_t count) {
  for (size_t i = ready_; i < count; ++i) {
    Sha1Hasher hasher = states_[i - 1];
    hasher.update(data_.substr((i - 1) * kSpan, kSpan));
    states_[i] = hasher;
  }
  if (count > ready_) ready_ = count;
}

Sha1Hasher ChecksumCheckpoints::stateAt(size_t at) {
  size_t checkpoint = at / kSpan;
  Sha1Hasher hasher;
  size_t from = 0;
  if (thread_.running()) {
    // A thread under way gets to the checkpoint sooner than this one would,
    // hashing the same bytes beside it: it is waited for. One that has not
    // begun is not (a busy machine may not have run it yet): whatever it
    // has not reached is hashed here.
    std::unique_lock<std::mutex> hold(mutex_);
    if (begun_) progressed_.wait(hold, [this, checkpoint] { return ready_ > checkpoint || ended_; });
    size_t usable = std::min(ready_ - 1, checkpoint);
    hasher = states_[usable];
    from = usable * kSpan;
  } else {
    computeUpTo(checkpoint + 1);
    hasher = states_[checkpoint];
    from = checkpoint * kSpan;
  }
  hasher.update(data_.substr(from, at - from));
  return hasher;
}

}  // namespace lindenmoor
