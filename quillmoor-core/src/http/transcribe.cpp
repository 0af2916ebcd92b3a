// The transcription relay: POST "/transcribe/<name>" extracts the clip's
// sound and hands it to the calling page's own service, re-checking the
// page's access while the service works.

#include "quillmoor/http/transcribe.h"

#include <sodium.h>

#include <array>
#include <cmath>
#include <cstdint>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/json_body.h"
#include "http/route_support.h"
#include "http/transcribe_client.h"
#include "http/transcribe_route.h"
#include "quillmoor/audio/mixer/wav.h"
#include "quillmoor/core/core.h"
#include "quillmoor/core/security.h"
#include "quillmoor/media/file_name.h"
#include "quillmoor/media/proxy.h"
#include "quillmoor/media/tools.h"
#include "quillmoor/runtime/inbox.h"
#include "quillmoor/runtime/watched.h"
#include "strandel/strict_json.h"

namespace quillmoor {

namespace http::transcribe {

Result<Request> read_request(const nlohmann::ordered_json& body) {
  static constexpr std::array<std::string_view, 2> kNames{"token", "seconds"};
  constexpr Error kInvalid = Error::invalid("Invalid transcription options");
  auto fields = record_fields(body, kNames, 0);
  if (!fields) return fail(kInvalid);
  Request request;
  if (const auto* token = (*fields)[0]) {
    if (!token->is_string()) return fail(kInvalid);
    request.token = token->get<std::string>();
  }
  if (const auto* seconds = (*fields)[1]; seconds && !seconds->is_null()) {
    if (!seconds->is_number()) return fail(kInvalid);
    request.seconds = seconds->get<double>();
  }
  return request;
}

Result<std::string> target(std::string_view origin) {
  // Only the production list: a development origin never reaches a service,
  // even in development mode.
  if (!security::origin_allowed(origin, false)) return fail(Error::access_denied());
  return std::string(origin) + std::string(kEndpointPath);
}

Status check_token(std::string_view token) {
  constexpr Error kInvalid = Error::invalid("Invalid server credential");
  if (token.size() > kTokenMax) return fail(kInvalid);
  for (const char c : token) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (!unreserved) return fail(kInvalid);
  }
  return {};
}

namespace {

void put_le32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// ffmpeg writes a WAV to a pipe with the RIFF and "data" sizes unknown
// (0xFFFFFFFF): the service would read a file of 37 hours. Fills in the real
// sizes; anything not shaped like that is left as it is.
void seal_wav(std::string& wav) {
  if (wav.size() > 0xFFFFFFFFu) return;
  const auto header = audio::read_wav_header(wav);
  if (!header) return;
  const std::size_t rest = wav.size() - header->data_offset;
  if (header->data_bytes == 0xFFFFFFFFu || header->data_bytes > rest) {
    put_le32(wav, header->data_offset - 4, static_cast<std::uint32_t>(rest));
    put_le32(wav, 4, static_cast<std::uint32_t>(wav.size() - 8));
  }
}

// {"audio": the WAV in standard base64}, built once.
std::string request_body(std::string_view wav) {
  const std::string_view head = R"({"audio":")";
  const std::string_view tail = R"("})";
  // The encoder's length counts its terminating NUL, which the tail then overwrites.
  const std::size_t encoded = sodium_base64_encoded_len(wav.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string body(head.size() + encoded - 1 + tail.size(), '\0');
  body.replace(0, head.size(), head);
  sodium_bin2base64(body.data() + head.size(), encoded, reinterpret_cast<const unsigned char*>(wav.data()), wav.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  body.replace(body.size() - tail.size(), tail.size(), tail);
  return body;
}

Result<nlohmann::json> read_answer(Outcome outcome) {
  if (outcome.failure) {
    switch (*outcome.failure) {
      case Failure::unreachable:
        return fail(Error::invalid("Transcription service could not be reached"));
      case Failure::status:
        return fail(Error::invalid("Transcription failed; check your Tarnwick login and transcription settings"));
      case Failure::too_large:
        return fail(Error::invalid("Transcription response too large"));
      case Failure::read_failed:
        return fail(Error::invalid("Transcription response failed"));
    }
  }
  // Written anew for the page, so a repeated member is no ambiguity: the last one stays.
  auto parsed = strandel::json::parse_strict(outcome.body, {.max_depth = 128,
                                                            .duplicates = strandel::json::Duplicates::keep_last});
  if (!parsed) return fail(Error::invalid("Invalid transcription response"));
  const auto segments = parsed->is_object() ? parsed->find("segments") : parsed->end();
  if (segments == parsed->end() || !segments->is_array())
    return fail(Error::invalid("Transcription returned no segments"));
  return nlohmann::json(*parsed);  // keys come out sorted
}

// What the relay waits for while the service works; touched on the
// request's strand only.
struct Waiting {
  explicit Waiting(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;
  bool changed = false;
  bool done = false;
  void poke() { wake.cancel(); }
};

// The clip as it was when its sound was taken: the same grant, the same revision.
Status still_same(const Core& core, const std::string& origin, const std::string& name, const std::string& revision) {
  auto opened = core.open_media(origin, name);
  if (!opened) return fail(opened.error());
  auto now = proxy::version(opened->file);
  if (!now) return fail(now.error());
  if (*now != revision) return fail(Error::access_denied());
  return {};
}

// The clip's sound as the service gets it, and the grant that gave it.
struct Clip {
  std::string grant;
  std::string wav;
};

asio::awaitable<Result<Clip>> extract(const Core& core, const std::string& origin, const std::string& token_hash,
                                      const std::string& name, std::optional<double> wanted) {
  Clip clip;
  std::string revision;
  {
    auto opened = core.open_media(origin, name);
    if (!opened) co_return fail(opened.error());
    clip.grant = opened->grant_id;
    auto version = proxy::version(opened->file);
    if (!version) co_return fail(version.error());
    revision = std::move(*version);
  }  // a proxy's hold is not needed past here
  auto summary = co_await core.media_tools().probe(core, origin, token_hash, name);
  if (!summary) co_return fail(summary.error());
  const auto duration = summary->find("duration");
  if (duration == summary->end() || !duration->is_number()) co_return fail(Error::invalid("Audio duration unknown"));
  const double seconds = wanted.value_or(duration->get<double>());
  if (!std::isfinite(seconds) || !(seconds > 0) || seconds > kSecondsMax)
    co_return fail(Error::invalid("Transcription supports up to 10 minutes per request"));
  auto wav = co_await core.media_tools().analysis_audio(core, origin, token_hash, name, seconds,
                                                         MediaTools::AudioForm::transcription);
  if (!wav) co_return fail(wav.error());
  if (!core.media_authorized(origin, token_hash, clip.grant)) co_return fail(Error::access_denied());
  // A clip replaced while its sound was taken is not sent.
  if (auto same = still_same(core, origin, name, revision); !same) co_return fail(same.error());
  seal_wav(*wav);
  clip.wav = std::move(*wav);
  co_return clip;
}

// Runs the exchange while re-checking the page's access at every change.
asio::awaitable<Result<nlohmann::json>> relay(const Core& core, const std::string& origin,
                                              const std::string& token_hash, const std::string& grant,
                                              Exchange exchange) {
  auto executor = co_await asio::this_coro::executor;
  auto waiting = std::make_shared<Waiting>(executor);
  auto watch = core.changes().watch(runtime::on_strand(executor, waiting, [](Waiting& w) { w.changed = true; }));
  exchange.start(runtime::on_strand(executor, waiting, [](Waiting& w) { w.done = true; }));
  for (;;) {
    // Leaving drops the exchange (here, or when the request itself goes), which closes its connection.
    if (!core.media_authorized(origin, token_hash, grant)) co_return fail(Error::access_denied());
    while (!waiting->changed && !waiting->done) {
      co_await runtime::wait_until(waiting->wake, std::chrono::steady_clock::time_point::max());
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return fail(Error::timeout());
    }
    // A change seen with the answer is checked first: a revoked page gets no late answer.
    if (!waiting->changed) break;
    waiting->changed = false;
  }
  co_return read_answer(exchange.take());
}

// The clip's first seconds of sound sent to the calling page's own
// transcription service, and its answer. Holds a heavy permit throughout.
asio::awaitable<Result<nlohmann::json>> transcribe_clip(const Core& core, std::string origin,
                                                        std::string token_hash, std::string name,
                                                        Request request, Transport transport) {
  auto url = target(origin);
  if (!url) co_return fail(url.error());
  if (auto token = check_token(request.token); !token) co_return fail(token.error());
  auto permit = try_permit(core.heavy_permits());
  if (!permit) co_return fail(permit.error());
  // Two steps, each its own coroutine: one large frame trips the compiler.
  auto extracting = extract(core, origin, token_hash, name, request.seconds);
  auto clip = co_await std::move(extracting);
  if (!clip) co_return fail(clip.error());
  auto exchange = Exchange::create(*url, request_body(clip->wav), request.token, transport);
  if (!exchange) co_return fail(Error::not_available());
  clip->wav = std::string();
  auto relaying = relay(core, origin, token_hash, clip->grant, std::move(*exchange));
  co_return co_await std::move(relaying);
}

}  // namespace

asio::awaitable<Response> route(const Router& router, http::Request& request, const Identity& identity,
                                std::string_view rest) {
  auto name = media::decode_file(rest);
  if (!name) co_return Response::error(name.error());
  auto body = co_await read_json(request);
  if (!body) co_return Response::error(body.error());
  auto options = read_request(*body);
  if (!options) co_return Response::error(options.error());
  auto relay = transcribe_clip(router.core, identity.origin, identity.token_hash.value_or(""), std::move(*name),
                               std::move(*options), router.seams.transcribe);
  auto answered = co_await std::move(relay);
  co_return answer(answered);
}

}  // namespace http::transcribe

}  // namespace quillmoor
