// Plain SHA-1 of a byte string: the checksum that ends an index file, and
// the identifier of an object from its header and content.
#pragma once

#include <array>
#include <string_view>

namespace lindenmoor {

using Sha1Digest = std::array<unsigned char, 20>;

Sha1Digest sha1(std::string_view data);

// SHA-1 of the concatenation of two byte strings.
Sha1Digest sha1(std::string_view first, std::string_view second);

}  // namespace lindenmoor
