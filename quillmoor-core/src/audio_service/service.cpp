/*
 * Holds the shared audio state: the file store, the recording status and at most one microphone
 * prompt. A worker blocks in approve_recording while another thread reads the prompt through
 * snapshot and settles it through decide or a cancel call. The reply travels through an Answer
 * owned jointly by the prompt and the waiter, so it survives the prompt being cleared. Status,
 * prompt and session holder each have their own mutex.
 */
#include "quillmoor/audio_service/service.h"

#include <condition_variable>

#include "quillmoor/core/core.h"
#include "quillmoor/core/security.h"

namespace quillmoor {

namespace {
constexpr Error kDenied = Error::invalid("Microphone request denied");

nlohmann::json idle_status() { return nlohmann::json{{"recording", false}, {"running", false}}; }
}  // namespace

// The one answer a prompt ever carries. The prompt holds the sending side:
// when it goes without an answer the waiter hears no.
struct Audio::Answer {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<bool> value;
  bool sender_gone = false;
};

Audio::Audio(Files files) : files(std::move(files)), status_(idle_status()) {}

Result<std::shared_ptr<Audio>> Audio::create(const std::filesystem::path& settings_dir) {
  auto files = Files::create(settings_dir);
  if (!files) return std::unexpected(files.error());
  return std::shared_ptr<Audio>(new Audio(std::move(*files)));
}

// The two locks are taken one after the other, so status and request may come from slightly
// different moments. Without a prompt, request is null.
nlohmann::json Audio::snapshot() const {
  nlohmann::json out;
  {
    std::lock_guard lock(status_mutex_);
    out = status_;
  }
  std::lock_guard lock(prompt_mutex_);
  out["request"] = prompt_ ? nlohmann::json{{"id", prompt_->id}, {"origin", prompt_->origin}} : nlohmann::json();
  return out;
}

void Audio::set_status(nlohmann::json status) {
  std::lock_guard lock(status_mutex_);
  status_ = std::move(status);
}

void Audio::set_recording_flag(bool recording) {
  std::lock_guard lock(status_mutex_);
  status_["recording"] = recording;
}

void Audio::deliver(Prompt& prompt, bool allow) {
  {
    std::lock_guard lock(prompt.answer->mutex);
    // The first answer stands and a later one is ignored.
    if (!prompt.answer->value) prompt.answer->value = allow;
    prompt.answer->sender_gone = true;
  }
  prompt.answer->changed.notify_all();
}

// Joins the workers before any member is destroyed, so none of them can touch a dead one.
Audio::~Audio() { workers.stop_and_join(); }

Status Audio::approve_recording(std::string_view worker_key, const Core& core, std::string_view origin,
                                std::string_view token_hash, const std::atomic<bool>& stop) {
  auto answer = std::make_shared<Answer>();
  const std::string id = security::secret();
  // The lifetime counts from before the prompt can be seen, so a prompt
  // that is shown is never given more than its two minutes.
  const MonoTime start = core.clock().now();
  {
    std::lock_guard lock(prompt_mutex_);
    if (prompt_) return fail(Error::busy());
    prompt_ = Prompt{answer, id, std::string(origin), std::string(worker_key)};
  }
  Status outcome;
  for (;;) {
    // Read before the answer: whoever answers before stopping the worker
    // (the window's stop does) is heard, never overtaken by the stop.
    const bool late = core.clock().now() - start > kPromptLifetime || stop.load();
    // Asked before the answer is locked, so deliver is not held up by the lookup.
    const bool revoked = !late && !core.authorized_hash(origin, token_hash);
    std::unique_lock lock(answer->mutex);
    if (answer->value) {
      outcome = *answer->value ? Status{} : fail(kDenied);
      break;
    }
    if (answer->sender_gone) {
      outcome = fail(kDenied);
      break;
    }
    if (late || revoked) {
      outcome = fail(Error::access_denied());
      break;
    }
    // Stop, expiry and lost authorization do not signal the condition, so the wait ends after
    // kPoll to look at them again.
    answer->changed.wait_for(lock, kPoll, [&] { return answer->value.has_value() || answer->sender_gone; });
  }
  std::lock_guard lock(prompt_mutex_);
  // decide may already have cleared this prompt and another worker opened its own. Comparing ids
  // leaves that one alone.
  if (prompt_ && prompt_->id == id) prompt_.reset();
  return outcome;
}

Status Audio::decide(std::string_view prompt_id, bool allow) {
  std::lock_guard lock(prompt_mutex_);
  // An outdated id is refused, so a late click cannot settle a newer prompt.
  if (!prompt_ || prompt_->id != prompt_id) return fail(Error::access_denied());
  deliver(*prompt_, allow);
  prompt_.reset();
  return {};
}

void Audio::cancel_for(std::string_view worker_key) {
  std::lock_guard lock(prompt_mutex_);
  if (!prompt_ || prompt_->key != worker_key) return;
  deliver(*prompt_, false);
  prompt_.reset();
}

void Audio::cancel_prompt() {
  std::lock_guard lock(prompt_mutex_);
  if (!prompt_) return;
  deliver(*prompt_, false);
  prompt_.reset();
}

// The flag is borrowed. It must outlive its stay here, until another pointer or null replaces it.
void Audio::hold_session(const std::atomic<bool>* stop) {
  std::lock_guard lock(holder_mutex_);
  holder_ = stop;
}

bool Audio::holder_stopping() const {
  std::lock_guard lock(holder_mutex_);
  return holder_ && holder_->load();
}

}  // namespace quillmoor
