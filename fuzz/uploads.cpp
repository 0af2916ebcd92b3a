// Upload bodies: base64, data URLs and the two save requests.
#include <sodium.h>

#include <string>

#include "harness.h"
#include "quillmoor/http/uploads.h"
#include "strandel/strict_json.h"

namespace {

std::string encoded(const std::string& bytes) {
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating NUL
  return text;
}

}  // namespace

QUILLMOOR_FUZZ_ENTRY {
  const std::string_view text = fuzz::text(data, size);
  // Only canonical text decodes: the bytes written back out are the text itself.
  if (auto bytes = quillmoor::uploads::decode_base64(text))
    fuzz::check(encoded(*bytes) == text, "decoded base64 is not its own text");
  if (auto bytes = quillmoor::uploads::decode_data(text)) {
    const bool url = text.size() > 4 && text.starts_with("data:");
    fuzz::check(encoded(*bytes) == (url ? text.substr(text.find(',') + 1) : text), "a saved upload is not its text");
  }
  if (auto body = strandel::json::parse_strict(text)) {
    auto copy = *body;
    quillmoor::uploads::read_save_audio(std::move(copy));
    quillmoor::uploads::read_save_asset(std::move(*body));
  }
  return 0;
}
