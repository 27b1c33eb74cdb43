// Git object identifiers: the SHA-1 of "<type> <size>\0" and the object's
// bytes, computed with libcrypto's SHA-1 (several times faster than the
// collision-detecting one inside libgit2, which matters when every tree of
// a large index is hashed for each page).
#pragma once

#include <openssl/evp.h>

#include <array>
#include <string>
#include <string_view>

namespace lindenmoor {

using ObjectId = std::array<unsigned char, 20>;

// A reusable SHA-1 computation; one per sequence of hashes saves setting up
// the digest for each.
class Sha1Hasher {
 public:
  Sha1Hasher();
  ~Sha1Hasher();
  Sha1Hasher(const Sha1Hasher&) = delete;
  Sha1Hasher& operator=(const Sha1Hasher&) = delete;

  void begin();
  void update(std::string_view data);
  ObjectId finish();

 private:
  EVP_MD_CTX* context_;
  EVP_MD* digest_;
};

// The identifier git gives an object of that type ("blob", "tree") and
// content.
ObjectId hashGitObject(std::string_view type, std::string_view content, Sha1Hasher* hasher);

// 40 lowercase hexadecimal digits.
std::string objectIdHex(const ObjectId& id);

}  // namespace lindenmoor
