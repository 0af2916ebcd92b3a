/*
 * Decodes a percent-encoded file name in a single pass, then checks the decoded bytes rather than
 * the raw text.
 */
#include "quillmoor/media/file_name.h"

#include "strandel/text/encoding.h"

namespace quillmoor::media {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> decode_file(std::string_view raw) {
  std::string name;
  name.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // An escape needs two characters after the '%'; a cut-off or non-hex one is copied as it
    // stands and refused below.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = hex_value(raw[i + 1]);
      int lo = hex_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        name.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    name.push_back(raw[i]);
  }
  if (!strandel::text::valid_utf8(name)) return fail(Error::invalid("Invalid filename encoding"));
  // A '%' that survives decoding is refused too: "%252F" becomes "%2F" and fails.
  if (name.empty() || name.size() > 4096 || name.find('%') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return fail(Error::invalid("Invalid filename"));
  return name;
}

}  // namespace quillmoor::media
