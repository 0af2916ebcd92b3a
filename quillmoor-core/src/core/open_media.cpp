// The one road from a page's media name to an open file.

#include "quillmoor/grants/open_media.h"

#include "quillmoor/core/core.h"
#include "core/state.h"
#include "quillmoor/grants/grants.h"
#include "quillmoor/media/proxy.h"

namespace quillmoor {

namespace {

// Both opens of a grant or pick name; with `local_only`, nothing where the
// folder's file system may stall the caller.
std::optional<Result<OpenedMedia>> open_granted(const Core& core, std::string_view origin, std::string_view name,
                                                bool local_only) {
  if (name.starts_with(media::kPickPrefix)) {
    if (auto ok = grants::validate_relative(name); !ok) return fail(ok.error());
    auto grant = CoreAccess::with_state(core, [&](Inner& in) -> std::optional<FileGrant> {
      auto client = in.store.clients.find(origin);
      if (client == in.store.clients.end()) return std::nullopt;
      auto pick = client->second.picks.find(std::string(name));
      if (pick == client->second.picks.end()) return std::nullopt;
      auto live = in.file_grants.find(pick->second);
      if (live == in.file_grants.end() || live->second.origin != origin) return std::nullopt;
      return live->second;
    });
    if (!grant) return fail(Error::access_denied());
    if (local_only && !grant->parent.on_local_device()) return std::nullopt;
    auto file = grant->read();
    if (!file) return fail(file.error());
    return OpenedMedia{grant->id, std::move(*file), nullptr};
  }

  auto grant = core.active_grant(origin);
  if (!grant) return fail(Error::access_denied());
  if (local_only && !grant->folder().on_local_device()) return std::nullopt;
  auto file = grant->open_read(std::filesystem::path(std::string(name)));
  if (!file) return fail(file.error());
  return OpenedMedia{grant->id(), std::move(*file), nullptr};
}

}  // namespace

Result<OpenedMedia> Core::open_media(std::string_view origin, std::string_view name) const {
  // Proxy names belong to the proxy cache alone.
  if (name.starts_with(media::kProxyPrefix)) return proxies().open(*this, origin, name);
  return *open_granted(*this, origin, name, false);
}

std::optional<Result<OpenedMedia>> Core::open_local_media(std::string_view origin, std::string_view name) const {
  if (name.starts_with(media::kProxyPrefix)) return std::nullopt;
  return open_granted(*this, origin, name, true);
}

}  // namespace quillmoor
