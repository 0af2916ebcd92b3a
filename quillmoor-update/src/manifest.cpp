/*
 * Turns a downloaded release manifest into checked values, and later checks a downloaded release
 * file against its entry. manifest() goes from the size limit to the signature, the JSON shape,
 * the version and then the value rules, so the parser sees only bytes that the key has signed. The
 * first rule that fails ends the check with its message. newer() and artifact() work on the
 * result: one compares versions for a platform, the other ties a file's bytes and signature to the
 * size, hash and version directory in its entry.
 */
#include "quillmoor/update/manifest.h"

#include <sodium.h>

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "quillmoor/update/release_version.h"
#include "quillmoor/update/signature.h"
#include "sodium_init.h"
#include "strandel/strict_json.h"

namespace quillmoor::update {

namespace {

using Json = nlohmann::ordered_json;

// Text limits count bytes, map limits count entries. Downloads have no minimum, so an empty object
// passes there but not for platforms.
constexpr std::size_t kNotesLimit = 16384;
constexpr std::size_t kFileNameLimit = 160;
constexpr std::size_t kArtifactSignatureLimit = 8192;
constexpr std::size_t kMinPlatforms = 1;
constexpr std::size_t kMaxPlatforms = 4;
constexpr std::size_t kMaxDownloads = 4;
// The document is three objects deep; anything deeper is not a manifest.
constexpr std::size_t kManifestDepth = 3;

// An object with exactly the given member names, each once (the strict
// reader has already refused repeats).
bool has_exactly(const Json& j, std::initializer_list<std::string_view> names) {
  // Equal counts plus every wanted name present leave no room for an extra member, as long as the
  // names passed in are distinct. Four wanted names and one more make a size of 5, which is
  // refused.
  if (!j.is_object() || j.size() != names.size()) return false;
  for (auto name : names) {
    if (!j.contains(name)) return false;
  }
  return true;
}

std::optional<Artifact> read_artifact(const Json& j) {
  if (!has_exactly(j, {"url", "signature", "sha256", "size"})) return std::nullopt;
  const auto& url = j["url"];
  const auto& signature = j["signature"];
  const auto& sha256 = j["sha256"];
  const auto& size = j["size"];
  // A size of -1, 1.5 or a quoted number is refused here, so the conversion below cannot wrap or
  // round.
  if (!url.is_string() || !signature.is_string() || !sha256.is_string() || !size.is_number_unsigned()) {
    return std::nullopt;
  }
  return Artifact{url.get<std::string>(), signature.get<std::string>(), sha256.get<std::string>(),
                  size.get<std::uint64_t>()};
}

// One malformed entry refuses the whole map; an empty object gives an empty map.
std::optional<std::map<std::string, Artifact>> read_artifacts(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  std::map<std::string, Artifact> out;
  for (const auto& [name, value] : j.items()) {
    auto a = read_artifact(value);
    if (!a) return std::nullopt;
    out.emplace(name, std::move(*a));
  }
  return out;
}

// Shape and types only; the value rules come after the signature checks.
std::optional<Manifest> read_manifest(std::string_view body) {
  auto parsed = strandel::json::parse_strict(body, kManifestDepth);
  if (!parsed) return std::nullopt;
  const Json& j = *parsed;
  if (!has_exactly(j, {"version", "notes", "pub_date", "platforms", "downloads"})) return std::nullopt;
  if (!j["version"].is_string() || !j["notes"].is_string() || !j["pub_date"].is_string()) return std::nullopt;
  auto platforms = read_artifacts(j["platforms"]);
  auto downloads = read_artifacts(j["downloads"]);
  if (!platforms || !downloads) return std::nullopt;
  return Manifest{j["version"].get<std::string>(), j["notes"].get<std::string>(), j["pub_date"].get<std::string>(),
                  std::move(*platforms), std::move(*downloads)};
}

bool is_file_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool is_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// What follows the directory must be a bare file name. The allowed characters include no slash,
// percent sign, question mark or hash, so the name cannot add a path step, an escape or a query.
Outcome<void> check_artifact(const Artifact& a, std::string_view directory) {
  if (!std::string_view(a.url).starts_with(directory)) return refuse("Untrusted release URL");
  const auto name = std::string_view(a.url).substr(directory.size());
  // Single dots are fine, two in a row are not: "app-1.4.0.tar.gz" passes, "a..b" is refused.
  bool name_ok = !name.empty() && name.size() <= kFileNameLimit && name.find("..") == std::string_view::npos;
  for (char c : name) name_ok = name_ok && is_file_name_char(c);
  if (!name_ok) return refuse("Invalid release artifact");
  // The hash must be lower case because artifact() compares it as text with the lower-case output
  // of sha256_hex().
  if (a.signature.empty() || a.signature.size() > kArtifactSignatureLimit || a.size < 1 ||
      a.size > kArtifactSizeLimit || a.sha256.size() != 64 || !is_lower_hex(a.sha256)) {
    return refuse("Invalid release artifact");
  }
  return {};
}

// Needs libsodium initialised, which the caller checks first. The 32 digest bytes become 64 hex
// digits and a terminating zero, hence the 65-byte buffer; the zero is left out of the result.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex;
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return std::string(hex.data(), crypto_hash_sha256_BYTES * 2);
}

}  // namespace

