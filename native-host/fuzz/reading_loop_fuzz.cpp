// The reading loop over an arbitrary byte stream. The stream goes through a
// sequenced-packet socket in chunks whose sizes the first input byte picks
// (queued up front, the rest written by a helper thread when the socket is full),
// so that each read(2) of the loop returns at most one chunk and frames are
// split and joined at every possible place. A plain model of the framing says
// which bodies must come out; the loop must hand on exactly those, in order,
// none longer than bufferSize, and end when the stream ends.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <mutex>
#include <thread>
#include <vector>

#include "framing.h"
#include "fuzz_support.h"
#include "sys_files.h"

namespace lindenmoor {
namespace {

std::vector<std::string> expectedBodies(std::string_view stream) {
  std::vector<std::string> bodies;
  size_t pos = 0;
  while (stream.size() - pos >= 4) {
    uint32_t announced;
    std::memcpy(&announced, stream.data() + pos, 4);  // the machine's own byte order
    pos += 4;
    size_t kept = std::min<size_t>(announced, bufferSize);
    std::string body(kept, '\0');
    size_t arrived = std::min(kept, stream.size() - pos);
    std::memcpy(body.data(), stream.data() + pos, arrived);
    pos += std::min<size_t>(announced, stream.size() - pos);
    bodies.push_back(std::move(body));
  }
  return bodies;
}

// Splits the stream into chunks: all of bufferSize for a small first byte,
// else of pseudo-random sizes from 1 to 16 times the byte.
std::vector<std::string_view> chunksOf(std::string_view stream, uint8_t pattern) {
  std::vector<std::string_view> chunks;
  uint32_t state = 0x9E3779B9u ^ pattern;
  while (!stream.empty()) {
    size_t size = bufferSize;
    if (pattern >= 16) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      size = 1 + state % (16u * pattern);
    }
    size = std::min(size, stream.size());
    chunks.push_back(stream.substr(0, size));
    stream.remove_prefix(size);
  }
  return chunks;
}

// Queues as many chunks as the socket takes without blocking; returns how
// many it took.
size_t queueChunks(int fd, const std::vector<std::string_view>& chunks) {
  size_t queued = 0;
  while (queued < chunks.size()) {
    const std::string_view chunk = chunks[queued];
    ssize_t sent = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno == EAGAIN) break;
    FUZZ_CHECK(sent == static_cast<ssize_t>(chunk.size()), "send");
    ++queued;
  }
  return queued;
}

void writeChunks(int fd, const std::vector<std::string_view>& chunks, size_t first) {
  for (size_t i = first; i < chunks.size(); ++i) {
    Status wrote = writeAll(fd, chunks[i], "socket");
    FUZZ_CHECK(wrote.ok(), wrote.description());
  }
}

// One writer thread for the whole run, for streams of more chunks than the
// socket queues at once (a thread per input would cost more than the input
// itself): it writes the rest of the chunks it is given and then closes the
// writing end, which is the end of the stream for the loop.
class Feeder {
 public:
  Feeder() : thread_([this] { serve(); }) { thread_.detach(); }

  void feed(FileDescriptor writer, const std::vector<std::string_view>* chunks, size_t first) {
    std::lock_guard<std::mutex> hold(mutex_);
    writer_ = std::move(writer);
    chunks_ = chunks;
    first_ = first;
    pending_ = true;
    wake_.notify_all();
  }

  void waitUntilDone() {
    std::unique_lock<std::mutex> hold(mutex_);
    wake_.wait(hold, [this] { return !pending_; });
  }

 private:
  void serve() {
    for (;;) {
      std::unique_lock<std::mutex> hold(mutex_);
      wake_.wait(hold, [this] { return pending_; });
      FileDescriptor writer = std::move(writer_);
      hold.unlock();
      writeChunks(writer.get(), *chunks_, first_);
      writer.close();
      hold.lock();
      pending_ = false;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;
  FileDescriptor writer_;
  const std::vector<std::string_view>* chunks_ = nullptr;
  size_t first_ = 0;
  std::thread thread_;
};

Feeder* feeder;

}  // namespace
}  // namespace lindenmoor

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lindenmoor::quietLogging();
  lindenmoor::feeder = new lindenmoor::Feeder;  // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lindenmoor;
  if (size == 0) return 0;
  const uint8_t pattern = data[0];
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  int ends[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
  FileDescriptor reader(ends[0]);
  FileDescriptor writer(ends[1]);
  const std::vector<std::string_view> chunks = chunksOf(stream, pattern);
  const size_t queued = queueChunks(writer.get(), chunks);
  const bool fed = queued < chunks.size();
  if (fed) {
    feeder->feed(std::move(writer), &chunks, queued);
  } else {
    writer.close();  // the end of the stream
  }

  std::vector<std::string> handed;
  read(reader.get(), [&handed](std::string_view body) {
    FUZZ_CHECK(body.size() <= bufferSize, "body longer than bufferSize");
    handed.emplace_back(body);
  });
  if (fed) feeder->waitUntilDone();

  std::vector<std::string> expected = expectedBodies(stream);
  FUZZ_CHECK(handed.size() == expected.size(), "number of bodies");
  for (size_t i = 0; i < expected.size(); ++i) {
    FUZZ_CHECK(handed[i] == expected[i], "body " + std::to_string(i));
  }
  return 0;
}
