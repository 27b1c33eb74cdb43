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

Sha1Digest sha1(std::string_view first, std::string_view second) {
  Sha1Digest digest{};
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) return digest;
  unsigned int size = 0;
  if (EVP_DigestInit_ex(context, EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(context, first.data(), first.size()) != 1 ||
      EVP_DigestUpdate(context, second.data(), second.size()) != 1 ||
      EVP_DigestFinal_ex(context, digest.data(), &size) != 1) {
    digest.fill(0);
  }
  EVP_MD_CTX_free(context);
  return digest;
}

}  // namespace lindenmoor
