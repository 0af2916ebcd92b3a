// Frame extraction and the in-memory frame sessions.

#include <cmath>
#include <cstdio>
#include <limits>

#include "quillmoor/core/core.h"
#include "quillmoor/core/security.h"
#include "quillmoor/grants/grants.h"
#include "quillmoor/media/analysis.h"
#include "quillmoor/media/ffmpeg.h"
#include "quillmoor/media/proxy.h"
#include "quillmoor/media/tools.h"

namespace quillmoor {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr Error kOutOfRange = Error::invalid("Number out of range");
constexpr Error kBadOutput = Error::invalid("Invalid frame output");
constexpr Error kBadRange = Error::invalid("Frame request exceeds 10 minutes or 300 frames");
constexpr Error kBadPath = Error::invalid("Invalid frame path");
constexpr Error kBadName = Error::invalid("Invalid frame name");
constexpr Error kNoVideo = Error::invalid("Frame extraction needs a video; this file has only sound");
constexpr Error kPhoto = Error::invalid("Frame extraction needs a video; this file is a photo");
// A source that changed while the tool read it (a recording still being
// written): nothing was lost, the page may simply ask again.
constexpr Error kMediaChanged{409, "media_changed", "Media changed while it was read; try again"};

std::optional<double> number(const OrderedJson* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// "frame_", one or more digits after an optional "+", ".jpg"; the index as a
// non-zero 64-bit number.
std::optional<std::uint64_t> frame_index(std::string_view name) {
  constexpr std::string_view kHead = "frame_";
  constexpr std::string_view kTail = ".jpg";
  if (!name.starts_with(kHead) || !name.ends_with(kTail) || name.size() < kHead.size() + kTail.size())
    return std::nullopt;
  std::string_view digits = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t index = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (index > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    index = index * 10 + d;
  }
  if (index == 0) return std::nullopt;
  return index;
}

std::string frame_name(std::size_t index) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "frame_%04zu.jpg", index);
  return buffer;
}

// The source's revision as it is now, through a fresh open of its name.
Result<std::string> current_version(const Core& core, std::string_view origin, std::string_view name) {
  auto opened = core.open_media(origin, name);
  if (!opened) return fail(opened.error());
  return proxy::version(opened->file);
}

}  // namespace

