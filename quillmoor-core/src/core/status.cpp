// What a paired page learns about this computer, and what it may choose.

#include "quillmoor/core/core.h"
#include "core/state.h"
#include "quillmoor/core/security.h"

namespace quillmoor {
namespace {

constexpr std::size_t kMaxPicks = 256;
constexpr std::string_view kPickPrefix = "__picks__/";

// The part after the last "." of the last component; none without a "." or
// when the component begins with its only ".".
std::optional<std::string> extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

bool folder_text_allowed(std::string_view text) {
  if (text.size() > 4096 || text.find('\0') != std::string_view::npos || text.find('%') != std::string_view::npos ||
      text.find("://") != std::string_view::npos)
    return false;
  std::size_t start = 0;
  for (;;) {
    const auto end = std::min(text.find_first_of("/\\", start), text.size());
    if (text.substr(start, end - start) == "..") return false;
    if (end == text.size()) return true;
    start = end + 1;
  }
}

bool tools_available(const MediaTools& tools) {
  return tools.executable("ffmpeg") && tools.executable("ffprobe");
}

}  // namespace

nlohmann::json Core::status(std::string_view origin) const {
  const auto active = active_grant(origin);
  const bool configured = active || !pick_grants(origin).empty();
  const auto picked = pick_grants(origin).size();
  const bool render = player().status().at("available").get<bool>();
  const bool player_available = player().status().at("available").get<bool>();
  std::error_code ec;
  const bool pictures =
      config().pictures_helper && std::filesystem::is_regular_file(*config().pictures_helper, ec);
  nlohmann::json capabilities{
      {"files", true},
      {"folders", true},
      {"picks", true},
      {"media", tools_available(media_tools())},
      {"streaming", true},
      {"thumbnails", tools_available(media_tools())},
      {"analysis", tools_available(media_tools())},
      {"proxies", tools_available(media_tools())},
      {"uploads", true},
      {"saveMedia", active && active->writable()},
      {"render", render},
      {"audio", true},
      {"player", player_available},
      {"playerExport", true},
      {"playerCompositions", true},
      {"pictures", pictures},
      {"updates", false},
  };
  return nlohmann::json{
      {"ok", true},
      {"version", kVersion},
      {"buildDate", nullptr},
      {"videoDir", active ? nlohmann::json(active->path().native()) : nlohmann::json(nullptr)},
      {"hasVideoDir", active.has_value()},
      {"configured", configured},
      {"pickedCount", picked},
      {"ffmpeg", tools_available(media_tools())},
      {"ytdl", false},
      {"capabilities", std::move(capabilities)},
  };
}

Result<nlohmann::json> Core::configure(const std::string& origin, std::string_view token_hash,
                                       const nlohmann::ordered_json& body) const {
  if (!body.is_object()) return fail(Error::invalid("Expected an object"));
  for (auto it = body.begin(); it != body.end(); ++it)
    if (it.key() != "picks" && it.key() != "folder") return fail(Error::invalid("Unknown configuration field"));

  auto configured = with_state([&](Inner& in) -> Status {
    auto current = in.store.clients.find(origin);
    if (current == in.store.clients.end()) return fail(Error::access_denied());
    if (!security::same_hash(current->second.token_hash, token_hash)) return fail(Error::access_denied());
    Client record = current->second;

    if (auto picks = body.find("picks"); picks != body.end()) {
      if (!picks->is_array()) return fail(Error::invalid("Invalid picks"));
      if (picks->size() > kMaxPicks) return fail(Error::invalid("Too many picks"));
      std::map<std::string, std::string> chosen;
      for (const auto& entry : *picks) {
        if (!entry.is_object() || entry.size() != 2) return fail(Error::invalid("Invalid pick"));
        auto name = entry.find("name");
        if (name == entry.end() || !name->is_string()) return fail(Error::invalid("Invalid pick name"));
        auto abs_path = entry.find("absPath");
        if (abs_path == entry.end() || !abs_path->is_string()) return fail(Error::invalid("Invalid pick path"));
        const auto& name_text = name->get_ref<const std::string&>();
        const auto& path_text = abs_path->get_ref<const std::string&>();
        if (auto valid = grants::validate_relative(name_text); !valid) return valid;
        if (!name_text.starts_with(kPickPrefix)) return fail(Error::invalid("Invalid pick name"));
        const FileGrant* match = nullptr;
        for (const auto& [id, grant] : in.file_grants)
          if (grant.origin == origin && grant.path.string() == path_text) {
            match = &grant;
            break;
          }
        if (match == nullptr) return fail(Error::access_denied());
        if (extension_of(name_text) != extension_of(match->path.string()))
          return fail(Error::invalid("Invalid pick extension"));
        if (!chosen.emplace(name_text, match->id).second) return fail(Error::invalid("Duplicate pick"));
      }
      record.picks = std::move(chosen);
    }

    if (auto folder = body.find("folder"); folder != body.end()) {
      if (folder->is_null()) {
        record.active_grant.reset();
      } else if (folder->is_string() && folder_text_allowed(folder->get_ref<const std::string&>())) {
        const auto& text = folder->get_ref<const std::string&>();
        auto match = grants::configured(in.grants, origin, text);
        if (!match) return fail(Error::access_denied());
        record.active_grant = match->id();
      } else {
        return fail(Error::invalid("Invalid folder"));
      }
    }

    Store next = in.store;
    next.clients.insert_or_assign(origin, std::move(record));
    return commit_store(in, std::move(next));
  });
  if (!configured) return std::unexpected(configured.error());
  bump();
  return status(origin);
}

}  // namespace quillmoor
