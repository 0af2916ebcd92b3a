// The strict JSON reader against the library's own parser, and a write/read
// round trip of everything it accepts.
#include "harness.h"
#include "strandel/strict_json.h"

QUILLMOOR_FUZZ_ENTRY {
  const std::string_view text = fuzz::text(data, size);
  const auto strict = strandel::json::parse_strict(text, 64);
  strandel::json::line_column(text, strict ? text.size() : strict.error().offset);
  if (!strict) {
    fuzz::check(strict.error().offset <= text.size(), "error offset inside the text");
    return 0;
  }
  const auto loose = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
  fuzz::check(!loose.is_discarded(), "the plain parser accepts what the strict one does");
  fuzz::check(loose == *strict, "both read the same value");
  const std::string written = strict->dump();
  const auto again = strandel::json::parse_strict(written, 64);
  fuzz::check(again && *again == *strict, "written text reads back equal");
  return 0;
}
