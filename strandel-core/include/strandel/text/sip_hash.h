#pragma once

#include <cstdint>
#include <span>

namespace strandel::text {

// SipHash with `c` compression and `d` finalisation rounds over the bytes.
std::uint64_t sip_hash(std::span<const std::uint8_t> bytes, std::uint64_t k0, std::uint64_t k1, int c, int d);

}  // namespace strandel::text
