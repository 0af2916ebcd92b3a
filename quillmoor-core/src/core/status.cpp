// What a paired page learns about this computer, and what it may choose.

#include <sys/stat.h>

#include <algorithm>

#include "quillmoor/core/config.h"
#include "quillmoor/core/core.h"
#include "core/state.h"
#include "quillmoor/core/security.h"
#include "quillmoor/media/tools.h"
#include "quillmoor/player/state.h"

namespace quillmoor {
namespace {

// The limit is inclusive: configure accepts 256 picks and refuses 257 before it looks at the
// entries.
constexpr std::size_t kMaxPicks = 256;
constexpr std::string_view kPickPrefix = "__picks__/";

// The part after the last "." of the last component; none without a "." or
// when the component begins with its only ".".
std::optional<std::string> extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // "a.b/clip.tar.gz" gives "gz" and ".profile" gives none. "clip." gives an empty extension,
  // which does not compare equal to none.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

// Cuts at both kinds of slash, so "a\..\b" is refused just as "a/../b" is, while "a/..b" passes
// because ".." must be a whole component. Empty text and absolute paths pass too; whether they
// match a grant is for configure to find out.
bool folder_text_allowed(std::string_view text) {
  if (text.size() > 4096 || text.find('\0') != std::string_view::npos || text.find('%') != std::string_view::npos ||
      text.find("://") != std::string_view::npos)
    return false;
  std::size_t start = 0;
  for (;;) {
    // Without a further slash the search gives npos, and min turns that into the text's size, so
    // the last component is checked before the loop ends. For "a/" start becomes 2, the size
    // itself, which substr still accepts.
    const auto end = std::min(text.find_first_of("/\\", start), text.size());
    if (text.substr(start, end - start) == "..") return false;
    if (end == text.size()) return true;
    start = end + 1;
  }
}

// A regular file there now (links followed): one stat, no path object.
bool regular_file_at(const std::optional<std::filesystem::path>& path) {
  struct stat st{};
  return path && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The members that depend on the origin's state, read in one shared look
// at it: the answer needs only the folder's path and flag, not a handle.
struct StateFacts {
  // Stays empty when the origin is unknown, has no active grant, or names a grant that is not in
  // the live table.
  std::optional<std::string> folder;  // the active grant's path
  bool writable = false;
  std::size_t picked = 0;
};

// Copies what it needs, so nothing in the result refers to the guarded tables once the read ends.
// An unknown origin gets the default facts, not an error.
StateFacts state_facts(const Core& core, std::string_view origin) {
  return CoreAccess::read_state(core, [&](const Inner& in) {
    StateFacts facts;
    auto client = in.store.clients.find(origin);
    if (client == in.store.clients.end()) return facts;
    if (const auto& id = client->second.active_grant)
      if (auto g = in.grants.find(*id); g != in.grants.end()) {
        facts.folder = g->second.path().native();
        facts.writable = g->second.writable();
      }
    // Counts names, not files: two names for one file grant count as two, and a pick whose grant
    // is gone counts as none.
    for (const auto& [name, id] : client->second.picks)
      if (in.file_grants.contains(id)) ++facts.picked;
    return facts;
  });
}

// The folder's path as the JSON writer gives it, bytes that are not UTF-8
// replaced. Printable ASCII without quote or backslash, the usual path, is
// written as it is.
std::string path_text(const std::string& path) {
  // Bytes from 0x80 up fail one of the two bounds whether char is signed or not, so they take the
  // slower path below.
  if (std::all_of(path.begin(), path.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }))
    return '"' + path + '"';
  // The writer's default error handler throws on bytes that are not UTF-8; this one puts the
  // replacement character in their place.
  return nlohmann::json(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// The helper's file is looked at again on each call, so one installed or removed meanwhile shows
// in the next answer. The values are given by position and must keep the order of the members of
// ProgramFacts.
ProgramFacts Core::look_up_programs() const {
  return {player().available(), regular_file_at(config().pictures_helper), media_tools().available()};
}

// Builds the same members that write_status writes by hand. A member added or changed here must be
// changed there as well, at its sorted place.
nlohmann::json Core::status(std::string_view origin) const {
  const StateFacts f = state_facts(*this, origin);
  const ProgramFacts p = look_up_programs();
  nlohmann::json capabilities{
      {"files", true},
      {"folders", true},
      {"picks", true},
      {"media", p.tools},
      {"streaming", true},
      {"thumbnails", p.tools},
      {"analysis", p.tools},
      {"proxies", p.tools},
      {"uploads", true},
      {"saveMedia", f.folder && f.writable},
      {"render", p.player},
      {"audio", true},
      {"player", p.player},
      {"playerExport", true},
      {"playerCompositions", true},
      {"pictures", p.pictures},
      {"updates", false},
  };
  // The folder goes in as raw bytes, so a caller that dumps this value needs the replacing error
  // handler for a path that is not UTF-8.
  return nlohmann::json{
      {"ok", true},
      {"version", kVersion},
      {"buildDate", nullptr},
      {"videoDir", f.folder ? nlohmann::json(*f.folder) : nlohmann::json(nullptr)},
      {"hasVideoDir", f.folder.has_value()},
      {"configured", f.folder || f.picked > 0},
      {"pickedCount", f.picked},
      {"ffmpeg", p.tools},
      {"ytdl", false},
      {"capabilities", std::move(capabilities)},
  };
}

void Core::write_status(std::string_view origin, std::string& out) const {
  write_status(origin, out, look_up_programs());
}

// Appends to `out` without clearing it. Taking the program facts as an argument lets a caller
// reuse one lookup for several answers.
void Core::write_status(std::string_view origin, std::string& out, const ProgramFacts& p) const {
  const StateFacts f = state_facts(*this, origin);
  // Ends with a comma each time, so it cannot write the last member of an object. That is why
  // "uploads" and "ytdl" are written as plain text with their closing brace.
  const auto flag = [&](std::string_view name, bool value) {
    out += '"';
    out += name;
    out += value ? "\":true," : "\":false,";
  };
  // Members in the sorted order the JSON writer uses.
  out += R"({"buildDate":null,"capabilities":{)";
  flag("analysis", p.tools);
  flag("audio", true);
  flag("files", true);
  flag("folders", true);
  flag("media", p.tools);
  flag("picks", true);
  flag("pictures", p.pictures);
  flag("player", p.player);
  flag("playerCompositions", true);
  flag("playerExport", true);
  flag("proxies", p.tools);
  flag("render", p.player);
  flag("saveMedia", f.folder && f.writable);
  flag("streaming", true);
  flag("thumbnails", p.tools);
  flag("updates", false);
  out += R"("uploads":true},)";
  flag("configured", f.folder || f.picked > 0);
  flag("ffmpeg", p.tools);
  flag("hasVideoDir", f.folder.has_value());
  out += R"("ok":true,"pickedCount":)";
  out += std::to_string(f.picked);
  out += R"(,"version":")";
  // Written without escaping, so the version must not contain quotes, backslashes or control
  // characters.
  out += kVersion;
  out += R"(","videoDir":)";
  out += f.folder ? path_text(*f.folder) : "null";
  out += R"(,"ytdl":false})";
}

// Checks and commits within one hold of the state, so the token and grants cannot change between
// the check and the save. A member left out of the body keeps its present setting, and one bad
// member rejects the whole request. The final status is read after the hold ends, because it
// enters the state again by itself.
Result<nlohmann::json> Core::configure(const std::string& origin, std::string_view token_hash,
                                       const nlohmann::ordered_json& body) const {
  if (!body.is_object()) return fail(Error::invalid("Expected an object"));
  // An empty object passes, and still goes through the commit and the bump with the record
  // unchanged.
  for (auto it = body.begin(); it != body.end(); ++it)
    if (it.key() != "picks" && it.key() != "folder") return fail(Error::invalid("Unknown configuration field"));

  auto configured = with_state([&](Inner& in) -> Status {
    auto current = in.store.clients.find(origin);
    if (current == in.store.clients.end()) return fail(Error::access_denied());
    if (!security::same_hash(current->second.token_hash, token_hash)) return fail(Error::access_denied());
    // Changes are made to this copy, so a return halfway through the checks leaves the stored
    // client as it was.
    Client record = current->second;

    if (auto picks = body.find("picks"); picks != body.end()) {
      if (!picks->is_array()) return fail(Error::invalid("Invalid picks"));
      if (picks->size() > kMaxPicks) return fail(Error::invalid("Too many picks"));
      std::map<std::string, std::string> chosen;
      for (const auto& entry : *picks) {
        // Two members in all, with both names found below, leaves no room for an unknown one.
        if (!entry.is_object() || entry.size() != 2) return fail(Error::invalid("Invalid pick"));
        auto name = entry.find("name");
        if (name == entry.end() || !name->is_string()) return fail(Error::invalid("Invalid pick name"));
        auto abs_path = entry.find("absPath");
        if (abs_path == entry.end() || !abs_path->is_string()) return fail(Error::invalid("Invalid pick path"));
        const auto& name_text = name->get_ref<const std::string&>();
        const auto& path_text = abs_path->get_ref<const std::string&>();
        if (auto valid = grants::validate_relative(name_text); !valid) return valid;
        if (!name_text.starts_with(kPickPrefix)) return fail(Error::invalid("Invalid pick name"));
        // Paths are compared as exact text: a grant for "/m/a.mp4" is not found by "/m/./a.mp4". A
        // file granted only to another origin is refused like one never granted. If several grants
        // fit, the first in key order is taken.
        const FileGrant* match = nullptr;
        for (const auto& [id, grant] : in.file_grants)
          if (grant.origin == origin && grant.path.string() == path_text) {
            match = &grant;
            break;
          }
        if (match == nullptr) return fail(Error::access_denied());
        // The comparison is case-sensitive, so "__picks__/a.MP4" cannot stand for "/m/a.mp4". Two
        // names without an extension agree.
        if (extension_of(name_text) != extension_of(match->path.string()))
          return fail(Error::invalid("Invalid pick extension"));
        // emplace leaves an existing name alone and reports it, so a repeated name is refused. One
        // file may still appear under different names.
        if (!chosen.emplace(name_text, match->id).second) return fail(Error::invalid("Duplicate pick"));
      }
      // The list replaces the earlier picks as a whole; an empty array clears them.
      record.picks = std::move(chosen);
    }

    if (auto folder = body.find("folder"); folder != body.end()) {
      // Null drops the active grant from the client's record; the grant itself stays in the
      // tables.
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
