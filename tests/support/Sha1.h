#pragma once
// The SHA-1 digest of a text, computed here and not through the library, for tests that check the
// digests the library serves.

#include <openssl/sha.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace testdigest {

inline std::vector<uint8_t> Sha1Of(std::string_view text)
{
    std::vector<uint8_t> digest(SHA_DIGEST_LENGTH);
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return digest;
}

} // namespace testdigest
