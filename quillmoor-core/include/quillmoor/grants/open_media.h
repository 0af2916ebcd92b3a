#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quillmoor/fs/dir.h"

namespace quillmoor {

namespace media {
// The fixed prefixes that tell the three forms of a media name apart.
inline constexpr std::string_view kProxyPrefix = "__quillmoor_proxy__/";
inline constexpr std::string_view kPickPrefix = "__picks__/";
}  // namespace media

// A page's media name turned into an open file; owned by the caller.
struct OpenedMedia {
  std::string grant_id;  // the grant that gave access, for later re-checks
  confined::File file;         // a regular file, read-only, at its start
  // The proxy cache's hold on a proxy file; kept as long as `file` is read.
  std::shared_ptr<const void> asset;
};

}  // namespace quillmoor
