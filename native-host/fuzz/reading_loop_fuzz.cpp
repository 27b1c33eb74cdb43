// The reading loop over an arbitrary byte stream. The stream goes through a
// sequenced-packet socket in chunks whose sizes the first input byte picks,
// so that each read(2) of the loop returns at most one chunk and frames are
// split and joined at every possible place. A plain model of the framing says
// which bodies must come out; the loop must hand on exactly those, in order,
// none longer than bufferSize, and end when the stream ends.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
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

// Chunk sizes: all bufferSize for a small first byte, else pseudo-random
// sizes from 1 to 16 times the byte.
void writeInChunks(int fd, std::string_view stream, uint8_t pattern) {
  uint32_t state = 0x9E3779B9u ^ pattern;
  while (!stream.empty()) {
    size_t chunk = bufferSize;
    if (pattern >= 16) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      chunk = 1 + state % (16u * pattern);
    }
    chunk = std::min(chunk, stream.size());
    Status wrote = writeAll(fd, stream.substr(0, chunk), "socket");
    FUZZ_CHECK(wrote.ok(), wrote.description());
    stream.remove_prefix(chunk);
  }
}

}  // namespace
}  // namespace lindenmoor

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lindenmoor::quietLogging();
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
  std::thread feeder([&writer, stream, pattern] {
    writeInChunks(writer.get(), stream, pattern);
    writer.close();  // the end of the stream
  });

  std::vector<std::string> handed;
  read(reader.get(), [&handed](std::string_view body) {
    FUZZ_CHECK(body.size() <= bufferSize, "body longer than bufferSize");
    handed.emplace_back(body);
  });
  feeder.join();

  std::vector<std::string> expected = expectedBodies(stream);
  FUZZ_CHECK(handed.size() == expected.size(), "number of bodies");
  for (size_t i = 0; i < expected.size(); ++i) {
    FUZZ_CHECK(handed[i] == expected[i], "body " + std::to_string(i));
  }
  return 0;
}
