/*
 * Splits a byte stream into length-prefixed messages and writes replies framed the same way. In
 * read(), each prefix goes through readMessageLength() to size the body, which the handler gets
 * before the next prefix is taken, so messages are handled strictly in turn. All input passes
 * through one buffer, since a single system read may bring the end of one message and the start of
 * the next. On the way out, send() turns a message into bytes for sendBody(), which writes the
 * prefix before the body.
 */
#include "framing.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "logging.h"
#include "sys_files.h"

namespace lindenmoor {

namespace {

// The input buffer of bufferSize bytes over a descriptor.
class BufferedInput {
 public:
  explicit BufferedInput(int fd) : fd_(fd), buffer_(new char[bufferSize]) {}

  // Copies up to n bytes to out (or drops them when out is null). Returns the
  // count delivered, fewer than n only at end of input or on failure (then
  // *err is set to the errno value).
  size_t take(char* out, size_t n, int* err) {
    // Sets *err first, so callers may pass an uninitialized variable; a short count with *err
    // still 0 means end of input.
    size_t done = 0;
    *err = 0;
    while (done < n) {
      if (begin_ == end_ && !fill(err)) break;
      size_t chunk = std::min(n - done, end_ - begin_);
      if (out != nullptr) std::memcpy(out + done, buffer_.get() + begin_, chunk);
      begin_ += chunk;
      done += chunk;
    }
    return done;
  }

 private:
  // Runs only once the buffer is used up, as it overwrites the buffer from the start. Whatever one
  // read brings is enough, because take() comes back for more.
  bool fill(int* err) {
    for (;;) {
      ssize_t got = ::read(fd_, buffer_.get(), bufferSize);
      if (got > 0) {
        begin_ = 0;
        end_ = static_cast<size_t>(got);
        return true;
      }
      if (got == 0) return false;
      // A signal that interrupts the read is no failure, so the read is tried again.
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
  }

  int fd_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace

std::string_view logText(ByteOrder order) {
  return order == ByteOrder::LittleEndian ? "LittleEndian" : "BigEndian";
}

uint32_t readMessageLength(const unsigned char prefix[4]) {
  if (nativeEndian == ByteOrder::LittleEndian) {
    return uint32_t{prefix[0]} | uint32_t{prefix[1]} << 8 | uint32_t{prefix[2]} << 16 |
           uint32_t{prefix[3]} << 24;
  }
  return uint32_t{prefix[3]} | uint32_t{prefix[2]} << 8 | uint32_t{prefix[1]} << 16 |
         uint32_t{prefix[0]} << 24;
}

void read(int fd, const BodyHandler& handle) {
  // Lives outside the loop because it may already hold bytes of the next frame.
  BufferedInput input(fd);
  Trace.printf("IO buffer reader created with buffer size of %v.", bufferSize);
  for (;;) {
    unsigned char prefix[4];
    int err;
    if (input.take(reinterpret_cast<char*>(prefix), 4, &err) < 4) break;
    const uint64_t announced = readMessageLength(prefix);
    Trace.printf("Message size in bytes: %v", announced);
    if (announced > bufferSize) {
      Error.printf(
          "Message size of %d exceeds buffer size of %d. Message will be truncated and is "
          "unlikely to unmarshal to JSON.",
          announced, bufferSize);
    }
    // An announced 70000 keeps 65536 bytes here and leaves 4464 to be dropped below.
    const size_t kept = static_cast<size_t>(std::min<uint64_t>(announced, bufferSize));
    std::string body(kept, '\0');
    size_t arrived = input.take(body.data(), kept, &err);
    if (err == 0 && arrived == kept && announced > kept) {
      // Consume the rest of an oversize body so the next prefix lines up.
      uint64_t rest = announced - kept;
      while (rest > 0 && err == 0) {
        size_t step = static_cast<size_t>(std::min<uint64_t>(rest, bufferSize));
        size_t dropped = input.take(nullptr, step, &err);
        rest -= dropped;
        if (dropped < step) break;
      }
    }
    if (err != 0) Error.fatal(systemFailure("read", "/dev/stdin", err).description());
    Trace.printf("Read %d bytes out of announced %d.", arrived, announced);
    handle(body);
  }
  Trace.print("Stdin closed.");
}

Status writeMessageLength(std::string_view body) {
  const uint32_t length = static_cast<uint32_t>(body.size());
  unsigned char prefix[4];
  for (int i = 0; i < 4; ++i) {
    // A length of 261 gives the bytes 5, 1, 0, 0 in little-endian order and 0, 0, 1, 5 in
    // big-endian order.
    int shift = nativeEndian == ByteOrder::LittleEndian ? 8 * i : 8 * (3 - i);
    prefix[i] = static_cast<unsigned char>(length >> shift);
  }
  return writeAll(1, std::string_view(reinterpret_cast<char*>(prefix), 4), "/dev/stdout");
}

void send(const OutgoingMessage& message) { sendBody(dataToBytes(message)); }

void sendBody(std::string_view body) {
  Status wrote = writeMessageLength(body);
  if (!wrote.ok()) Error.printf("Unable to write message length to Stdout: %v", wrote);
  wrote = writeAll(1, body, "/dev/stdout");
  if (!wrote.ok()) Error.printf("Unable to write message buffer to Stdout: %v", wrote);
}

}  // namespace lindenmoor
