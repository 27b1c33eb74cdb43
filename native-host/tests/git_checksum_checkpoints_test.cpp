#include "git/git_checksum_checkpoints.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace lindenmoor {
namespace {

constexpr size_t kSpan = ChecksumCheckpoints::kSpan;

std::string sample(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 9));
  return bytes;
}

ObjectId hashOf(std::string_view bytes) {
  Sha1Hasher hasher;
  hasher.update(bytes);
  return hasher.finish();
}

// With the thread and without, on a checkpoint and between two, the state
// is that of the bytes before the place.
TEST(ChecksumCheckpointsTest, AStateIsTheHashOfTheBytesBeforeIt) {
  const std::string data = sample(5 * kSpan + 123);
  for (size_t backgroundFrom : {size_t{0}, data.size() + 1}) {
    ChecksumCheckpoints checkpoints;
    checkpoints.start(data, backgroundFrom);
    checkpoints.hashAhead();
    for (size_t at : {size_t{0}, size_t{1}, kSpan, 3 * kSpan + 7, data.size()}) {
      EXPECT_EQ(checkpoints.stateAt(at).finish(), hashOf(std::string_view(data).substr(0, at)))
          << "at " << at << ", thread from " << backgroundFrom;
    }
  }
}

// Left alone, with no limit said, the thread works out every checkpoint: a
// new version's checksum finds them ready wherever it departs. It starts
// from what is ready already.
TEST(ChecksumCheckpointsTest, TheThreadGoesThroughTheWholeData) {
  const std::string data = sample(64 * kSpan);
  ChecksumCheckpoints checkpoints;
  checkpoints.start(data, 0);
  EXPECT_EQ(checkpoints.stateAt(3 * kSpan).finish(), hashOf(std::string_view(data).substr(0, 3 * kSpan)));
  checkpoints.hashAhead();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!checkpoints.ready(data.size()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(checkpoints.ready(data.size()));
  EXPECT_EQ(checkpoints.stateAt(data.size()).finish(), hashOf(data));
}

// A state past the limit said is still had once the thread has stopped
// there (it is waited for while under way, never beyond its end).
TEST(ChecksumCheckpointsTest, AStatePastTheLimitIsHadAfterTheThreadStops) {
  const std::string data = sample(16 * kSpan + 5);
  ChecksumCheckpoints checkpoints;
  checkpoints.start(data, 0);
  checkpoints.limitTo(2 * kSpan);
  checkpoints.hashAhead();
  for (size_t at : {3 * kSpan + 1, data.size()}) {
    EXPECT_EQ(checkpoints.stateAt(at).finish(), hashOf(std::string_view(data).substr(0, at))) << at;
  }
}

}  // namespace
}  // namespace lindenmoor
