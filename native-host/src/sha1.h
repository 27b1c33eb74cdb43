// Plain SHA-1 of a byte string, for the checksum that ends an index file.
#pragma once

#include <array>
#include <string_view>

namespace lindenmoor {

using Sha1Digest = std::array<unsigned char, 20>;

Sha1Digest sha1(std::string_view data);

}  // namespace lindenmoor
