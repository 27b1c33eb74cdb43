// The big-endian numbers of git's binary files (index, pack index).
#pragma once

#include <cstdint>

namespace lindenmoor {

inline uint32_t bigEndian32(const void* p) {
  const auto* u = static_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

}  // namespace lindenmoor
