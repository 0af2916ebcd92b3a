/*
 * Holds one shared block with the picture processor, the export permit and the job table, which
 * the service's methods reach through a single pointer. Jobs are added under an id, changed in
 * place by a callback, and read back only when the caller's origin and token hash match the stored
 * ones. A mutex guards the job table; the processor and the permit are handed out by reference
 * without it.
 */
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
  // The status must already hold a "state" member, since reading a const json with [] cannot add a
  // missing one.
  auto finished = [](const pictures::Job& job) {
    const auto& state = job.status["state"];
    return state != "running" && state != "queued";
  };
  // Age alone does not remove a job: one still queued or running stays however old it is.
  std::erase_if(s_->jobs, [&](const auto& entry) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.created);
    return age >= pictures::kJobKeep && finished(entry.second);
  });
  // A full map makes room by forgetting its oldest finished job: a page that
  // exports one photo at a time is never shut out for half an hour.
  while (s_->jobs.size() >= pictures::kMaxJobs) {
    auto oldest = s_->jobs.end();
    for (auto it = s_->jobs.begin(); it != s_->jobs.end(); ++it)
      if (finished(it->second) && (oldest == s_->jobs.end() || it->second.created < oldest->second.created)) oldest = it;
    // Every job left is unfinished, so the new one is refused and the table stays as it is.
    if (oldest == s_->jobs.end()) return fail(Error::busy());
    s_->jobs.erase(oldest);
  }
  s_->jobs.insert_or_assign(id, std::move(job));
  return {};
}

// The callback runs with the mutex held, so it must not call back into the job methods, which
// would lock it again. An id no longer in the table is ignored.
void Pictures::update_job(const std::string& id, const std::function<void(nlohmann::json&)>& change) const {
  std::lock_guard lock(s_->mutex);
  if (auto it = s_->jobs.find(id); it != s_->jobs.end()) change(it->second.status);
}

Result<nlohmann::json> Pictures::job_status(std::string_view id, std::string_view origin,
                                            std::string_view token_hash) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->jobs.find(std::string(id));
  // An unknown id and a wrong owner give the same error, so the answer does not reveal whether the
  // id exists.
  if (it == s_->jobs.end() || it->second.origin != origin || !security::same_hash(it->second.token_hash, token_hash))
    return fail(Error::access_denied());
  return it->second.status;
}

}  // namespace quillmoor
