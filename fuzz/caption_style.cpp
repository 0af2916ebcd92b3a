// Caption styles and the CSS colours inside them.
#include "harness.h"
#include "strandel/strict_json.h"
#include "strandel/text/style.h"

QUILLMOOR_FUZZ_ENTRY {
  const std::string_view text = fuzz::text(data, size);
  strandel::text::parse_css_color(text);
  strandel::text::hex_to_rgba(text);
  strandel::text::trim_unicode(text);
  if (auto style = strandel::json::parse_strict(text)) strandel::text::Style::of_map(&*style);
  return 0;
}
