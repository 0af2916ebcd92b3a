/*
 * Turns an open file's size and modification time into a hash that serves as its version, so a
 * change is noticed without reading the content.
 */
#include <sys/stat.h>

#include "quillmoor/core/security.h"
#include "quillmoor/media/proxy.h"

namespace quillmoor::proxy {

Result<std::string> version(const confined::File& file) {
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0 || st.st_mtim.tv_sec < 0) return fail(Error::access_denied());
  const unsigned __int128 ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                               static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  // Seconds since 1970 fit 64 bits; the nanoseconds are printed in two parts.
  const auto high = static_cast<std::uint64_t>(ns / 1'000'000'000'000'000'000u);
  const auto low = static_cast<std::uint64_t>(ns % 1'000'000'000'000'000'000u);
  std::string digits = high ? std::to_string(high) : std::string();
  std::string rest = std::to_string(low);
  // Without the zeros, different times could print alike: 10^18 + 5 ns splits into 1 and 5, which
  // must give 1000000000000000005 and not 15.
  if (high) digits += std::string(18 - rest.size(), '0');
  digits += rest;
  return security::hash(std::to_string(st.st_size) + ":" + digits);
}

}  // namespace quillmoor::proxy
