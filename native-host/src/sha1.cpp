#include "sha1.h"

#include <openssl/evp.h>

namespace lindenmoor {

Sha1Digest sha1(std::string_view data) {
  Sha1Digest digest{};
  unsigned int size = 0;
  // EVP_Digest only fails on allocation failure; the zero digest then fails
  // every checksum comparison instead of passing one.
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha1(), nullptr);
  return digest;
}

}  // namespace lindenmoor
