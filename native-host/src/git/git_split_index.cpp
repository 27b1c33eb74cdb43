#include "git_split_index.h"

#include <cstdint>

namespace lindenmoor {

namespace {

constexpr size_t kIdSize = 20;
constexpr std::string_view kBadLink = "malformed index: link extension";

uint64_t get64(const char* p) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

uint32_t get32(const char* p) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

// Git's EWAH bitmap: its size in bits, its number of 64-bit words, the
// words, and the position of the last marker word. A marker word holds a
// bit value (bit 0), how many words of that value follow (bits 1 to 32)
// and how many literal words come after it (bits 33 to 63); bit i of the
// map is bit i % 64 of word i / 64.
bool readEwah(std::string_view* data, std::vector<bool>* bits) {
  if (data->size() < 8) return false;
  uint32_t bitCount = get32(data->data());
  uint32_t wordCount = get32(data->data() + 4);
  data->remove_prefix(8);
  if (wordCount > data->size() / 8 || data->size() - size_t{wordCount} * 8 < 4) return false;
  bits->assign(bitCount, false);
  const char* words = data->data();
  uint64_t bit = 0;
  for (uint32_t i = 0; i < wordCount;) {
    uint64_t marker = get64(words + 8 * size_t{i++});
    uint64_t run = ((marker >> 1) & 0xffffffff) * 64;
    uint64_t literals = marker >> 33;
    if (marker & 1) {
      for (uint64_t b = bit; b < bit + run && b < bitCount; ++b) (*bits)[b] = true;
    }
    bit += run;
    if (literals > wordCount - i) return false;
    for (uint64_t l = 0; l < literals; ++l, bit += 64) {
      uint64_t word = get64(words + 8 * size_t{i++});
      for (uint64_t b = 0; b < 64 && word != 0; ++b, word >>= 1) {
        if ((word & 1) && bit + b < bitCount) (*bits)[bit + b] = true;
      }
    }
  }
  data->remove_prefix(size_t{wordCount} * 8 + 4);
  return true;
}

}  // namespace

Status parseSplitLink(std::string_view payload, SplitLink* out) {
  if (payload.size() < kIdSize) return Status::Failure(std::string(kBadLink));
  static constexpr char kHex[] = "0123456789abcdef";
  out->sharedHex.clear();
  for (size_t i = 0; i < kIdSize; ++i) {
    unsigned char c = static_cast<unsigned char>(payload[i]);
    out->sharedHex += kHex[c >> 4];
    out->sharedHex += kHex[c & 15];
  }
  payload.remove_prefix(kIdSize);
  out->deleted.clear();
  out->replaced.clear();
  if (payload.empty()) return Status::OK();
  if (!readEwah(&payload, &out->deleted) || !readEwah(&payload, &out->replaced) || !payload.empty()) {
    return Status::Failure(std::string(kBadLink));
  }
  return Status::OK();
}

}  // namespace lindenmoor
