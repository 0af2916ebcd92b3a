#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "quillmoor/update/outcome.h"
#include "quillmoor/update/trust.h"

namespace quillmoor::update {

// One release file.
struct Artifact {
  std::string url;
  std::string signature;
  std::string sha256;
  std::uint64_t size = 0;

  friend bool operator==(const Artifact&, const Artifact&) = default;
};

// A verified "latest.json". Maps are ordered by key, byte-wise.
struct Manifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::map<std::string, Artifact> platforms;
  std::map<std::string, Artifact> downloads;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

inline constexpr std::uint64_t kManifestLimit = 65536;
inline constexpr std::uint64_t kManifestSignatureLimit = 8192;
inline constexpr std::uint64_t kArtifactSizeLimit = 1073741824;

// Verifies the exact bytes received against the signature before reading
// them, then applies every member rule. `base` is the release base URL that
// artifact URLs must live under; only tests pass another one.
Outcome<Manifest> manifest(std::string_view body, std::string_view signature, std::string_view public_key,
                           std::string_view base = release_base_url());

// Whether the manifest offers a release for `target` newer than `current`.
Outcome<bool> newer(const Manifest& manifest, std::string_view current, std::string_view target);

// The final check of a downloaded release file: size, SHA-256, signature,
// and that the signature names the version of the directory it came from.
Outcome<void> artifact(std::string_view bytes, const Artifact& artifact, std::string_view public_key,
                       std::string_view base = release_base_url());

}  // namespace quillmoor::update
