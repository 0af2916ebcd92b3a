/*
 * Computes the keyed SipHash of a byte range, with c mixing rounds per 8-byte block and d closing
 * rounds. Hashes match only when key and both round counts match.
 */
#include "strandel/text/sip_hash.h"

#include <bit>

namespace strandel::text {

std::uint64_t sip_hash(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1, int c, int d) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  };
  auto absorb = [&](std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < c; ++i) round();
    v0 ^= m;
  };
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    // Bytes are assembled lowest first, so the result does not depend on the machine's byte order.
    for (int k = 0; k < 8; ++k) m |= std::uint64_t{bytes[i + static_cast<std::size_t>(k)]} << (8 * k);
    absorb(m);
  }
  // The final block holds the leftover bytes, at most seven, with the length modulo 256 on top. It
  // is absorbed even for empty input.
  std::uint64_t last = std::uint64_t{n & 0xFF} << 56;
  for (std::size_t k = 0; i + k < n; ++k) last |= std::uint64_t{bytes[i + k]} << (8 * k);
  absorb(last);
  v2 ^= 0xFF;
  for (int k = 0; k < d; ++k) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace strandel::text
