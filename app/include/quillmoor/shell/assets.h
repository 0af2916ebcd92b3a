#pragma once

// The page's files embedded in the program, the policy they are served
// under, and the rules for which URLs the window may show.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmoor::shell {

// The app's own scheme and host for its assets, and the http host that
// stands for the same origin.
inline constexpr std::string_view kScheme = "tarnwick";
inline constexpr std::string_view kSchemeHost = "localhost";
inline constexpr std::string_view kHttpAssetHost = "tarnwick.localhost";
inline constexpr std::string_view kStartUrl = "tarnwick://localhost/index.html";

struct Asset {
  std::string_view key;   // "/index.html"
  std::string_view mime;
  std::span<const unsigned char> bytes;
};

std::span<const Asset> embedded_assets();
// "'sha256-<base64>'" of main.js, computed when the assets were embedded.
std::string_view main_script_hash();

// The asset for a request path; "/" is the page itself.
std::optional<Asset> find_asset(std::string_view path);

// The policy header of every served asset, the script hash included.
std::string content_security_policy();

// Where the window may go: the app's scheme on "localhost", or http on the
// asset host. Ports, paths, queries and fragments play no part.
bool navigation_allowed(std::string_view url);
// Pages served from the app's own origin.
bool is_local_content(std::string_view url);

}  // namespace quillmoor::shell
