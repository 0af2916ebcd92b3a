// The core's clip-tag operations: look-up and revision-checked edits.

#include "quillmoor/core/core.h"
#include "core/state.h"
#include "quillmoor/core/security.h"
#include "quillmoor/grants/open_media.h"
#include "quillmoor/grants/tags.h"

namespace quillmoor {

// Opening the media checks the name and tells which grant it falls under. Only the grant id is
// needed, so the file and the asset are let go at once.
Result<TagKey> Core::tag_key(std::string_view origin, std::string_view name) const {
  auto opened = open_media(origin, name);
  if (!opened) return fail(opened.error());
  std::string grant_id = std::move(opened->grant_id);
  opened->file.close();
  opened->asset.reset();
  // Braces evaluate from left to right, so the key is built before grant_id is moved away.
  return TagKey{tags::key(origin, grant_id, name), std::move(grant_id)};
}

Result<nlohmann::json> Core::tags(std::string_view origin, std::string_view token_hash,
                                  std::string_view name) const {
  auto key = tag_key(origin, name);
  if (!key) return fail(key.error());
  if (!media_authorized(origin, token_hash, key->grant_id)) return fail(Error::access_denied());
  return with_state([&](Inner& in) {
    auto entry = in.store.tags.find(key->key);
    // An untagged clip reads as revision 0, the same number edit_tags assumes for a missing entry,
    // so a first edit carries 0.
    if (entry == in.store.tags.end()) return nlohmann::json{{"data", nullptr}, {"revision", 0}};
    return nlohmann::json{{"data", nlohmann::json(entry->second.data)}, {"revision", entry->second.revision}};
  });
}

Result<nlohmann::json> Core::edit_tags(std::string_view origin, std::string_view token_hash,
                                       const tags::Edit& edit) const {
  if (auto ok = tags::validate(edit); !ok) return fail(ok.error());
  auto key = tag_key(origin, edit.file);
  if (!key) return fail(key.error());
  if (!media_authorized(origin, token_hash, key->grant_id)) return fail(Error::access_denied());
  return with_state([&](Inner& in) -> Result<nlohmann::json> {
    // Access again, now under the mutex that the change and the save hold.
    auto client = in.store.clients.find(origin);
    if (client == in.store.clients.end() || !security::same_hash(client->second.token_hash, token_hash))
      return fail(Error::access_denied());
    // The id may belong to a folder or to a single file, so both live maps count.
    if (!in.grants.contains(key->grant_id) && !in.file_grants.contains(key->grant_id))
      return fail(Error::access_denied());
    std::optional<tags::Entry> stored;
    if (auto it = in.store.tags.find(key->key); it != in.store.tags.end()) stored = it->second;
    const std::uint64_t current = stored ? stored->revision : 0;
    // An edit must name the revision it was made from. With 3 stored, an edit carrying 3 is saved
    // as 4; a second one still carrying 3 gets a conflict instead of overwriting the first.
    if (edit.revision != current) return fail(Error::revision_conflict());
    // The edit goes into a copy, so a full quota or a failed save leaves the stored tags as they
    // were.
    Store next = in.store;
    next.tags[key->key] = tags::Entry{current + 1, tags::merge(stored, edit)};
    if (!tags::within_quota(next.tags)) return fail(Error::invalid("Metadata storage quota exceeded"));
    if (auto saved = commit_store(in, std::move(next)); !saved) return fail(saved.error());
    return nlohmann::json{{"ok", true}, {"revision", current + 1}};
  });
}

}  // namespace quillmoor
