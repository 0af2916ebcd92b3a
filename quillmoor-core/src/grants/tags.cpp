/*
 * Turns the body of a clip tag edit into an Edit, checks it, and folds it into the data already
 * stored. Reading settles shape and types, while limits on counts, sizes and times wait for
 * validate, so a caller runs validate on what parse_edit or read_edit returns before merge. merge
 * builds new data and leaves the stored entry as it was, and within_quota measures a whole map of
 * entries. Nothing here writes to storage.
 */
#include "quillmoor/grants/tags.h"

#include <strandel/strict_json.h>

#include "quillmoor/core/security.h"

namespace quillmoor::tags {
namespace {

using ojson = nlohmann::ordered_json;

// The limits are inclusive: 100 tags pass and 101 fail. Text is counted in bytes, so non-ASCII
// text reaches a limit with fewer characters.
constexpr std::size_t kMaxTags = 100;
constexpr std::size_t kMaxTagBytes = 128;
constexpr std::size_t kMaxShots = 1000;
constexpr std::size_t kMaxDescriptionBytes = 4096;
constexpr double kMaxTime = 86400;

constexpr Error kInvalid = Error::invalid("Invalid clip tags");

bool text_list(const ojson& v) {
  if (!v.is_array()) return false;
  for (const auto& item : v)
    if (!item.is_string()) return false;
  return true;
}

bool tags_fit(const ojson& list) {
  if (list.size() > kMaxTags) return false;
  for (const auto& item : list)
    if (!item.is_string() || item.get_ref<const std::string&>().size() > kMaxTagBytes) return false;
  return true;
}

// One field of the edit, whichever form the body took.
Status read_field(Edit& edit, std::size_t index, const ojson& v) {
  // The index is both the position in an array body and the place in kFields, so these cases and
  // kFields must keep the same order.
  switch (index) {
    case 0:
      if (!v.is_string()) return fail(kInvalid);
      edit.file = v.get<std::string>();
      return {};
    case 1:
      if (!v.is_number_unsigned()) return fail(kInvalid);
      edit.revision = v.get<std::uint64_t>();
      return {};
    case 2:
      if (v.is_null()) return {};
      if (!text_list(v)) return fail(kInvalid);
      edit.ai_tags = v;
      return {};
    case 3:
      // Null is a value here, unlike for the lists: the outer optional is set and the inner one
      // empty, so merge writes null. Without the field the outer one stays unset and the stored
      // kind is kept.
      if (v.is_null()) {
        edit.ai_kind.emplace(std::nullopt);
      } else if (v.is_string()) {
        edit.ai_kind.emplace(v.get<std::string>());
      } else {
        return fail(kInvalid);
      }
      return {};
    default:
      if (v.is_null()) return {};
      if (!v.is_array()) return fail(kInvalid);
      edit.shots = v;
      return {};
  }
}

constexpr std::string_view kFields[] = {"file", "revision", "aiTags", "aiKind", "shots"};

Error shot_error(const ojson& shot) {
  return Error::invalid(shot.is_object() ? "Invalid shot time" : "Invalid shot");
}

Status validate_shot(const ojson& shot) {
  if (!shot.is_object()) return fail(Error::invalid("Invalid shot"));
  for (const auto& [k, v] : shot.items())
    if (k != "start" && k != "end" && k != "desc" && k != "tags" && k != "description")
      return fail(Error::invalid("Unknown shot field"));
  const auto start = shot.find("start");
  if (start == shot.end() || !start->is_number()) return fail(shot_error(shot));
  const double s = start->get<double>();
  // The negated range also refuses a NaN, which fails both comparisons.
  if (!(s >= 0 && s <= kMaxTime)) return fail(shot_error(shot));
  const auto end = shot.find("end");
  if (end == shot.end() || !end->is_number()) return fail(shot_error(shot));
  const double e = end->get<double>();
  // A shot needs some length: start 5 with end 5 is refused, end 5.5 passes.
  if (!(e > s && e <= kMaxTime)) return fail(shot_error(shot));
  for (const char* name : {"desc", "description"}) {
    const auto d = shot.find(name);
    if (d == shot.end() || d->is_null()) continue;
    if (!d->is_string() || d->get_ref<const std::string&>().size() > kMaxDescriptionBytes)
      return fail(Error::invalid("Invalid shot description"));
  }
  const auto t = shot.find("tags");
  if (t != shot.end() && !t->is_null() && !(t->is_array() && tags_fit(*t)))
    return fail(Error::invalid("Invalid shot tags"));
  return {};
}

}  // namespace

Result<Edit> read_edit(const ojson& body) {
  Edit edit;
  bool seen[5] = {};
  if (body.is_array()) {
    // The two required fields hold positions 0 and 1, so a length of at least two proves both are
    // there.
    if (body.size() < 2 || body.size() > 5) return fail(kInvalid);
    for (std::size_t i = 0; i < body.size(); ++i)
      if (auto ok = read_field(edit, i, body[i]); !ok) return fail(ok.error());
    return edit;
  }
  if (!body.is_object()) return fail(kInvalid);
  for (const auto& [k, v] : body.items()) {
    std::size_t index = 0;
    while (index < 5 && kFields[index] != k) ++index;
    if (index == 5 || seen[index]) return fail(kInvalid);
    seen[index] = true;
    if (auto ok = read_field(edit, index, v); !ok) return fail(ok.error());
  }
  if (!seen[0] || !seen[1]) return fail(kInvalid);
  return edit;
}

Result<Edit> parse_edit(std::string_view body) {
  auto parsed = strandel::json::parse_strict(body);
  if (!parsed) return fail(kInvalid);
  return read_edit(*parsed);
}

Status validate(const Edit& edit) {
  if (edit.ai_tags && !tags_fit(*edit.ai_tags)) return fail(kInvalid);
  if (edit.ai_kind && *edit.ai_kind && (*edit.ai_kind)->size() > kMaxTagBytes) return fail(kInvalid);
  if (!edit.shots || edit.shots->is_null()) return {};
  if (!edit.shots->is_array()) return fail(kInvalid);
  if (edit.shots->size() > kMaxShots) return fail(Error::invalid("Too many shots"));
  for (const auto& shot : *edit.shots)
    if (auto ok = validate_shot(shot); !ok) return ok;
  return {};
}

std::string key(std::string_view origin, std::string_view grant_id, std::string_view name) {
  std::string text(origin);
  // The newlines keep the parts apart: "ab" with "c" and "a" with "bc" hash different texts.
  text.append("\n").append(grant_id).append("\n").append(name);
  return security::hash(text);
}

ojson merge(const std::optional<Entry>& stored, const Edit& edit) {
  // Keys the edit does not set survive from the stored data. A list that is set replaces the old
  // one whole, so an empty array clears it.
  ojson data = stored && stored->data.is_object() ? stored->data : ojson::object();
  if (edit.ai_tags && edit.ai_tags->is_array()) data["aiTags"] = *edit.ai_tags;
  if (edit.ai_kind) data["aiKind"] = *edit.ai_kind ? ojson(**edit.ai_kind) : ojson(nullptr);
  if (edit.shots && edit.shots->is_array()) data["shots"] = *edit.shots;
  return data;
}

bool within_quota(const std::map<std::string, Entry>& entries) {
  // The cheap count comes first, before the map is copied and serialized.
  if (entries.size() > kMaxEntries) return false;
  // The map as the store writes it, compact.
  ojson map = ojson::object();
  for (const auto& [k, e] : entries) map[k] = ojson{{"revision", e.revision}, {"data", e.data}};
  return map.dump().size() <= kMaxStoredBytes;
}

}  // namespace quillmoor::tags
