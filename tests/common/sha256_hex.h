#pragma once

// SHA-256 in lower-case hex (OpenSSL's libcrypto), for tests that compare
// what a guest sent with the guest's own digest of it.

#include <openssl/sha.h>

#include <string>
#include <string_view>

namespace quorrel::test {

inline std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace quorrel::test
