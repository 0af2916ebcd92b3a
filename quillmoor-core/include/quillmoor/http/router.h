#pragma once

// The two routers of the app's loopback servers, the gate every request
// passes first, the CORS preflight, the JSON body reader and the REST
// dispatcher behind the API router.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillmoor/core/core.h"
#include "quillmoor/core/error.h"
#include "quillmoor/http/server.h"
#include "quillmoor/http/transcribe.h"
#include "quillmoor/player/session.h"

namespace quillmoor::audio {
class AudioMixer;
}

namespace quillmoor::http {

// The blocking-pool tasks a server's handlers have running. A task counts
// as ended only once its answer is queued on the handler's loop, so the owner
// of a loop that stops it and then waits here may destroy the loop: no task
// ends into a loop that is gone.
class BlockingTasks {
 public:
  void begin();
  void end();
  void wait_idle();
  std::size_t running() const;
  // How many callers wait in wait_idle.
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
};

// Seams for tests: production code always uses the defaults.
class SocketTicks;

struct RouterSeams {
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(125);
  std::chrono::steady_clock::duration transcribe_timeout = std::chrono::seconds(300);
  // Where blocking work runs; empty means the app's blocking pool.
  asio::any_io_executor blocking;
  // The record of the blocking tasks, for an owner that stops its loop;
  // empty means the router keeps one of its own.
  std::shared_ptr<BlockingTasks> tasks;
  // The socket authentication time-out; zero means the configured one.
  std::chrono::steady_clock::duration socket_auth_timeout{};
  // Builds each audio socket worker's engine; empty means the machine's audio host.
  std::function<std::unique_ptr<audio::AudioMixer>()> make_mixer;
  // The native player sessions' limits and pool.
  player::SessionSeams player;
  // The audio sockets' clock and ticks; empty means the steady clock.
  std::shared_ptr<SocketTicks> audio_ticks;
  // The transcription relay's way to its service; empty means the real one.
  transcribe::Transport transcribe;
};

// The state of one router, copied into every request.
struct Server {
  Core core;
  std::uint16_t port;
  bool player;
  RouterSeams seams;
};

inline constexpr std::string_view kTokenHeader = "x-tarnwick-token";
inline constexpr std::string_view kPairingHeader = "x-tarnwick-pairing";
inline constexpr std::size_t kJsonBodyLimit = 2'097'152;
inline constexpr std::size_t kUploadBodyLimit = 188'743'680;

// The API router (port 3466) and the player router (port 3467), gate included.
Handler router(Core core, std::uint16_t port, RouterSeams seams = {});
Handler player_router(Core core, std::uint16_t port, RouterSeams seams = {});

// The answer of a route that needs no waiting, computed on the spot; nothing
// when the request must go through `inner` under the time-out.
using AnswerAtOnce = std::optional<Response> (*)(const Server& server, Request& request);

// The gate in front of `inner`: Host, Origin, preflight, pairing header or
// token, request permit, Identity, time-out, and the answer headers.
asio::awaitable<Response> gate(const Server& server, Request& request, const Handler& inner,
                               AnswerAtOnce at_once = nullptr);

// How long a request on `path` may take to give its answer.
std::chrono::steady_clock::duration handling_timeout(const RouterSeams& seams, std::string_view path);

// Answers a CORS preflight; `pairing` selects the pairing routes' rules.
Result<Response> preflight(const RequestHead& head, bool pairing);

// Reads the body as one JSON value after checking its content type.
asio::awaitable<Result<nlohmann::ordered_json>> read_json_limit(Request& request, std::size_t limit);
// The body of a JSON request as text, its content type checked; parse it with parse_json_body.
asio::awaitable<Result<std::string>> read_json_text(Request& request, std::size_t limit);
asio::awaitable<Result<nlohmann::ordered_json>> read_json(Request& request);
// The body reader's content-type rule and parse step, one job each.
Status check_json_content_type(const RequestHead& head);
Result<nlohmann::ordered_json> parse_json_body(std::string_view body);

// The typed bodies of the two pairing routes: {clientName} (optional text of
// at most 80 bytes, null meaning none) and {requestId}; the array form in
// field order is accepted too.
Status read_pairing_start(const nlohmann::ordered_json& body);
Result<std::string> read_pairing_poll(const nlohmann::ordered_json& body);

// The REST route table behind the API router.
asio::awaitable<Response> dispatch(const Server& server, Request& request);
// Its rows that answer without waiting (the status rows, and "/video/" for a
// file on a local disk), for the gate.
std::optional<Response> answer_at_once(const Server& server, Request& request);

// The file-pick wait: looks at the parked request at every bump of the change
// counter and at least once a second, and gives its outcome once answered,
// the empty outcome once expired, 403 once access or the request is gone.
// Takes its arguments by value: it outlives the caller's temporaries.
asio::awaitable<Result<nlohmann::json>> await_file_pick(Core core, std::string request_id, std::string origin,
                                                        std::string token_hash);

// The raw value of a query of exactly one key ("key=value", no "&" in the
// value); anything else is 400 "Expected filename".
Result<std::string> single_key_query(std::optional<std::string_view> query, std::string_view key);

}  // namespace quillmoor::http
