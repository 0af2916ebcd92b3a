// Upload bodies: base64, data URLs and the two save requests.
#include "harness.h"
#include "quillmoor/http/uploads.h"
#include "strandel/strict_json.h"

QUILLMOOR_FUZZ_ENTRY {
  const std::string_view text = fuzz::text(data, size);
  quillmoor::uploads::decode_base64(text);
  quillmoor::uploads::decode_data(text);
  if (auto body = strandel::json::parse_strict(text)) {
    auto copy = *body;
    quillmoor::uploads::read_save_audio(std::move(copy));
    quillmoor::uploads::read_save_asset(std::move(*body));
  }
  return 0;
}
