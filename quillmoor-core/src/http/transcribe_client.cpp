#include "http/transcribe_client.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmoor::http::transcribe {

namespace {

constexpr long kConnectMs = 10'000;
constexpr long kTotalMs = 120'000;
// How long the exchange's thread sleeps in one poll when nothing happens;
// a drop wakes it at once.
constexpr int kPollMs = 1'000;

// Whichever initialisation of the TLS layer comes first stays.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

}  // namespace

struct Exchange::State {
  std::string url;
  std::string body;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool added = false;
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;

  // What the callbacks saw, on the exchange's thread.
  bool head_done = false;
  std::optional<Failure> verdict;
  std::string answer;

  std::atomic<bool> dropped{false};
  std::atomic<bool> ended{false};  // the exchange's thread is done with it
  std::mutex mutex;  // a drop's wake-up never meets the clean-up
  std::function<void()> done;
  Outcome outcome;

  ~State() { release(); }

  // Tells the exchange's thread to stop and wakes it.
  void drop() {
    dropped = true;
    std::lock_guard lock(mutex);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }

  // Closes the connection and frees the client.
  void release() {
    if (added) curl_multi_remove_handle(multi, easy);
    added = false;
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
    headers = nullptr;
    connect_to = nullptr;
  }
};

namespace {

using State = Exchange::State;

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& s = *static_cast<State*>(user);
  const size_t n = size * count;
  // A blank line ends a head; informational (1xx) heads are followed by the real one.
  if (s.head_done) return n;
  if (!(n == 2 && data[0] == '\r' && data[1] == '\n') && !(n == 1 && data[0] == '\n')) return n;
  long status = 0;
  curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return n;
  s.head_done = true;
  if (status < 200 || status > 299) {
    s.verdict = Failure::status;
    return 0;
  }
  curl_off_t declared = -1;
  curl_easy_getinfo(s.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (declared > static_cast<curl_off_t>(kAnswerLimit)) {
    s.verdict = Failure::too_large;
    return 0;
  }
  if (declared > 0) s.answer.reserve(static_cast<std::size_t>(declared));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& s = *static_cast<State*>(user);
  const size_t n = size * count;
  // answer.size() never exceeds the limit, so the subtraction cannot wrap.
  if (n > kAnswerLimit - s.answer.size()) {
    s.verdict = Failure::too_large;
    return 0;
  }
  s.answer.append(data, n);
  return n;
}

void perform(const std::shared_ptr<State>& s) {
  bool finished = false;
  CURLcode code = CURLE_FAILED_INIT;
  if (curl_multi_add_handle(s->multi, s->easy) == CURLM_OK) {
    s->added = true;
    int running = 1;
    while (!s->dropped) {
      if (curl_multi_perform(s->multi, &running) != CURLM_OK) break;
      if (running == 0) {
        finished = true;
        break;
      }
      if (curl_multi_poll(s->multi, nullptr, 0, kPollMs, nullptr) != CURLM_OK) break;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(s->multi, &left))
      if (message->msg == CURLMSG_DONE) code = message->data.result;
  }
  {
    std::lock_guard lock(s->mutex);
    s->release();
  }
  if (s->dropped) return;
  if (s->verdict)
    s->outcome.failure = s->verdict;
  else if (!finished || code != CURLE_OK || !s->head_done)
    s->outcome.failure = s->head_done ? Failure::read_failed : Failure::unreachable;
  else
    s->outcome.body = std::move(s->answer);
  auto done = std::move(s->done);
  done();
}

// The exchanges' threads. The process must not end under one: the TLS
// library frees its state at exit while they may still use it. At exit the
// exchanges still running are dropped and their threads joined before that
// clean-up: this record is made after the TLS library's set-up, so it goes
// first.
class Threads {
 public:
  static Threads& get() {
    (void)curl_ready();
    static Threads threads;
    return threads;
  }

  void start(std::shared_ptr<State> s) {
    std::lock_guard lock(mutex_);
    // Those that ended since are joined now, so the record stays small.
    std::erase_if(runs_, [](Run& run) {
      if (auto state = run.state.lock(); state && !state->ended) return false;
      run.thread.join();
      return true;
    });
    std::thread thread([s] {
      perform(s);
      s->ended = true;
    });
    runs_.push_back({std::move(thread), s});
  }

  ~Threads() {
    std::unique_lock lock(mutex_);
    std::vector<Run> runs = std::move(runs_);
    lock.unlock();
    for (auto& run : runs)
      if (auto state = run.state.lock()) state->drop();
    for (auto& run : runs) run.thread.join();
  }

 private:
  Threads() = default;
  struct Run {
    std::thread thread;
    // Not owned: an ended exchange's request and answer go with their owner.
    std::weak_ptr<State> state;
  };
  std::mutex mutex_;
  std::vector<Run> runs_;
};

}  // namespace

std::optional<Exchange> Exchange::create(const std::string& url, std::string body, std::string_view token,
                                         const Transport& transport) {
  if (!curl_ready()) return std::nullopt;
  auto s = std::make_shared<State>();
  s->url = url;
  s->body = std::move(body);
  s->easy = curl_easy_init();
  s->multi = curl_multi_init();
  if (s->easy == nullptr || s->multi == nullptr) return std::nullopt;

  // "Expect:" keeps libcurl from waiting for a 100 Continue before a large body.
  for (const char* line : {"Content-Type: application/json", "Expect:"}) {
    curl_slist* next = curl_slist_append(s->headers, line);
    if (next == nullptr) return std::nullopt;
    s->headers = next;
  }
  if (!token.empty()) {
    // The token holds only unreserved characters: it cannot end the header.
    const std::string cookie = "Cookie: " + std::string(kCookieName) + "=" + std::string(token);
    curl_slist* next = curl_slist_append(s->headers, cookie.c_str());
    if (next == nullptr) return std::nullopt;
    s->headers = next;
  }
  for (const auto& entry : transport.connect_to) {
    curl_slist* next = curl_slist_append(s->connect_to, entry.c_str());
    if (next == nullptr) return std::nullopt;
    s->connect_to = next;
  }

  CURL* h = s->easy;
  bool ok = curl_easy_setopt(h, CURLOPT_URL, s->url.c_str()) == CURLE_OK &&
            // No proxy at all: the empty text also overrides the environment's.
            curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectMs) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTotalMs) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s->body.size())) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, s->body.data()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, s->headers) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERDATA, s.get()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, s.get()) == CURLE_OK;
  if (ok && s->connect_to != nullptr) ok = curl_easy_setopt(h, CURLOPT_CONNECT_TO, s->connect_to) == CURLE_OK;
  if (ok && !transport.ca_file.empty()) ok = curl_easy_setopt(h, CURLOPT_CAINFO, transport.ca_file.c_str()) == CURLE_OK;
  if (!ok) return std::nullopt;
  return Exchange(std::move(s));
}

Exchange::~Exchange() { drop(); }

void Exchange::start(std::function<void()> done) {
  state_->done = std::move(done);
  Threads::get().start(state_);
}

Outcome Exchange::take() { return std::move(state_->outcome); }

void Exchange::drop() {
  if (state_) state_->drop();
}

}  // namespace quillmoor::http::transcribe
