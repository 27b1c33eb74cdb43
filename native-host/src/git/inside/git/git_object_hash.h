// Git object identifiers: the SHA-1 of "<type> <size>\0" and the object's
// bytes, computed with libcrypto's SHA-1 (several times faster than the
// collision-detecting one inside libgit2, which matters when every tree of
// a large index is hashed for each page), and their 40 hexadecimal digits.
#pragma once

#include <openssl/sha.h>

#include <array>
#include <string>
#include <string_view>

namespace lindenmoor {

inline constexpr size_t kObjectIdSize = 20;
using ObjectId = std::array<unsigned char, kObjectIdSize>;

// A SHA-1 computation. Its state is a plain value: a copy taken part-way
// carries on from there, so a checksum can be resumed from a point where
// two byte sequences still agree.
class Sha1Hasher {
 public:
  Sha1Hasher() { begin(); }

  void begin();
  void update(std::string_view data);
  ObjectId finish();

 private:
  SHA_CTX state_;
};

// The identifier git gives an object of that type ("blob", "tree") and
// content.
ObjectId hashGitObject(std::string_view type, std::string_view content, Sha1Hasher* hasher);

// 40 lowercase hexadecimal digits, of an identifier or of the 20 bytes at
// id (a git_oid's).
std::string objectIdHex(const ObjectId& id);
std::string objectIdHex(const unsigned char* id);

}  // namespace lindenmoor
