// The probe summary and its cache.

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "quillmoor/core/core.h"
#include "quillmoor/grants/open_media.h"
#include "quillmoor/media/ffmpeg.h"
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

// A decimal text as a duration; 0 for anything else.
double seconds_of(const json& holder) {
  auto d = holder.find("duration");
  if (d == holder.end() || !d->is_string()) return 0;
  const std::string& text = d->get_ref<const std::string&>();
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value < 0) return 0;
  return value;
}

// The container's duration, else the longest stream's: a header without one
// (a browser's live recording) often still times its streams.
double duration_of(const json& output) {
  auto format = output.find("format");
  if (format != output.end() && format->is_object())
    if (const double d = seconds_of(*format); d > 0) return d;
  double longest = 0;
  auto streams = output.find("streams");
  if (streams != output.end() && streams->is_array())
    for (const auto& s : *streams)
      if (s.is_object()) longest = std::max(longest, seconds_of(s));
  return longest;
}

// A quarter turn from a display matrix, as ffprobe gives its angle.
bool quarter_turned(const json* holder) {
  if (holder == nullptr) return false;
  auto list = holder->find("side_data_list");
  if (list == holder->end() || !list->is_array()) return false;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    auto r = item.find("rotation");
    if (r == item.end() || !r->is_number()) continue;
    const double turns = std::round(r->get<double>() / 90.0);
    if (!std::isfinite(turns)) return false;
    return std::fmod(std::fabs(turns), 2.0) == 1.0;
  }
  return false;
}

// "N:D" with both parts positive.
std::optional<std::pair<std::uint64_t, std::uint64_t>> ratio_of(const json* stream, const char* key) {
  if (stream == nullptr) return std::nullopt;
  auto v = stream->find(key);
  if (v == stream->end() || !v->is_string()) return std::nullopt;
  const std::string& text = v->get_ref<const std::string&>();
  unsigned long long n = 0, d = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%llu:%llu%c", &n, &d, &tail) != 2 || n == 0 || d == 0) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{n, d};
}

// The picture as shown: the width stretched by the sample aspect, then the
// sides swapped for a quarter turn (of the stream, or of a photo's first frame).
std::pair<std::uint64_t, std::uint64_t> shown_size(const json& output, const json* video) {
  std::uint64_t width = size_of(video, "width");
  const std::uint64_t height = size_of(video, "height");
  if (auto sar = ratio_of(video, "sample_aspect_ratio"); sar && sar->first != sar->second && width > 0) {
    const long double shown = static_cast<long double>(width) * sar->first / sar->second;
    if (shown < 1e12L) width = static_cast<std::uint64_t>(std::llround(shown));
  }
  bool turned = quarter_turned(video);
  if (auto frames = output.find("frames"); !turned && frames != output.end() && frames->is_array())
    for (const auto& f : *frames)
      if (f.is_object() && f.value("media_type", "") == "video") {
        turned = quarter_turned(&f);
        break;
      }
  if (turned) return {height, width};
  return {width, height};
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
  const auto shown = shown_size(output, video);
  bool compatible = false;
  if (video_codec.is_string())
    for (const char* c : {"h264", "vp8", "vp9", "av1"}) compatible = compatible || video_codec == c;
  return json{{"audioCodec", audio_codec},
              {"browserCompatible", compatible},
              {"codec", video_codec.is_string() ? video_codec : audio_codec.is_string() ? audio_codec : json("unknown")},
              {"duration", duration_of(output)},
              {"height", shown.second},
              {"metadataPending", false},
              {"videoCodec", video_codec},
              {"width", shown.first}};
}

}  // namespace probe

namespace {

// Failures that come of the file itself, so that the same file fails the
// same way next time: they are kept like a summary.
bool lasting(const Error& error) {
  return error == Error::invalid("Unsupported or invalid media") || error == Error::invalid("Invalid probe result") ||
         error == Error::invalid("Media output limit exceeded") || error == MediaTools::kTooLargeToStage ||
         error == Error::invalid("Unsupported media format");
}

// The end of the last packet, as a stream copy into nothing reports it:
// "out_time_us" of the last progress block; nothing when none is given.
double scanned_end(std::string_view progress) {
  constexpr std::string_view kKey = "out_time_us=";
  double last = 0;
  while (!progress.empty()) {
    const auto eol = progress.find('\n');
    const std::string_view line = progress.substr(0, eol);
    progress = eol == std::string_view::npos ? std::string_view() : progress.substr(eol + 1);
    if (!line.starts_with(kKey)) continue;
    const std::string text(line.substr(kKey.size()));
    char* end = nullptr;
    const double us = std::strtod(text.c_str(), &end);
    if (end != text.c_str() && std::isfinite(us) && us > 0) last = us / 1e6;
  }
  return last;
}

}  // namespace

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
  auto remember = [&](Result<json> outcome) {
    std::lock_guard lock(s_->probe_mutex);
    if (s_->probe_cache.size() >= kProbeCacheLimit) s_->probe_cache.clear();
    s_->probe_cache.insert_or_assign(key, outcome);
    return outcome;
  };
  auto asset = opened->asset;  // held until the probe returns
  const auto format = input_format(media_name);
  const bool still = format && format->ends_with("_pipe");
  std::vector<std::string> operation{"-show_streams", "-show_format", "-of", "json"};
  // A photo's turn is told by its first frame (its EXIF orientation).
  if (still) operation.insert(operation.end(), {"-show_frames", "-read_intervals", "%+#1"});
  const std::string grant_id = opened->grant_id;
  auto out = co_await process(core, origin, token_hash, grant_id, media_name, std::move(opened->file),
                              std::move(operation), kProbeOutputLimit, Tool::ffprobe);
  if (!out) {
    if (lasting(out.error())) co_return remember(fail(out.error()));
    co_return fail(out.error());
  }
  json parsed = json::parse(*out, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) co_return remember(fail(Error::invalid("Invalid probe result")));
  json result = probe::summary(parsed);
  const bool has_streams = !result["videoCodec"].is_null() || !result["audioCodec"].is_null();
  if (!still && has_streams && result["duration"].get<double>() <= 0) {
    // No duration anywhere in the header: read the packets through once.
    auto reopened = core.open_media(origin, media_name);
    if (!reopened) co_return fail(reopened.error());
    if (reopened->grant_id != grant_id) co_return fail(Error::access_denied());
    auto scan_asset = reopened->asset;
    auto scanning = process(core, origin, token_hash, grant_id, media_name, std::move(reopened->file),
                            {"-map", "0", "-c", "copy", "-f", "null", "-progress", "pipe:1", "-nostats", "-"},
                            kProbeOutputLimit, Tool::ffmpeg);
    auto scanned = co_await std::move(scanning);
    // Busy, refused or a fault of ours: asked again next time. Any other failure (a time-out
    // on a huge file included) leaves the duration unknown, and kept, so
    // that no listing reads the whole file again.
    if (!scanned && (scanned.error() == Error::busy() || scanned.error().status == 403 ||
                     scanned.error().status >= 500))
      co_return fail(scanned.error());
    if (scanned) result["duration"] = scanned_end(*scanned);
  }
  co_return remember(result);
}

}  // namespace quillmoor
