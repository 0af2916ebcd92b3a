#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "quillmoor/audio_service/protocol.h"
#include "quillmoor/base/error.h"

// The audio socket's command table: a row a request type with its payload
// keys, its own checks, where it runs and its handler. Every request is
// checked here once, at the socket; the worker trusts what it is given.
namespace quillmoor::audio_protocol {

// What the socket keeps for the subscription requests it answers itself.
struct Subscriptions {
  bool state = false;
  double meters_rate = 0;  // events per second; 0 is off
};
// "subscribe.meters" without a rate.
inline constexpr double kDefaultMetersRate = 30.0;

// One request on the worker's side; defined with the worker.
struct Call;

enum class Runs { socket, worker };

struct Row {
  std::string_view type;
  std::span<const std::string_view> keys;  // none: the payload is null, absent or {}
  Status (*check)(const nlohmann::ordered_json& payload);  // after the shared checks; may be empty
  Runs runs;
  void (*on_socket)(Subscriptions&, const nlohmann::ordered_json& payload);
  Result<nlohmann::json> (*on_worker)(const Call&, const nlohmann::ordered_json& payload);  // an object
  bool needs_session;     // else the worker answers "Create an audio session first"
  bool withdraws_prompt;  // the socket first answers this worker's microphone prompt no
};

// A request that passed the checks, with its row. Only `check` makes one.
class Checked {
 public:
  const Request& request() const { return request_; }
  const Row& row() const { return *row_; }

 private:
  friend Result<Checked> check(Request request);
  Checked(Request request, const Row& row) : request_(std::move(request)), row_(&row) {}
  Request request_;
  const Row* row_;
};

// Nothing when the request may be executed; else "invalid_request" with the
// message of the first check that failed.
Status validate(const Request& request);
// The same checks, keeping the request with its row.
Result<Checked> check(Request request);

// Runs a worker request through its row's handler. Never throws: every
// failure inside the engine is the engine's one message.
Result<nlohmann::json> run_on_worker(const Checked& command, const Call& call);

}  // namespace quillmoor::audio_protocol
