#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillmoor {

// The one error value of the app's services. Both texts are constants chosen
// where the failure happens; the underlying cause is dropped there.
struct Error {
  std::uint16_t status;
  std::string_view code;
  std::string_view message;

  // 400 with the message of the check that failed.
  static constexpr Error invalid(std::string_view message) { return {400, "invalid_request", message}; }
  static constexpr Error access_denied() { return {403, "access_denied", "Access denied"}; }
  static constexpr Error pairing_required() { return {403, "pairing_required", "Pairing required"}; }
  static constexpr Error route_not_available() {
    return {404, "route_not_available", "Route not available in this version"};
  }
  static constexpr Error audio_route_not_available() {
    return {404, "route_not_available", "Audio route not available"};
  }
  // Only the gate's request time-out answers this.
  static constexpr Error timeout() { return {408, "timeout", "Request timed out"}; }
  static constexpr Error revision_conflict() {
    return {409, "revision_conflict", "Clip tags changed; reload and retry"};
  }
  static constexpr Error file_exists() { return {409, "file_exists", "File already exists"}; }
  static constexpr Error body_too_large() { return {413, "body_too_large", "Request body too large"}; }
  static constexpr Error busy() { return {429, "busy", "Too many requests"}; }
  static constexpr Error storage() { return {500, "storage_error", "Could not access Quillmoor settings"}; }
  // A granted folder that was removed after it was opened (and not made
  // again): refused as before, with a message the page can show.
  static constexpr Error folder_removed() { return {403, "access_denied", "The granted folder was removed"}; }
  // A write into a user's granted folder that found its disk (or quota) full:
  // the same code and status, but a message that points at the folder.
  static constexpr Error disk_full() { return {500, "storage_error", "The folder's disk is full"}; }
  static constexpr Error not_available() { return {503, "not_available", "Not available in this version"}; }

  // What a window command returns and what the user sees.
  std::string text() const { return std::string(message); }
  // Names the three fields in declaration order; diagnostics only.
  std::string diagnostic() const;
  // The HTTP body: {"code":...,"error":...}, compact, sorted.
  std::string json() const;

  friend constexpr bool operator==(const Error& a, const Error& b) {
    return a.status == b.status && a.code == b.code && a.message == b.message;
  }
};

template <class T>
using Result = std::expected<T, Error>;

// The empty success value of Result<void>.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(e); }

}  // namespace quillmoor
