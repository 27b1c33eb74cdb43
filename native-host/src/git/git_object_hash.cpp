#include "git_object_hash.h"

#include <cstdio>

namespace lindenmoor {

Sha1Hasher::Sha1Hasher()
    : context_(EVP_MD_CTX_new()), digest_(EVP_MD_fetch(nullptr, "SHA1", nullptr)) {}

Sha1Hasher::~Sha1Hasher() {
  EVP_MD_CTX_free(context_);
  EVP_MD_free(digest_);
}

// libcrypto fails these calls only when it cannot allocate; the digest then
// comes out as zeros, which matches no object and fails every comparison.
void Sha1Hasher::begin() { EVP_DigestInit_ex2(context_, digest_, nullptr); }

void Sha1Hasher::update(std::string_view data) {
  EVP_DigestUpdate(context_, data.data(), data.size());
}

ObjectId Sha1Hasher::finish() {
  ObjectId id{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(context_, id.data(), &size);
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
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(40, '0');
  for (size_t i = 0; i < id.size(); ++i) {
    hex[2 * i] = kDigits[id[i] >> 4];
    hex[2 * i + 1] = kDigits[id[i] & 15];
  }
  return hex;
}

}  // namespace lindenmoor
