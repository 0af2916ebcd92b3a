#include "quillmoor/media/proxy.h"

#include <sys/stat.h>

#include "quillmoor/core/security.h"

namespace quillmoor::proxy {
namespace {

std::string decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

}  // namespace

Result<std::string> version(const confined::File& file) {
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0 || st.st_mtim.tv_sec < 0) return fail(Error::access_denied());
  const unsigned __int128 ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                               static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  return security::hash(std::to_string(static_cast<std::uint64_t>(st.st_size)) + ":" + decimal(ns));
}

}  // namespace quillmoor::proxy
