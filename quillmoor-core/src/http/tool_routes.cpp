/*
 * These handlers turn HTTP requests into media tool runs, clip analysis and proxy cache calls, and
 * their results into answers. Cheap checks on the name, query or body come first, and the first
 * failing step ends the request with its error. The sound and thumbnail routes and proxy_start
 * then probe the source, since the summary decides whether a tool should run at all. Frame
 * look-ups and the proxy cache's status, info and clear calls go through run_blocking, which keeps
 * their blocking work out of the coroutine. A clip that lacks the wanted stream is mostly no error
 * but an empty 204 answer.
 */
#include "http/tool_routes.h"

#include <array>
#include <charconv>
#include <cmath>

#include "http/json_body.h"
#include "http/route_support.h"
#include "quillmoor/grants/open_media.h"
#include "quillmoor/media/ffmpeg.h"
#include "quillmoor/media/file_name.h"
#include "quillmoor/media/analysis.h"
#include "quillmoor/media/proxy.h"
#include "quillmoor/media/tools.h"

namespace quillmoor::http::tool_routes {

using Json = nlohmann::json;

namespace {

// Equal to 8192 x 4096 pixels; a picture of exactly that size still passes.
constexpr std::uint64_t kDecodePixels = 33'554'432;
// 128 MiB. The longest accepted clip, 7200 s at 128 kbit/s, comes to about 115,200,000 bytes of
// sound, which leaves room for the container's own data.
constexpr std::size_t kAudioExtractLimit = 134'217'728;
// 16 MiB for the waveform run, whose output is text with one level per block of samples.
constexpr std::size_t kWaveformLimit = 16'777'216;

// A key that is present but null counts as missing, so a null codec means the clip has no such
// stream.
bool has(const Json& summary, const char* key) {
  auto it = summary.find(key);
  return it != summary.end() && !it->is_null();
}

// Only sizes that are both whole, non-negative numbers are compared.
bool too_many_pixels(const Json& summary) {
  auto w = summary.find("width");
  auto h = summary.find("height");
  if (w == summary.end() || h == summary.end() || !w->is_number_integer() || !h->is_number_integer()) return false;
  // A signed value may still be positive, so only negative ones leave here; after both checks the
  // unsigned reads below keep the value.
  if (!w->is_number_unsigned() && w->get<std::int64_t>() < 0) return false;
  if (!h->is_number_unsigned() && h->get<std::int64_t>() < 0) return false;
  // The product of two 64-bit sizes can overflow 64 bits and wrap to a small number, hence the
  // 128-bit type. 8193 x 4096 gives 33,558,528 and is over the limit.
  const auto pixels = static_cast<unsigned __int128>(w->get<std::uint64_t>()) * h->get<std::uint64_t>();
  return pixels > kDecodePixels;
}

// One tool run of ffmpeg on the named source with the route's own arguments.
asio::awaitable<Result<std::string>> run_ffmpeg(const Router& router, const Identity& identity,
                                                const std::string& name, std::vector<std::string> operation,
                                                std::size_t limit) {
  // Router, identity and name are references held across the suspension, so the caller must keep
  // them alive until the run has been awaited.
  const Core& core = router.core;
  auto opened = core.open_media(identity.origin, name);
  if (!opened) co_return fail(opened.error());
  auto asset = opened->asset;  // held until the run ends
  // Named, not a temporary: objects inside a co_await expression are not safe with this compiler.
  auto task = core.media_tools().process(core, identity.origin, identity.token_hash.value_or(""), opened->grant_id,
                                         name, std::move(opened->file), std::move(operation), limit, Tool::ffmpeg);
  co_return co_await std::move(task);
}

enum class AudioRoute { extract, waveform };

// Both sound routes share this path: probe, check the duration, run ffmpeg, then shape the output.
// They differ in the arguments, the output limit and the last step.
asio::awaitable<Response> audio_route(const Router& router, const Identity& identity, std::string_view rest,
                                      AudioRoute kind) {
  auto name = media::decode_file(rest);
  if (!name) co_return Response::error(name.error());
  auto probing = router.core.media_tools().probe(router.core, identity.origin, identity.token_hash.value_or(""), *name);
  auto summary = co_await std::move(probing);
  if (!summary) co_return Response::error(summary.error());
  std::string output;
  // Without a sound stream ffmpeg is not run and the output stays empty. The extract route then
  // answers 204, while the waveform route still passes the empty text to waveform_peaks.
  if (has(*summary, "audioCodec")) {
    auto duration = summary->find("duration");
    // Written as !(x > 0) so that NaN is refused along with zero and negative values. Exactly 7200
    // seconds is accepted, matching the -t argument below.
    if (duration == summary->end() || !duration->is_number() || !(duration->get<double>() > 0) ||
        duration->get<double>() > 7200)
      co_return Response::error(Error::invalid("Audio duration is unknown or exceeds the processing limit"));
    // Extraction drops the video and encodes AAC into a fragmented MP4, because a plain MP4 needs
    // its index written back into the file and a pipe cannot seek. The waveform run regroups the
    // sound into blocks of 4800 samples (0.1 s at 48 kHz), resets the statistics for each block
    // and prints its peak level to standard output; the decoded sound itself goes to the null
    // muxer. With p=0 the last, shorter block is not padded with silence.
    std::vector<std::string> operation =
        kind == AudioRoute::extract
            ? std::vector<std::string>{"-t", "7200", "-vn", "-c:a", "aac", "-b:a", "128k", "-movflags",
                                       "empty_moov+frag_keyframe", "-f", "mp4", "pipe:1"}
            : std::vector<std::string>{"-t", "7200", "-vn", "-af",
                                       "asetnsamples=n=4800:p=0,astats=metadata=1:reset=1,"
                                       "ametadata=print:key=lavfi.astats.Overall.Peak_level:file=-",
                                       "-f", "null", "-"};
    auto running = run_ffmpeg(router, identity, *name, std::move(operation),
                              kind == AudioRoute::extract ? kAudioExtractLimit : kWaveformLimit);
    auto ran = co_await std::move(running);
    if (!ran) co_return Response::error(ran.error());
    output = std::move(*ran);
  }
  if (kind == AudioRoute::waveform) {
    auto peaks = analysis::waveform_peaks(output);
    if (!peaks) co_return Response::error(peaks.error());
    co_return Response::json(Json(*peaks).dump());
  }
  if (output.empty()) co_return Response::empty(204);
  co_return Response::bytes("audio/mp4", std::move(output));
}

}  // namespace

// Walks the query piece by piece. Each piece must be a readable "t=number", and the last one wins:
// "t=5&t=7.5" gives 7.5. An empty query, or a trailing "&" as in "t=5&", leaves a piece without
// "=" and fails.
Result<double> thumbnail_time(std::optional<std::string_view> query) {
  if (!query) return 0.0;
  constexpr Error kBadTime = Error::invalid("Invalid thumbnail time");
  double time = 0;
  std::string_view rest = *query;
  for (;;) {
    const auto amp = rest.find('&');
    // Without a further "&" the position is npos, and substr then takes the whole rest.
    const std::string_view piece = rest.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) return fail(Error::invalid("Invalid thumbnail query"));
    if (piece.substr(0, eq) != "t") return fail(Error::invalid("Unknown thumbnail parameter"));
    std::string_view text = piece.substr(eq + 1);
    // from_chars takes no leading "+"; a second sign stays and fails.
    if (text.starts_with('+') && text.size() > 1 && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text, so "5s" fails, and so does a percent-encoded "1%2E5",
    // as nothing is decoded here.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return fail(kBadTime);
    time = value;
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  // from_chars also reads "nan" and "inf", which are stopped here. The range is tested on the
  // winning value only, so "t=-1&t=5" gives 5; 86400 seconds, one day, is still allowed.
  if (!std::isfinite(time) || time < 0 || time > 86400) return fail(kBadTime);
  return time;
}

// Tries the frame at the asked time first and falls back to the clip's last frame. Name and query
// are checked before the probe, so a malformed request starts no tool.
asio::awaitable<Response> thumbnail(const Router& router, Request& request, const Identity& identity,
                                    std::string_view rest) {
  auto name = media::decode_file(rest);
  if (!name) co_return Response::error(name.error());
  auto time = thumbnail_time(request.query());
  if (!time) co_return Response::error(time.error());
  auto probing = router.core.media_tools().probe(router.core, identity.origin, identity.token_hash.value_or(""), *name);
  auto summary = co_await std::move(probing);
  if (!summary) co_return Response::error(summary.error());
  if (!has(*summary, "videoCodec")) co_return Response::empty(204);
  if (too_many_pixels(*summary)) co_return Response::error(Error::invalid("Image dimensions exceed the decode limit"));
  // Fits the picture into 320 x 320 and keeps its shape: with square pixels, 1920 x 1080 becomes
  // 320 x 180.
  const std::string fit = std::string(analysis::kSquarePixels) + ",scale=320:320:force_original_aspect_ratio=decrease";
  // A missing duration reads as 0, which is treated below as unknown: the asked time is then tried
  // as it is.
  const double duration = summary->value("duration", 0.0);
  std::string picture;
  // A time at or past the end has no frame starting there: it shows the last.
  if (!(duration > 0) || *time < duration) {
    auto shooting = router.core.media_tools().thumbnail(router.core, identity.origin,
                                                        identity.token_hash.value_or(""), *name, *time, fit);
    auto shot = co_await std::move(shooting);
    if (!shot) co_return Response::error(shot.error());
    picture = std::move(*shot);
  }
  // Reached with no picture in two cases: the time was past the end and the first run was skipped
  // (t=12 in a 10 s clip), or that run succeeded but gave no frame.
  if (picture.empty()) {
    auto finding = router.core.media_tools().last_frame(router.core, identity.origin,
                                                        identity.token_hash.value_or(""), *name, duration, fit);
    auto found = co_await std::move(finding);
    if (!found) co_return Response::error(found.error());
    picture = std::move(*found);
  }
  if (picture.empty()) co_return Response::empty(204);
  co_return Response::bytes("image/jpeg", std::move(picture));
}

asio::awaitable<Response> audio_extract(const Router& router, Request&, const Identity& identity,
                                        std::string_view rest) {
  // Not a coroutine itself: it hands on audio_route's awaitable, so the caller's references and
  // the view must last until that one finishes.
  return audio_route(router, identity, rest, AudioRoute::extract);
}

asio::awaitable<Response> waveform(const Router& router, Request&, const Identity& identity, std::string_view rest) {
  return audio_route(router, identity, rest, AudioRoute::waveform);
}

asio::awaitable<Response> sync_clips(const Router& router, Request& request, const Identity& identity,
                                     std::string_view) {
  constexpr Error kTwo = Error::invalid("Select exactly two clips to sync");
  auto body = co_await read_json(request);
  if (!body) co_return Response::error(body.error());
  static constexpr std::array<std::string_view, 1> kNames{"files"};
  auto fields = record_fields(*body, kNames, 1);
  if (!fields) co_return Response::error(kTwo);
  const auto& files = *(*fields)[0];
  // The types are checked before the strings are read, so those reads cannot throw. The same name
  // given twice is not refused at this point.
  if (!files.is_array() || files.size() != 2 || !files[0].is_string() || !files[1].is_string())
    co_return Response::error(kTwo);
  auto run = analysis::sync_clips(router.core, identity.origin, identity.token_hash.value_or(""),
                                 files[0].get<std::string>(), files[1].get<std::string>(), blocking_executor(router));
  auto synced = co_await std::move(run);
  co_return answer(synced);
}

asio::awaitable<Response> frames(const Router& router, Request& request, const Identity& identity,
                                 std::string_view rest) {
  auto name = media::decode_file(rest);
  if (!name) co_return Response::error(name.error());
  auto body = co_await read_json(request);
  if (!body) co_return Response::error(body.error());
  auto options = analysis::read_frame_options(*body);
  if (!options) co_return Response::error(Error::invalid("Invalid frame options"));
  // Taken only after the name and options have been read, so a malformed request never occupies a
  // heavy permit. It then moves into the extraction, which owns it from there on.
  auto permit = try_permit(router.core.heavy_permits());
  if (!permit) co_return Response::error(permit.error());
  auto run = Analysis::extract(router.core, identity.origin, identity.token_hash.value_or(""), std::move(*name),
                               *options, std::move(*permit));
  auto extracted = co_await std::move(run);
  co_return answer(extracted);
}

// The closure owns copies of the core, origin and hash and takes over the path, so the blocking
// work does not lean on this frame's references.
asio::awaitable<Response> frame_cache(const Router& router, Request& request, const Identity& identity,
                                      std::string_view rest) {
  auto path = media::decode_file(rest);
  if (!path) co_return Response::error(path.error());
  // The look-up reopens the source: blocking work.
  auto run = run_blocking(router, request,
                          [core = router.core, origin = identity.origin, hash = identity.token_hash.value_or(""),
                           path = std::move(*path)] { return core.analysis().frame(core, origin, hash, path); });
  auto picture = co_await std::move(run);
  if (!picture) co_return Response::error(picture.error());
  co_return Response::bytes("image/jpeg", std::move(*picture));
}

asio::awaitable<Response> proxy_start(const Router& router, Request& request, const Identity& identity,
                                      std::string_view) {
  constexpr Error kInvalid = Error::invalid("Invalid proxy request");
  auto body = co_await read_json(request);
  if (!body) co_return Response::error(body.error());
  static constexpr std::array<std::string_view, 2> kNames{"file", "force"};
  auto fields = record_fields(*body, kNames, 1);
  if (!fields || !(*fields)[0]->is_string()) co_return Response::error(kInvalid);
  const nlohmann::ordered_json* force = (*fields)[1];
  // A missing "force" leaves the pointer null and counts as false.
  if (force && !force->is_boolean()) co_return Response::error(kInvalid);
  const Core& core = router.core;
  // Asked before the probe, which needs the tools itself.
  if (!core.media_tools().available()) co_return Response::error(Error::not_available());
  const std::string name = (*fields)[0]->get<std::string>();
  const std::string hash = identity.token_hash.value_or("");
  auto probing = core.media_tools().probe(core, identity.origin, hash, name);
  auto summary = co_await std::move(probing);
  if (!summary) co_return Response::error(summary.error());
  const bool forced = force && force->get<bool>();
  // No video means no proxy, even when forced. With video, a browser-compatible clip is skipped
  // unless forced, and a summary without the flag counts as not compatible.
  if (!has(*summary, "videoCodec") || (!forced && summary->value("browserCompatible", false)))
    co_return Response::json(Json{{"needsProxy", false}, {"ok", true}, {"proxy", nullptr}}.dump());
  // Tested after the early answer, so an oversized clip that needs no proxy is not refused.
  if (too_many_pixels(*summary)) co_return Response::error(Error::invalid("Image dimensions exceed the decode limit"));
  auto starting = core.proxies().start(core, identity.origin, hash, name);
  auto started = co_await std::move(starting);
  co_return answer(started);
}

// The cache's table work blocks (it opens sources to test their freshness).
asio::awaitable<Response> proxy_status(const Router& router, Request& request, const Identity& identity,
                                       std::string_view) {
  // The stated return type gives the lambda a Result<Json> whatever type the cache call itself
  // returns. Core and origin are copied into the closure.
  auto run = run_blocking(router, request, [core = router.core, origin = identity.origin]() -> Result<Json> {
    return core.proxies().status(core, origin);
  });
  auto status = co_await std::move(run);
  co_return answer(status);
}

asio::awaitable<Response> proxy_cache_info(const Router& router, Request& request, const Identity& identity,
                                           std::string_view) {
  // Unlike the status call, this one hands the cache only the origin; the core is captured to
  // reach the cache.
  auto run = run_blocking(router, request, [core = router.core, origin = identity.origin]() -> Result<Json> {
    return core.proxies().info(origin);
  });
  auto info = co_await std::move(run);
  co_return answer(info);
}

// The cache is given the caller's origin and no file name, so a single clip cannot be picked out.
asio::awaitable<Response> proxy_cache_clear(const Router& router, Request& request, const Identity& identity,
                                            std::string_view) {
  auto run = run_blocking(router, request,
                          [core = router.core, origin = identity.origin] { return core.proxies().clear(origin); });
  auto cleared = co_await std::move(run);
  co_return answer(cleared);
}

}  // namespace quillmoor::http::tool_routes
