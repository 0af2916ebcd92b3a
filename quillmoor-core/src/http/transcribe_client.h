#pragma once

// The relay's one outgoing HTTPS exchange. libcurl blocks, so each exchange
// runs on a thread of its own; dropping it closes its connection at once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmoor/http/transcribe.h"

namespace quillmoor::http::transcribe {

// How an exchange failed, in the order the relay tells them apart.
enum class Failure {
  unreachable,  // nothing sent, or no answer head
  status,       // a status outside 200 to 299
  too_large,    // declared or received past kAnswerLimit
  read_failed,  // the body broke off
};

struct Outcome {
  std::optional<Failure> failure;
  std::string body;  // the whole answer body when there is no failure
};

class Exchange {
 public:
  // A fresh client for one POST of the JSON `body` to `url`, with the token
  // as the cookie when it is not empty. Nothing when libcurl refuses a
  // setting.
  static std::optional<Exchange> create(const std::string& url, std::string body, std::string_view token,
                                        const Transport& transport);
  Exchange(Exchange&&) noexcept = default;
  Exchange& operator=(Exchange&&) noexcept = default;
  ~Exchange();  // drops a running exchange

  // Runs the exchange on its own thread and calls `done` there once it ended
  // (not after a drop). Call once.
  void start(std::function<void()> done);
  // The result, once `done` was called.
  Outcome take();
  // Abandons the exchange: its connection is closed without waiting for it.
  void drop();

  struct State;

 private:
  explicit Exchange(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quillmoor::http::transcribe
