#include "io/redundancy_sync.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/text.hpp"

namespace quorvel::redundancy {

std::string digest_of(const config::Config& document) {
  const std::string text = document.to_compact();
  unsigned char hash[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), hash);
  return text::lower_hex(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));
}

bool token_matches(std::string_view given, std::string_view expected) {
  if (expected.empty() || given.size() != expected.size()) return false;
  // OpenSSL's comparison reads every byte and is kept from the optimiser.
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace quorvel::redundancy
