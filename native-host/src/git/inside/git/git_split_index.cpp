#include "git_split_index.h"

#include <cstdint>

#include "ascii.h"
#include "git_big_endian.h"

namespace lindenmoor {

namespace {

constexpr size_t kIdSize = 20;
constexpr std::string_view kBadLink = "malformed index: link extension";

uint64_t get64(const char* p) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

// Git's EWAH bitmap: its size in bits, its number of 64-bit words, the
// words, and the position of the last marker word. A marker word holds a
// bit value (bit 0), how many words of that value follow (bits 1 to 32)
// and how many literal words come after it (bits 33 to 63); bit i of the
// map is bit i % 64 of word i / 64. Takes one bitmap off the front of data.
bool takeEwah(std::string_view* data, std::string_view* ewah) {
  if (data->size() < 8) return false;
  uint32_t wordCount = bigEndian32(data->data() + 4);
  size_t rest = data->size() - 8;
  if (wordCount > rest / 8 || rest - size_t{wordCount} * 8 < 4) return false;
  size_t size = 8 + size_t{wordCount} * 8 + 4;
  // Every literal word that a marker announces is there.
  const char* words = data->data() + 8;
  for (uint32_t i = 0; i < wordCount;) {
    uint64_t literals = get64(words + 8 * size_t{i++}) >> 33;
    if (literals > wordCount - i) return false;
    i += static_cast<uint32_t>(literals);
  }
  *ewah = data->substr(0, size);
  data->remove_prefix(size);
  return true;
}

}  // namespace

Status parseSplitLink(std::string_view payload, SplitLink* out) {
  if (payload.size() < kIdSize) return Status::Failure(std::string(kBadLink));
  out->sharedHex.clear();
  for (size_t i = 0; i < kIdSize; ++i) {
    unsigned char c = static_cast<unsigned char>(payload[i]);
    out->sharedHex += kHexDigits[c >> 4];
    out->sharedHex += kHexDigits[c & 15];
  }
  payload.remove_prefix(kIdSize);
  out->deleted.clear();
  out->replaced.clear();
  if (payload.empty()) return Status::OK();
  std::string_view deleted, replaced;
  if (!takeEwah(&payload, &deleted) || !takeEwah(&payload, &replaced) || !payload.empty()) {
    return Status::Failure(std::string(kBadLink));
  }
  out->deleted.assign(deleted);
  out->replaced.assign(replaced);
  return Status::OK();
}

Status expandSplitBitmap(std::string_view ewah, size_t bitLimit, std::vector<bool>* bits) {
  bits->clear();
  if (ewah.empty()) return Status::OK();
  uint32_t bitCount = bigEndian32(ewah.data());
  if (bitCount > bitLimit) return Status::Failure(std::string(kBadLink));
  uint32_t wordCount = bigEndian32(ewah.data() + 4);
  const char* words = ewah.data() + 8;
  bits->assign(bitCount, false);
  uint64_t bit = 0;
  for (uint32_t i = 0; i < wordCount && bit < bitCount;) {
    uint64_t marker = get64(words + 8 * size_t{i++});
    uint64_t run = ((marker >> 1) & 0xffffffff) * 64;
    uint64_t literals = marker >> 33;
    for (uint64_t b = bit; (marker & 1) && b < bit + run && b < bitCount; ++b) (*bits)[b] = true;
    bit += run;
    for (uint64_t l = 0; l < literals && i < wordCount; ++l, bit += 64) {
      uint64_t word = get64(words + 8 * size_t{i++});
      for (uint64_t b = 0; word != 0 && bit + b < bitCount; ++b, word >>= 1) {
        if (word & 1) (*bits)[bit + b] = true;
      }
    }
  }
  return Status::OK();
}

}  // namespace lindenmoor
