// The SHA-1 functions of libcrypto's own state struct need no set-up at
// run time: the digest objects of its newer interface are fetched from a
// provider that is loaded, with its configuration file, on first use, which
// costs a process that hashes a small site's page more than the hashing.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "git_object_hash.h"

#include <cstdio>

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
  char header[64];
  int length = std::snprintf(header, sizeof header, "%.*s %zu", static_cast<int>(type.size()),
                             type.data(), content.size());
  hasher->begin();
  hasher->update(std::string_view(header, static_cast<size_t>(length) + 1));  // with its NUL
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
