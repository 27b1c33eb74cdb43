// Chrome native messaging frames: a 4-byte length in the machine's byte
// order (nativeEndian), then that many bytes of JSON. read() runs the input
// loop over standard input; send() writes one reply frame to standard output.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <string_view>

#include "message.h"
#include "status.h"

namespace lindenmoor {

inline constexpr size_t bufferSize = 65536;

enum class ByteOrder { LittleEndian, BigEndian };

// The machine's byte order, in which length prefixes are read and written.
inline constexpr ByteOrder nativeEndian =
    std::endian::native == std::endian::little ? ByteOrder::LittleEndian : ByteOrder::BigEndian;

// "LittleEndian" or "BigEndian", as the log names the byte order.
std::string_view logText(ByteOrder order);

using BodyHandler = std::function<void(std::string_view body)>;

// Reads frames from fd until its input ends, handing each body (at most
// bufferSize bytes, the missing tail of a cut-off body zero) to handle
// before reading on. A read failure inside a body ends the process.
void read(int fd, const BodyHandler& handle);

// The length in a prefix, read in nativeEndian order.
uint32_t readMessageLength(const unsigned char prefix[4]);

// Writes a reply frame to standard output: the length prefix and the body,
// each in one write.
void send(const OutgoingMessage& message);

// The same for a reply body already in its JSON form.
void sendBody(std::string_view body);

// Writes the body's length to standard output as a 4-byte prefix in
// nativeEndian order, in one write.
Status writeMessageLength(std::string_view body);

}  // namespace lindenmoor
