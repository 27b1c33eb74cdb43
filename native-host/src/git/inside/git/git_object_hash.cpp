// The SHA-1 functions of libcrypto's own state struct need no set-up at
// run time: the digest objects of its newer interface are fetched from a
// provider that is loaded, with its configuration file, on first use, which
// costs a process that hashes a small site's page more than the hashing.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "git_object_hash.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "ascii.h"

namespace lindenmoor {

// libcrypto's SHA-1 cannot fail on memory it was given.
void Sha1Hasher::begin() { SHA1_Init(&state_); }

void Sha1Hasher::update(std::string_view data) { SHA1_Update(&state_, data.data(), data.size()); }

ObjectId Sha1Hasher::finish() {
  ObjectId id{};
  SHA1_Final(id.data(), &state_);
  return id;
}

ObjectId hashGitObject(std::string_view type, std::string_view content, Sha1Hasher* hasher) {
  char header[32];
  size_t length = std::min(type.size(), sizeof header - 22);
  std::memcpy(header, type.data(), length);
  header[length++] = ' ';
  char* end = std::to_chars(header + length, header + sizeof header - 1, content.size()).ptr;
  *end++ = '\0';
  hasher->begin();
  hasher->update(std::string_view(header, static_cast<size_t>(end - header)));
  hasher->update(content);
  return hasher->finish();
}

std::string objectIdHex(const ObjectId& id) {
  return objectIdHex(id.data());
}

std::string objectIdHex(const unsigned char* id) {
  std::string hex(2 * kObjectIdSize, '0');
  for (size_t i = 0; i < kObjectIdSize; ++i) {
    hex[2 * i] = kHexDigits[id[i] >> 4];
    hex[2 * i + 1] = kHexDigits[id[i] & 15];
  }
  return hex;
}

}  // namespace lindenmoor
