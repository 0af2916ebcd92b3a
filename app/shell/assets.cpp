/*
 * Looks up the page's embedded files by exact key, builds the policy they are served under and
 * decides which URLs count as the app's own origin.
 */
#include "quillmoor/shell/assets.h"

#include <boost/url/parse.hpp>

namespace quillmoor::shell {

std::optional<Asset> find_asset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& asset : embedded_assets()) {
    if (asset.key == path) return asset;
  }
  return std::nullopt;
}

std::string content_security_policy() {
  // Both spellings of the origin, so that the page may connect to either.
  std::string channel = std::string(kScheme) + "://" + std::string(kSchemeHost) + " http://" + std::string(kHttpAssetHost);
  return "default-src 'self'; script-src 'self' " + std::string(main_script_hash()) +
         "; style-src 'self'; img-src 'self' data:; connect-src " + channel +
         "; object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'";
}

bool navigation_allowed(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const auto scheme = parsed->scheme();
  const auto host = parsed->encoded_host();
  // A URI without an authority has no host to compare: in "tarnwick:localhost" the "localhost" is
  // a path.
  if (!parsed->has_authority()) return false;
  return (scheme == kScheme && host == kSchemeHost) || (scheme == "http" && host == kHttpAssetHost);
}

bool is_local_content(std::string_view url) { return navigation_allowed(url); }

}  // namespace quillmoor::shell
