#include "quillmoor/pictures/service.h"

#include <map>
#include <mutex>

#include "quillmoor/core/security.h"

namespace quillmoor {

struct Pictures::Shared {
  explicit Shared(Processor p) : processor(std::move(p)) {}
  Processor processor;
  runtime::Semaphore export_permit{1};
  std::mutex mutex;
  std::map<std::string, pictures::Job> jobs;
};

Result<Pictures> Pictures::create(const std::filesystem::path& settings_dir, picture_process::Seams seams) {
  auto processor = Processor::create(settings_dir, seams);
  if (!processor) return fail(processor.error());
  return Pictures(std::make_shared<Shared>(std::move(*processor)));
}

const Processor& Pictures::processor() const { return s_->processor; }
const runtime::Semaphore& Pictures::export_permit() const { return s_->export_permit; }

Status Pictures::add_job(const std::string& id, pictures::Job job, MonoTime now) const {
  std::lock_guard lock(s_->mutex);
  std::erase_if(s_->jobs, [&](const auto& entry) {
    const pictures::Job& old = entry.second;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - old.created);
    const auto& state = old.status["state"];
    return age >= pictures::kJobKeep && state != "running" && state != "queued";
  });
  if (s_->jobs.size() >= pictures::kMaxJobs) return fail(Error::busy());
  s_->jobs.insert_or_assign(id, std::move(job));
  return {};
}

void Pictures::update_job(const std::string& id, const std::function<void(nlohmann::json&)>& change) const {
  std::lock_guard lock(s_->mutex);
  if (auto it = s_->jobs.find(id); it != s_->jobs.end()) change(it->second.status);
}

Result<nlohmann::json> Pictures::job_status(std::string_view id, std::string_view origin,
                                            std::string_view token_hash) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->jobs.find(std::string(id));
  if (it == s_->jobs.end() || it->second.origin != origin || !security::same_hash(it->second.token_hash, token_hash))
    return fail(Error::access_denied());
  return it->second.status;
}

}  // namespace quillmoor
