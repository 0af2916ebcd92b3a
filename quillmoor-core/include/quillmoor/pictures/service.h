#pragma once

// The pictures service: the one helper processor of the app and the photo
// export jobs with their single export permit. Copies share everything.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillmoor/base/clock.h"
#include "quillmoor/base/error.h"
#include "quillmoor/pictures/process.h"
#include "quillmoor/runtime/semaphore.h"

namespace quillmoor {

namespace pictures {

// One photo export as the job map keeps it; pages only ever see `status`.
struct Job {
  std::string origin;
  std::string token_hash;  // the caller's token when the export was accepted
  MonoTime created;
  nlohmann::json status;
};

inline constexpr std::size_t kMaxJobs = 64;
// A finished job stays readable at least this long after its creation.
inline constexpr std::chrono::seconds kJobKeep{1800};

}  // namespace pictures

class Pictures {
 public:
  // Makes the processor ("pictures-temp" in the settings directory); its
  // error is the service's.
  static Result<Pictures> create(const std::filesystem::path& settings_dir, picture_process::Seams seams = {});

  const Processor& processor() const;
  // Held by an export job from its acceptance to its end: one at a time.
  const runtime::Semaphore& export_permit() const;

  // Drops the finished jobs created at least 30 minutes before `now`, then
  // adds `job` under `id`; 429 when 64 jobs remain.
  Status add_job(const std::string& id, pictures::Job job, MonoTime now) const;
  // Changes one job's status in place, under the job map's mutex.
  void update_job(const std::string& id, const std::function<void(nlohmann::json&)>& change) const;
  // A copy of the status of the caller's job: same origin, same token hash;
  // 403 for any other job and for an unknown id.
  Result<nlohmann::json> job_status(std::string_view id, std::string_view origin, std::string_view token_hash) const;

 private:
  struct Shared;
  explicit Pictures(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

}  // namespace quillmoor
