#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "quillmoor/update/outcome.h"

namespace quillmoor::update {

// How a client is built. `client()` uses the built-in values; tests build
// one for a loopback server with their own CA and shorter time limits.
struct ClientOptions {
  std::string base_url;                                  // every fetched URL must begin with it
  std::string ca_file;                                   // empty: the system trust store
  std::chrono::milliseconds connect_timeout{15'000};     // TCP and TLS set-up of each link
  std::chrono::milliseconds request_timeout{600'000};    // a whole request, body included
};

// An HTTPS-only client that never follows redirects and uses the system's
// proxy settings. One client serves one check or installation, on one thread
// at a time.
class Client {
 public:
  struct State;  // the connection handle and options; defined where it is used

  explicit Client(std::unique_ptr<State> state);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  const ClientOptions& options() const;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Sets up the transfer and TLS libraries once for the process; false when
// they cannot be used. Their clean-up at exit is registered then.
bool transport_ready();

// The production client: the built-in release base URL, the system trust store.
Outcome<Client> client();
Outcome<Client> client(const ClientOptions& options);

enum class Presence { present, absent };

// 200 is present; 404 is absent when absence is allowed; anything else gives
// "Update server returned HTTP {status}".
Outcome<Presence> response_present(std::uint16_t status, bool allow_missing);

// GET `url` (which must lie under the client's base URL) holding at most
// `limit` bytes. Gives the body, or nullopt when absence is allowed and the
// server answered 404. Blocks; run it off any thread that must stay
// responsive. A stop request ends the transfer as a failed request or
// download.
Outcome<std::optional<std::string>> fetch_response(Client& client, std::string_view url, std::uint64_t limit,
                                                   bool allow_missing, std::stop_token stop = {});

}  // namespace quillmoor::update
