/*
 * Looks up, edits and reports the list of grant records and the map of grants opened from them,
 * keyed by record id. The two are separate: open_all builds the map from the records, but a later
 * change to one does not reach the other, so dropping an origin takes both overloads of
 * remove_origin. snapshot joins them again by id.
 */
#include <algorithm>

#include "quillmoor/grants/grants.h"
#include "strandel/text/encoding.h"

namespace quillmoor::grants {

void remove_id(std::vector<GrantRecord>& records, std::string_view id) {
  std::erase_if(records, [&](const GrantRecord& r) { return r.id == id; });
}

void remove_origin(std::vector<GrantRecord>& records, std::string_view origin) {
  std::erase_if(records, [&](const GrantRecord& r) { return r.origin == origin; });
}

void remove_origin(LiveGrants& live, std::string_view origin) {
  std::erase_if(live, [&](const auto& entry) { return entry.second.origin() == origin; });
}

std::optional<std::string> existing_id(const std::vector<GrantRecord>& records, std::string_view origin,
                                       const std::filesystem::path& canonical) {
  for (const auto& r : records)
    if (r.origin == origin && r.path == canonical) return r.id;
  return std::nullopt;
}

// Keeps ids unique: an older record with the same id is dropped first, and the new one goes to the
// end.
void put(std::vector<GrantRecord>& records, GrantRecord record) {
  remove_id(records, record.id);
  records.push_back(std::move(record));
}

LiveGrants open_all(const std::vector<GrantRecord>& records) {
  LiveGrants live;
  for (const auto& r : records) {
    // A record that does not open is skipped here but stays in the list, so snapshot shows it as
    // unavailable.
    auto grant = Grant::open(r);
    if (grant) live.insert_or_assign(r.id, std::move(*grant));
  }
  return live;
}

bool held_writable(const std::vector<GrantRecord>& records, std::string_view origin,
                   const std::filesystem::path& canonical) {
  return std::any_of(records.begin(), records.end(), [&](const GrantRecord& r) {
    return r.origin == origin && r.path == canonical && r.writable;
  });
}

std::optional<Grant> configured(const LiveGrants& live, std::string_view origin, std::string_view folder) {
  // Compares the text as written: "/a//b" and "/a/b" differ here, though existing_id would treat
  // them as the same path.
  for (const auto& [id, grant] : live)
    if (grant.origin() == origin && grant.path().native() == folder) return grant;
  return std::nullopt;
}

nlohmann::json snapshot_entry(const GrantRecord& record, bool available) {
  return {{"available", available},
          {"id", record.id},
          {"origin", record.origin},
          // Display text: a path that is not UTF-8 must not break the snapshot.
          {"path", strandel::text::utf8_lossy(record.path.native())},
          {"writable", record.writable}};
}

nlohmann::json snapshot(const std::vector<GrantRecord>& records, const LiveGrants& live) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : records) out.push_back(snapshot_entry(r, live.contains(r.id)));
  return out;
}

}  // namespace quillmoor::grants
