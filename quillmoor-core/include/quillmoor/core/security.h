#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmoor/base/error.h"

// The rules every access decision rests on: which Host and header values a
// request may carry, how secrets are made and hashed, how hashes compare.
namespace quillmoor::security {

// The checks below take every value a request carries under one header name,
// in arrival order, so that a repeated header is seen as such. The templates
// accept any header container with `equal_range(name)` whose entries have
// `value()` (the HTTP server's field set), without this header depending on it.
Status check_host_values(std::span<const std::string_view> values, std::uint16_t port);
Result<std::string> single_header_values(std::span<const std::string_view> values);

template <class Fields>
std::vector<std::string_view> header_values(const Fields& headers, std::string_view name) {
  std::vector<std::string_view> out;
  auto [first, last] = headers.equal_range(name);
  for (auto it = first; it != last; ++it) out.emplace_back(it->value().data(), it->value().size());
  return out;
}

// At most the first two values under `name`: enough for the checks that
// want exactly one, without a list made for every request.
template <class Fields>
std::span<const std::string_view> first_two_values(const Fields& headers, std::string_view name,
                                                   std::array<std::string_view, 2>& room) {
  std::size_t n = 0;
  auto [first, last] = headers.equal_range(name);
  for (auto it = first; it != last && n < room.size(); ++it) room[n++] = {it->value().data(), it->value().size()};
  return {room.data(), n};
}

template <class Fields>
Status check_host(const Fields& headers, std::uint16_t port) {
  std::array<std::string_view, 2> room;
  return check_host_values(first_two_values(headers, "host", room), port);
}

template <class Fields>
Result<std::string> single_header(const Fields& headers, std::string_view name) {
  std::array<std::string_view, 2> room;
  return single_header_values(first_two_values(headers, name, room));
}

// The web origins a release build lets pair (a build setting).
std::span<const std::string_view> production_origins();
bool origin_allowed(std::string_view origin, bool dev);

// SHA-256 of the text's bytes, 64 lowercase hex digits.
std::string hash(std::string_view text);
// 32 bytes of the OS random source as 64 lowercase hex digits. Stops the
// program when the random source fails: no secret is made another way.
std::string secret();
// Equal length and equal bytes, in time that does not depend on where they differ.
bool same_hash(std::string_view a, std::string_view b);

}  // namespace quillmoor::security
