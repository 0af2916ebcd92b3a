/*
 * Downloads a body over HTTPS into memory through one reusable libcurl handle. client() sets the
 * options that last as long as the handle; fetch_response() adds those of one request and points
 * libcurl's callbacks at a Transfer on its own stack. The header callback judges the status and
 * declared length, the body callback gathers bytes under the limit, and the progress callback
 * watches for a stop request. A callback can do no more than abort, so it leaves its reason in the
 * Transfer, which is read before libcurl's own result code.
 */
#include "quillmoor/update/fetch.h"

#include <curl/curl.h>

#include <mutex>

#include "quillmoor/update/trust.h"

namespace quillmoor::update {

// Must be complete before the Client members below, since destroying or replacing the unique_ptr
// deletes it. A moved-from Client holds a null state, so its options() and state() must not be
// used.
struct Client::State {
  ClientOptions options;
  CURL* handle = nullptr;

  ~State() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

const ClientOptions& Client::options() const { return state_->options; }

namespace {

// What one transfer has seen so far, shared with libcurl's callbacks.
struct Transfer {
  std::uint64_t limit;
  bool allow_missing;
  std::stop_token stop;
  CURL* handle;
  // Set once the final head has been judged. It keeps trailers from being judged again and later
  // tells a failed download from a failed request.
  bool head_done = false;
  std::optional<std::string> verdict{};  // a message that ends the fetch
  bool absent = false;
  std::string body{};
};

// libcurl calls this for each header line. Returning a count other than the bytes given aborts the
// transfer, which is what the zeros below are for.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // A blank line ends a head; informational (1xx) heads are followed by the
  // real one, and trailers of a chunked body end with one too.
  if (t.head_done) return n;
  if (!(n == 2 && data[0] == '\r' && data[1] == '\n') && !(n == 1 && data[0] == '\n')) return n;
  long status = 0;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return n;
  t.head_done = true;

  const auto presence = response_present(static_cast<std::uint16_t>(status), t.allow_missing);
  if (!presence) {
    t.verdict = presence.error();
    return 0;
  }
  if (*presence == Presence::absent) {
    t.absent = true;
    return 0;
  }
  // Stays negative when the server declares no length, as with a chunked body; the count in
  // on_body is then the bound. A declared length equal to the limit still passes.
  curl_off_t declared = -1;
  curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (declared > 0 && static_cast<std::uint64_t>(declared) > t.limit) {
    t.verdict = "Update exceeds limit";
    return 0;
  }
  if (declared > 0) t.body.reserve(static_cast<std::size_t>(declared));
  return n;
}

// Called once per piece. With a limit of 8192 and 8000 bytes held, a piece of 192 fits exactly and
// one of 193 ends the fetch.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // body.size() never exceeds the limit, so the subtraction cannot wrap.
  if (n > t.limit - t.body.size()) {
    t.verdict = "Update exceeds limit";
    return 0;
  }
  t.body.append(data, n);
  return n;
}

// A non-zero result makes libcurl abort. No verdict is set, so a stop is reported like any other
// failed transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

}  // namespace

// Whichever initialisation of the TLS layer comes first stays.
bool transport_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

Outcome<Client> client() {
  ClientOptions options;
  options.base_url = std::string(release_base_url());
  return client(options);
}

// The State owns the handle from the start, so each early return frees it. An option that libcurl
// does not accept means no client at all, rather than one with a weaker setting. With redirects
// off, a 3xx answer arrives as its own status and response_present() refuses it.
Outcome<Client> client(const ClientOptions& options) {
  if (!transport_ready()) return refuse("Could not create update client");
  auto state = std::make_unique<Client::State>();
  state->options = options;
  state->handle = curl_easy_init();
  CURL* h = state->handle;
  if (h == nullptr) return refuse("Could not create update client");

  bool ok = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())) ==
                CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count())) == CURLE_OK &&
            // Heads of a proxy's CONNECT answer are not the server's answer.
            curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  if (ok && !options.ca_file.empty()) ok = curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str()) == CURLE_OK;
  if (!ok) return refuse("Could not create update client");
  return Client(std::move(state));
}

Outcome<Presence> response_present(std::uint16_t status, bool allow_missing) {
  if (status == 200) return Presence::present;
  if (status == 404 && allow_missing) return Presence::absent;
  return refuse("Update server returned HTTP " + std::to_string(status));
}

Outcome<std::optional<std::string>> fetch_response(Client& client, std::string_view url, std::uint64_t limit,
                                                   bool allow_missing, std::stop_token stop) {
  // The base is checked on each fetch, not in client(): a client with an unsound base can be built
  // but fetches nothing.
  const auto& base = client.options().base_url;
  if (!is_sound_base_url(base) || !url.starts_with(base)) return refuse("Untrusted update source");

  CURL* h = client.state().handle;
  Transfer t{.limit = limit, .allow_missing = allow_missing, .stop = std::move(stop), .handle = h};
  // libcurl wants a terminated string, which a string_view does not promise.
  const std::string target(url);
  curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
  if (headers == nullptr) return refuse("Update request failed");

  // The handle is reused, so each request sets its URL, headers and Transfer anew. Without
  // NOPROGRESS at 0 libcurl would not call on_progress, and stop requests would go unseen.
  bool ok = curl_easy_setopt(h, CURLOPT_URL, target.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  const CURLcode code = ok ? curl_easy_perform(h) : CURLE_FAILED_INIT;
  // The handle outlives this call; leave it pointing at nothing of ours.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  // libcurl uses the list without copying it, so it is freed only after the transfer and after the
  // handle has let go of it.
  curl_slist_free_all(headers);

  // An abort by on_header or on_body also makes the result code an error, so verdict and absence
  // must be looked at first; otherwise an allowed 404 would look like a failed download.
  if (t.verdict) return refuse(*t.verdict);
  if (t.absent) return std::optional<std::string>{};
  if (code != CURLE_OK) return refuse(t.head_done ? "Update download failed" : "Update request failed");
  if (!t.head_done) return refuse("Update request failed");
  // An empty body gives an engaged optional with an empty string, distinct from the nullopt of an
  // absent file.
  return std::optional<std::string>(std::move(t.body));
}

}  // namespace quillmoor::update
