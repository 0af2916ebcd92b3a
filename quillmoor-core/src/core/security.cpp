/*
 * Holds the checks on Host and other single-valued headers, the list of allowed origins, and the
 * helpers behind tokens. Secrets are random bytes written as hex; callers keep hash() of a secret
 * and later compare hashes through same_hash.
 */
#include "quillmoor/core/security.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <sodium.h>

#include "quillmoor/build_settings.h"

namespace quillmoor::security {
namespace {

bool visible_or_tab(std::string_view value) {
  // Read as unsigned char, so bytes from 0x80 up compare as large values and are refused.
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace

// The length test leaves no room between name and port. For port 80, "localhost:80" has 9 + 1 + 2
// = 12 characters and passes; "localhost:8080" has 14 and fails, as does a bare "localhost".
Status check_host_values(std::span<const std::string_view> values, std::uint16_t port) {
  if (values.size() != 1) return fail(Error::access_denied());
  std::string_view host = values.front();
  if (!visible_or_tab(host)) return fail(Error::access_denied());
  // A 16-bit port has at most five digits, so the conversion always fits.
  std::array<char, 8> digits{};
  const char* end = std::to_chars(digits.data(), digits.data() + digits.size(), port).ptr;
  const std::string_view port_text(digits.data(), static_cast<std::size_t>(end - digits.data()));
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"})
    if (host.size() == name.size() + 1 + port_text.size() && host.starts_with(name) && host[name.size()] == ':' &&
        host.ends_with(port_text))
      return {};
  return fail(Error::access_denied());
}

Result<std::string> single_header_values(std::span<const std::string_view> values) {
  if (values.size() != 1) return fail(Error::access_denied());
  if (!visible_or_tab(values.front())) return fail(Error::access_denied());
  return std::string(values.front());
}

std::span<const std::string_view> production_origins() {
  static const std::vector<std::string_view> kOrigins{QUILLMOOR_ALLOWED_ORIGIN_LIST};
  return kOrigins;
}

bool origin_allowed(std::string_view origin, bool dev) {
  for (std::string_view allowed : production_origins())
    if (origin == allowed) return true;
  return dev && (origin == "http://localhost:5173" || origin == "http://localhost:3789");
}

std::string hash(std::string_view text) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return hex(digest);
}

// 32 bytes become 64 hex characters, the length pairing_result demands. Without system randomness
// the process ends rather than return a predictable secret.
std::string secret() {
  std::array<unsigned char, 32> bytes{};
  if (getentropy(bytes.data(), bytes.size()) != 0) {
    std::fputs("OS random source is required\n", stderr);
    std::abort();
  }
  return hex(bytes);
}

// Gathers the differences of all characters, so the time taken does not show where the first one
// is. Only a length mismatch returns early.
bool same_hash(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    // Keep the compiler from ending the loop early once a difference is known.
    asm volatile("" : "+r"(diff));
  }
  return diff == 0;
}

}  // namespace quillmoor::security