Outcome<Manifest> manifest(std::string_view body, std::string_view signature, std::string_view public_key,
                           std::string_view base) {
  if (body.size() > kManifestLimit) return refuse("Manifest exceeds limit");
  if (auto ok = verify(body, signature, public_key); !ok) return refuse(ok.error());

  auto m = read_manifest(body);
  if (!m) return refuse("Invalid manifest");
  // The version becomes part of the directory URL below, so its form is settled first.
  if (auto v = version(m->version); !v) return refuse(v.error());
  // signed_version() checks no signature itself. It relies on verify() above having covered the
  // trusted comment, and so binds the version in the JSON to a signed one.
  if (auto s = signed_version(signature, m->version); !s) return refuse(s.error());

  if (m->notes.size() > kNotesLimit || m->platforms.size() < kMinPlatforms || m->platforms.size() > kMaxPlatforms ||
      m->downloads.size() > kMaxDownloads) {
    return refuse("Invalid release metadata");
  }

  const std::string directory = release_directory_url(m->version, base);
  for (const auto* group : {&m->platforms, &m->downloads}) {
    for (const auto& [name, a] : *group) {
      if (auto ok = check_artifact(a, directory); !ok) return refuse(ok.error());
    }
  }
  return std::move(*m);
}

// The platform is looked up first, so a missing one is an error even when the release is not
// newer. Parts compare as numbers: 1.10.0 is newer than 1.9.3, and an equal version gives false.
Outcome<bool> newer(const Manifest& manifest, std::string_view current, std::string_view target) {
  if (manifest.platforms.find(std::string(target)) == manifest.platforms.end()) {
    return refuse("No update for this platform");
  }
  const auto offered = version(manifest.version);
  if (!offered) return refuse(offered.error());
  const auto running = version(current);
  if (!running) return refuse(running.error());
  return *offered > *running;
}

Outcome<void> artifact(std::string_view bytes, const Artifact& artifact, std::string_view public_key,
                       std::string_view base) {
  if (bytes.size() != artifact.size) return refuse("Download size or hash mismatch");
  // The readiness test must come before the hash; its failure is reported as a mismatch too.
  if (!sodium_ready() || sha256_hex(bytes) != artifact.sha256) return refuse("Download size or hash mismatch");
  if (auto ok = verify(bytes, artifact.signature, public_key); !ok) return refuse(ok.error());

  const std::string releases = std::string(base) + "releases/";
  const std::string_view url = artifact.url;
  if (!url.starts_with(releases)) return refuse("Invalid version URL");
  const auto after = url.substr(releases.size());
  // For a URL of the base plus "releases/1.4.0/app.tar.gz" the segment is "1.4.0". A file signed
  // for 1.3.0 but listed under that directory is therefore refused, although its signature holds.
  const auto segment = after.substr(0, after.find('/'));
  return signed_version(artifact.signature, segment);
}

}  // namespace quillmoor::update
