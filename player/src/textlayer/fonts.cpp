/*
 * Builds a shared, read-only font book from a manifest and a table of in-memory files, and keeps
 * one for the process. The manifest names files, and a loader fetches each from the table. Callers
 * always get a book to draw with, if need be an empty one.
 */
#include "textlayer/fonts.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "log.h"

namespace player::textlayer::fonts {

namespace text = strandel::text;

std::shared_ptr<const text::FontBook> build(std::string_view manifest, std::span<const File> table) {
  const text::FontBook::Loader loader = [table](std::string_view name) -> std::optional<std::vector<std::uint8_t>> {
    const auto found = std::ranges::find(table, name, &File::name);
    if (found == table.end()) return std::nullopt;
    // The table holds only views, so the loader copies the bytes into a vector of its own.
    return std::vector<std::uint8_t>(found->bytes.begin(), found->bytes.end());
  };
  auto built = text::FontBook::from_manifest(manifest, loader);
  if (!built) {
    // Captions then draw nothing; the player goes on.
    log::main().error("fonts: {}", built.error());
    return std::make_shared<const text::FontBook>();
  }
  return std::make_shared<const text::FontBook>(std::move(*built));
}

const std::shared_ptr<const text::FontBook>& book() {
  static std::once_flag once;
  static std::shared_ptr<const text::FontBook> shared;
  std::call_once(once, [] { shared = build(embedded_manifest(), embedded()); });
  return shared;
}

}  // namespace player::textlayer::fonts
