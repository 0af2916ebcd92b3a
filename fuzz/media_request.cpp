// Media requests: the file name from a URL segment, its type, and the
// "Range" header against a size the input chooses.
#include <cstring>

#include "harness.h"
#include "quillmoor/http/media_answer.h"
#include "quillmoor/media/file_name.h"

namespace http = quillmoor::http;
namespace media = quillmoor::media;

QUILLMOOR_FUZZ_ENTRY {
  if (size < 8) return 0;
  std::uint64_t file_size;
  std::memcpy(&file_size, data, 8);
  const std::string_view text = fuzz::text(data + 8, size - 8);
  if (auto name = media::decode_file(text)) http::content_type(*name);
  const auto range = http::byte_range(text, file_size);
  if (range)
    if (const auto* r = std::get_if<http::ByteRange>(&*range))
      fuzz::check(r->start <= r->end && r->end < file_size, "a range lies inside the file");
  http::byte_range(std::nullopt, file_size);
  return 0;
}
