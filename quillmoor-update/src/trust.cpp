/*
 * Supplies the update base URL and public key fixed at build time, tests whether a base URL is
 * acceptable, and derives the manifest, signature and release directory addresses from a base. The
 * builders only concatenate and do not call the base check, so a base must already end in "/".
 */
#include "quillmoor/update/trust.h"

namespace quillmoor::update {

namespace {
constexpr std::string_view kBuiltInBase = QUILLMOOR_UPDATE_BASE_URL;
constexpr std::string_view kBuiltInKey = QUILLMOOR_UPDATE_PUBLIC_KEY;
}  // namespace

std::string_view release_base_url() { return kBuiltInBase; }
std::string_view update_public_key() { return kBuiltInKey; }

bool is_sound_base_url(std::string_view base) {
  constexpr std::string_view scheme = "https://";
  constexpr std::string_view tail = "/downloads/quillmoor/";
  if (!base.starts_with(scheme) || !base.ends_with(tail)) return false;
  for (unsigned char c : base) {
    // c is unsigned, so bytes of 0x80 and above compare as large values and are refused along with
    // 0x7f.
    if (c <= 0x20 || c >= 0x7f || c == '?' || c == '#' || c == '\\') return false;
  }
  const auto rest = base.substr(scheme.size());
  const auto authority = rest.substr(0, rest.find('/'));
  return !authority.empty() && authority.find('@') == std::string_view::npos;
}

std::string manifest_url(std::string_view base) { return std::string(base) + "latest.json"; }

std::string manifest_signature_url(std::string_view base) { return manifest_url(base) + ".sig"; }

std::string release_directory_url(std::string_view version, std::string_view base) {
  return std::string(base) + "releases/" + std::string(version) + "/";
}

std::string release_manifest_url(std::string_view version, std::string_view base) {
  return release_directory_url(version, base) + "latest.json";
}

}  // namespace quillmoor::update