namespace analysis {

std::optional<FrameOptions> read_frame_options(const OrderedJson& value) {
  const OrderedJson* fields[4] = {nullptr, nullptr, nullptr, nullptr};
  if (value.is_array()) {
    if (value.size() != 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) fields[i] = &value[i];
  } else if (value.is_object()) {
    static constexpr std::string_view kNames[4] = {"fps", "start", "end", "maxWidth"};
    for (const auto& [key, member] : value.items()) {
      std::size_t i = 0;
      while (i < 4 && key != kNames[i]) ++i;
      if (i == 4) return std::nullopt;
      fields[i] = &member;
    }
  } else {
    return std::nullopt;
  }
  FrameOptions options;
  auto fps = number(fields[0]);
  if (!fps) return std::nullopt;
  options.fps = *fps;
  if (fields[1] != nullptr) {
    auto start = number(fields[1]);
    if (!start) return std::nullopt;
    options.start = *start;
  }
  if (fields[2] != nullptr && !fields[2]->is_null()) {
    auto end = number(fields[2]);
    if (!end) return std::nullopt;
    options.end = *end;
  }
  // Only an integer literal: a fraction, an exponent or a sign is refused.
  const OrderedJson* width = fields[3];
  if (width == nullptr || !width->is_number_unsigned()) return std::nullopt;
  const auto w = width->get<std::uint64_t>();
  if (w > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  options.max_width = static_cast<std::uint32_t>(w);
  return options;
}

Result<std::string> frame_filter(double fps, double size, double start) {
  if (!std::isfinite(fps) || fps < 0.01 || fps > 60) return fail(kOutOfRange);
  if (!std::isfinite(size) || size < 64 || size > 4096) return fail(kOutOfRange);
  const std::string side = decimal_argument(size);
  // Rounding up keeps a frame that starts exactly on a label for that label;
  // the default rounding would let the next frame replace it.
  return "fps=" + decimal_argument(fps) + ":start_time=" + decimal_argument(std::isfinite(start) ? start : 0) +
         ":round=up," + std::string(kSquarePixels) + ",scale=" + side + ":" + side +
         ":force_original_aspect_ratio=decrease:force_divisible_by=2";
}

Result<std::vector<std::string>> split_frames(std::string_view output) {
  std::vector<std::string> pieces;
  std::size_t begin = 0;
  for (std::size_t p = 0; p + 1 < output.size(); ++p) {
    if (static_cast<unsigned char>(output[p]) != 0xFF || static_cast<unsigned char>(output[p + 1]) != 0xD9)
      continue;
    const std::string_view piece = output.substr(begin, p + 2 - begin);
    if (piece.size() < 2 || static_cast<unsigned char>(piece[0]) != 0xFF ||
        static_cast<unsigned char>(piece[1]) != 0xD8 || piece.size() > kMaxFrameBytes)
      return fail(kBadOutput);
    pieces.emplace_back(piece);
    begin = p + 2;
  }
  if (begin != output.size() || pieces.empty() || pieces.size() > kMaxFrames) return fail(kBadOutput);
  return pieces;
}

}  // namespace analysis

asio::awaitable<Result<std::string>> MediaTools::frames(Core core, std::string origin, std::string token_hash,
                                                        std::string media_name, double fps, double start,
                                                        double end, double max_width) const {
  auto filter = analysis::frame_filter(fps, max_width, start);
  if (!filter) co_return fail(filter.error());
  auto opened = core.open_media(origin, media_name);
  if (!opened) co_return fail(opened.error());
  auto asset = opened->asset;  // held until the run ends
  // "-ss" follows the input on purpose: it decides which frames are taken.
  std::vector<std::string> operation{"-ss",       decimal_argument(start),
                                     "-t",        decimal_argument(end - start),
                                     "-an",       "-vf",
                                     *filter,     "-frames:v",
                                     "300",       "-q:v",
                                     "4",         "-c:v",
                                     "mjpeg",     "-f",
                                     "image2pipe", "pipe:1"};
  co_return co_await process(core, origin, token_hash, opened->grant_id, media_name, std::move(opened->file),
                             std::move(operation), kFramesOutputLimit, Tool::ffmpeg);
}

asio::awaitable<Result<std::string>> MediaTools::thumbnail(Core core, std::string origin, std::string token_hash,
                                                           std::string media_name, double time,
                                                           std::string fit) const {
  auto opened = core.open_media(origin, media_name);
  if (!opened) co_return fail(opened.error());
  auto asset = opened->asset;  // held until the run ends
  std::vector<std::string> before_input;
  std::string filter = std::move(fit);
  // A still is the same picture at every time.
  if (auto format = input_format(media_name); !format || !format->ends_with("_pipe")) {
    // The seek lands on a key frame at or before a second ahead of the time
    // and keeps every frame from there, so the frame shown at the time is
    // among them; a grid of one label at the time then picks it. Both times
    // are whole microseconds, as the tool reads them, so that a frame that
    // starts exactly at the time stays on the label.
    const long long at = std::llround(time * 1e6);
    const long long from = std::max(0LL, at - 1'000'000);
    before_input = {"-noaccurate_seek", "-ss", decimal_argument(static_cast<double>(from) / 1e6)};
    filter = "fps=1:start_time=" + decimal_argument(static_cast<double>(at - from) / 1e6) + ":round=up," + filter;
  }
  std::vector<std::string> operation{"-frames:v", "1",          "-vf",   std::move(filter), "-f",
                                     "image2pipe", "-c:v",      "mjpeg", "pipe:1"};
  auto running = process(core, origin, token_hash, opened->grant_id, media_name, std::move(opened->file),
                         std::move(operation), kThumbnailOutputLimit, Tool::ffmpeg, Source::shared, {},
                         std::move(before_input));
  co_return co_await std::move(running);
}

asio::awaitable<Result<std::string>> MediaTools::last_frame(Core core, std::string origin, std::string token_hash,
                                                            std::string media_name, double duration,
                                                            std::string filter) const {
  auto opened = core.open_media(origin, media_name);
  if (!opened) co_return fail(opened.error());
  auto asset = opened->asset;  // held until the run ends
  // The pictures of the last second, of which the last one is kept; the
  // tool seeks there instead of decoding from the start.
  const double from = std::isfinite(duration) && duration > 1 ? duration - 1 : 0;
  std::vector<std::string> operation{"-an", "-vf", std::move(filter), "-frames:v",
                                     std::to_string(analysis::kMaxFrames), "-q:v", "4", "-c:v", "mjpeg", "-f",
                                     "image2pipe", "pipe:1"};
  auto running = process(core, origin, token_hash, opened->grant_id, media_name, std::move(opened->file),
                         std::move(operation), kFramesOutputLimit, Tool::ffmpeg, Source::shared, {},
                         {"-ss", decimal_argument(from)});
  auto output = co_await std::move(running);
  if (!output) co_return fail(output.error());
  if (output->empty()) co_return std::string();
  auto pictures = analysis::split_frames(*output);
  if (!pictures) co_return fail(pictures.error());
  co_return std::move(pictures->back());
}

asio::awaitable<Result<json>> Analysis::extract(Core core, std::string origin, std::string token_hash,
                                                std::string media_name, analysis::FrameOptions options,
                                                runtime::Permit permit) {
  auto held = std::move(permit);
  auto summary = co_await core.media_tools().probe(core, origin, token_hash, media_name);
  if (!summary) co_return fail(summary.error());
  if (summary->value("videoCodec", json()).is_null() && !summary->value("audioCodec", json()).is_null())
    co_return fail(kNoVideo);
  if (auto format = input_format(media_name); format && format->ends_with("_pipe")) co_return fail(kPhoto);
  const auto duration = summary->find("duration");
  if (duration == summary->end() || !duration->is_number()) co_return fail(Error::invalid("Video duration unknown"));
  const double length = duration->get<double>();
  const double start = options.start;
  const double end = options.end ? std::min(*options.end, length) : length;
  if (auto filter = analysis::frame_filter(options.fps, options.max_width); !filter) co_return fail(filter.error());
  if (!std::isfinite(start) || start < 0 || !std::isfinite(end) || !(start < end) || end - start > 600 ||
      (end - start) * options.fps > 300)
    co_return fail(kBadRange);

  std::string grant;
  std::string version;
  {
    auto opened = core.open_media(origin, media_name);
    if (!opened) co_return fail(opened.error());
    auto revision = proxy::version(opened->file);
    if (!revision) co_return fail(revision.error());
    grant = opened->grant_id;
    version = std::move(*revision);
  }

  auto output =
      co_await core.media_tools().frames(core, origin, token_hash, media_name, options.fps, start, end,
                                         options.max_width);
  if (!output) co_return fail(output.error());
  if (output->empty()) {
    // No frame starts inside the range (a one-frame clip, or a range in its
    // last frame): the picture shown there is the clip's last.
    auto filter = analysis::frame_filter(options.fps, options.max_width);
    auto last = co_await core.media_tools().last_frame(core, origin, token_hash, media_name, length,
                                                       filter->substr(filter->find(',') + 1));
    if (!last) co_return fail(last.error());
    output = std::move(*last);
  }
  auto pictures = analysis::split_frames(*output);
  if (!pictures) co_return fail(pictures.error());

  if (!core.media_authorized(origin, token_hash, grant)) co_return fail(Error::access_denied());
  auto now_version = current_version(core, origin, media_name);
  if (!now_version) co_return fail(now_version.error());
  if (*now_version != version) co_return fail(kMediaChanged);

  const std::string id = "frames_" + security::secret();
  json frames = json::array();
  for (std::size_t i = 1; i <= pictures->size(); ++i) {
    const std::string name = frame_name(i);
    frames.push_back({{"file", name},
                      {"t", start + static_cast<double>(i - 1) / options.fps},
                      {"url", "/frame-cache/" + id + "/" + name}});
  }
  json reply{{"count", pictures->size()}, {"frames", std::move(frames)}, {"sessionId", id}};

  Frames session{origin, grant, media_name, std::move(version), std::move(*pictures), output->size(), {}};
  core.analysis().admit(id, std::move(session), core.clock().now());
  co_return reply;
}

void Analysis::admit(std::string id, Frames frames, MonoTime now) {
  std::lock_guard lock(mutex_);
  std::size_t total = 0;
  for (const auto& [key, s] : sessions_) total += s.bytes;
  while (!sessions_.empty() && (sessions_.size() >= kMaxSessions || total + frames.bytes > kMaxBytes)) {
    // The map is ordered by id, so the first of equal instants is the lowest id.
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    total -= oldest->second.bytes;
    sessions_.erase(oldest);
  }
  frames.last_use = now;
  sessions_.insert_or_assign(std::move(id), std::move(frames));
}

Result<std::string> Analysis::frame(const Core& core, std::string_view origin, std::string_view token_hash,
                                    std::string_view path) {
  if (auto ok = grants::validate_relative(path); !ok) return fail(ok.error());
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return fail(kBadPath);
  const std::string id(path.substr(0, slash));
  auto index = frame_index(path.substr(slash + 1));
  if (!index) return fail(kBadName);

  // Held for the whole look-up, the reopening included, so that no eviction
  // comes between the checks and the read.
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.origin != origin ||
      !core.media_authorized(origin, token_hash, it->second.grant))
    return fail(Error::access_denied());
  Frames& session = it->second;
  auto version = current_version(core, origin, session.file);
  if (!version) return fail(version.error());
  if (*version != session.version || *index > session.frames.size()) return fail(Error::access_denied());
  session.last_use = core.clock().now();
  return session.frames[*index - 1];
}

std::size_t Analysis::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace quillmoor
