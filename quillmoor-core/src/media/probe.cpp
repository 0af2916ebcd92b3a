// The probe summary and its cache.

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

const Result<json>* MediaTools::Shared::cache_find(const std::string& key) {
  auto it = probe_index.find(key);
  if (it == probe_index.end()) return nullptr;
  probe_cache.splice(probe_cache.begin(), probe_cache, it->second);
  return &it->second->second;
}

void MediaTools::Shared::cache_put(const std::string& key, Result<json> outcome) {
  if (auto it = probe_index.find(key); it != probe_index.end()) {
    it->second->second = std::move(outcome);
    probe_cache.splice(probe_cache.begin(), probe_cache, it->second);
    return;
  }
  const std::size_t limit = std::max<std::size_t>(1, seams.probe_cache_limit);
  while (probe_index.size() >= limit) {
    probe_index.erase(probe_cache.back().first);
    probe_cache.pop_back();
  }
  probe_cache.emplace_front(key, std::move(outcome));
  probe_index.emplace(key, probe_cache.begin());
}

std::optional<std::string> MediaTools::probe_key(const std::string& origin, const std::string& grant_id,
                                                 const std::string& media_name, int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return security::hash(origin + ":" + grant_id + ":" + media_name + ":" + std::to_string(st.st_size) + ":" +
                        std::to_string(mtime_ns(st)));
}

std::optional<Result<json>> MediaTools::cached_probe(const Core& core, const std::string& origin,
                                                     const std::string& media_name) const {
  auto opened = core.open_media(origin, media_name);
  if (!opened) return std::nullopt;
  auto key = probe_key(origin, opened->grant_id, media_name, opened->file.fd());
  if (!key) return std::nullopt;
  std::lock_guard lock(s_->probe_mutex);
  if (const auto* hit = s_->cache_find(*key)) return *hit;
  return std::nullopt;
}

// One probe under way, which probes of the same file at the same time wait
// for rather than run their own.
struct MediaTools::Flight {
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : landed(executor, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> landed;
  };
  std::vector<Waiter*> waiters;  // under the probe mutex
};

namespace {

// Ends the flight of the probe that runs it, however the probe ends: its
// waiters look again, and find its outcome in the cache or run their own.
struct Landing {
  std::mutex& mutex;
  std::map<std::string, std::shared_ptr<MediaTools::Flight>>& flights;
  std::string key;
  std::shared_ptr<MediaTools::Flight> flight;
  ~Landing() {
    std::lock_guard lock(mutex);
    for (auto* w : flight->waiters) w->landed.try_send(boost::system::error_code{});
    flight->waiters.clear();
    if (auto it = flights.find(key); it != flights.end() && it->second == flight) flights.erase(it);
  }
};

// A waiter that leaves before the flight lands is no longer told.
struct Aboard {
  std::mutex& mutex;
  std::shared_ptr<MediaTools::Flight> flight;
  MediaTools::Flight::Waiter* waiter;
  ~Aboard() {
    std::lock_guard lock(mutex);
    std::erase(flight->waiters, waiter);
  }
};

}  // namespace

asio::awaitable<Result<json>> MediaTools::probe(Core core, std::string origin, std::string token_hash,
                                                std::string media_name, RunFor run_for) const {
  auto opened = core.open_media(origin, media_name);
  if (!opened) co_return fail(opened.error());
  auto measured = probe_key(origin, opened->grant_id, media_name, opened->file.fd());
  if (!measured) co_return fail(Error::access_denied());
  const std::string key = std::move(*measured);
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Flight> flight;
  std::shared_ptr<runtime::Permit> permit;
  for (;;) {
    std::optional<Flight::Waiter> waiter;
    std::shared_ptr<Flight> other;
    {
      std::lock_guard lock(s_->probe_mutex);
      if (const auto* hit = s_->cache_find(key)) co_return *hit;
      if (auto it = s_->flights.find(key); it != s_->flights.end()) {
        other = it->second;
        waiter.emplace(executor);
        other->waiters.push_back(&*waiter);
      } else if (run_for == RunFor::request || permit) {
        flight = s_->flights.emplace(key, std::make_shared<Flight>()).first->second;
        break;
      }
    }
    if (!other) {
      // A background probe flies only once it has its permit, so that a
      // request for the same file never waits behind its wait.
      auto waiting = background_permit();
      permit = co_await std::move(waiting);
      continue;
    }
    // Waiting for another's run holds no permit.
    permit.reset();
    Aboard aboard{s_->probe_mutex, other, &*waiter};
    co_await waiter->landed.async_receive(asio::as_tuple(asio::use_awaitable));
  }
  Landing landing{s_->probe_mutex, s_->flights, key, flight};
  auto remember = [&](Result<json> outcome) {
    std::lock_guard lock(s_->probe_mutex);
    s_->cache_put(key, outcome);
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
                              std::move(operation), kProbeOutputLimit, Tool::ffprobe, Source::shared, permit);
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
                            kProbeOutputLimit, Tool::ffmpeg, Source::shared, permit);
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
