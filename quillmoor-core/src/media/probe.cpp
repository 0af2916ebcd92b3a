// The probe summary and its cache.

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

#include "quillmoor/core/core.h"
#include "quillmoor/media/tools.h"
#include "quillmoor/core/security.h"

namespace quillmoor {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

const json* first_stream(const json& output, std::string_view type) {
  auto streams = output.find("streams");
  if (streams == output.end() || !streams->is_array()) return nullptr;
  for (const auto& s : *streams)
    if (s.is_object() && s.contains("codec_type") && s["codec_type"] == type) return &s;
  return nullptr;
}

json codec_of(const json* stream) {
  if (stream == nullptr) return nullptr;
  auto name = stream->find("codec_name");
  return name != stream->end() && name->is_string() ? *name : json(nullptr);
}

std::uint64_t size_of(const json* stream, const char* key) {
  if (stream == nullptr) return 0;
  auto v = stream->find(key);
  if (v == stream->end() || !v->is_number_integer()) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto n = v->get<std::int64_t>();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

double duration_of(const json& output) {
  auto format = output.find("format");
  if (format == output.end() || !format->is_object()) return 0;
  auto d = format->find("duration");
  if (d == format->end() || !d->is_string()) return 0;
  const std::string& text = d->get_ref<const std::string&>();
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value < 0) return 0;
  return value;
}

std::uint64_t mtime_ns(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

}  // namespace

namespace probe {

json summary(const json& output) {
  const json* video = first_stream(output, "video");
  const json* audio = first_stream(output, "audio");
  const json video_codec = codec_of(video);
  const json audio_codec = codec_of(audio);
  bool compatible = false;
  if (video_codec.is_string())
    for (const char* c : {"h264", "vp8", "vp9", "av1"}) compatible = compatible || video_codec == c;
  return json{{"audioCodec", audio_codec},
              {"browserCompatible", compatible},
              {"codec", video_codec.is_string() ? video_codec : audio_codec.is_string() ? audio_codec : json("unknown")},
              {"duration", duration_of(output)},
              {"height", size_of(video, "height")},
              {"metadataPending", false},
              {"videoCodec", video_codec},
              {"width", size_of(video, "width")}};
}

}  // namespace probe

asio::awaitable<Result<json>> MediaTools::probe(Core core, std::string origin, std::string token_hash,
                                                std::string media_name) const {
  auto opened = core.open_media(origin, media_name);
  if (!opened) co_return fail(opened.error());
  struct stat st{};
  if (::fstat(opened->file.fd(), &st) != 0) co_return fail(Error::access_denied());
  const std::string key = security::hash(origin + ":" + opened->grant_id + ":" + media_name + ":" +
                                         std::to_string(st.st_size) + ":" + std::to_string(mtime_ns(st)));
  {
    std::lock_guard lock(s_->probe_mutex);
    if (auto hit = s_->probe_cache.find(key); hit != s_->probe_cache.end()) co_return hit->second;
  }
  auto asset = opened->asset;  // held until the probe returns
  std::vector<std::string> operation{"-show_streams", "-show_format", "-of", "json"};
  auto out = co_await process(core, origin, token_hash, opened->grant_id, media_name, std::move(opened->file),
                              std::move(operation), kProbeOutputLimit, Tool::ffprobe);
  if (!out) co_return fail(out.error());
  json parsed = json::parse(*out, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) co_return fail(Error::invalid("Invalid probe result"));
  json result = probe::summary(parsed);
  {
    std::lock_guard lock(s_->probe_mutex);
    if (s_->probe_cache.size() >= kProbeCacheLimit) s_->probe_cache.clear();
    s_->probe_cache.insert_or_assign(key, result);
  }
  co_return result;
}

}  // namespace quillmoor
