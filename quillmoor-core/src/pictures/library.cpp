// Picture libraries: the objects pages see.

#include "quillmoor/pictures/library.h"

#include "quillmoor/grants/picture_ext.h"
#include "strandel/text/encoding.h"

namespace quillmoor {

namespace pictures {

// The directory is converted lossily because JSON text must be UTF-8, so it may differ from the
// real path; the id is what identifies the grant.
nlohmann::json library(const Grant& grant) {
  const std::string last = grant.path().filename().native();
  // A path such as "/" has no last component, hence the fallback name.
  return {{"addedAt", nullptr},
          {"dir", strandel::text::utf8_lossy(grant.path().native())},
          {"id", grant.id()},
          {"name", last.empty() || !strandel::text::valid_utf8(last) ? std::string("Pictures") : last}};
}

// The scan's "name" is a relative path and becomes relPath: "trip/a.png" yields the name "a.png".
nlohmann::json file_entry(const nlohmann::json& scanned) {
  const std::string& rel = scanned.at("name").get_ref<const std::string&>();
  const std::filesystem::path path(rel);
  const std::string last = path.filename().native();
  nlohmann::json name =
      last.empty() || !strandel::text::valid_utf8(last) ? nlohmann::json(nullptr) : nlohmann::json(last);
  return {{"ext", ext(path)},      {"isRaw", is_raw(path)}, {"mtime", scanned.at("mtime")},
          {"name", std::move(name)}, {"relPath", rel},        {"size", scanned.at("size")}};
}

}  // namespace pictures

}  // namespace quillmoor
