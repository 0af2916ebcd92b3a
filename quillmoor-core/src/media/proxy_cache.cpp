// The proxy cache's table, its folder and the reads of finished proxies.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "media/proxy_table.h"
#include "quillmoor/core/core.h"

namespace quillmoor {
namespace {

namespace fsys = std::filesystem;
using json = nlohmann::json;
using proxy::State;

// Compares against the room left above a, so the check itself can't wrap: with a five below the
// maximum and b = 10, 10 > 5 gives the maximum. A wrapped sum would look small and let a file past
// the budget in complete().
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Accepts both letter cases, but open() then compares the id byte for byte, so an id in another
// case passes here and still matches no job.
bool proxy_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

Result<Proxies> Proxies::create(const fsys::path& data_dir, ProxySeams seams) {
  const fsys::path parent = data_dir / "proxy-cache";
  std::error_code ec;
  fsys::create_directories(parent, ec);
  if (ec || !fsys::is_directory(parent, ec)) return fail(Error::storage());
  // A crashed run's folder would count against the budget for ever; the
  // folders of a running instance are kept by their locks.
  remove_stale_work_folders(parent);
  // Measured once, before this instance's own folder exists, so the figure leaves out its own
  // proxies; complete() counts those from the table and would otherwise count them twice.
  auto found = existing_temp_bytes(parent);
  if (!found) return fail(found.error());
  auto folder = WorkFolder::create(parent);
  if (!folder) return fail(Error::storage());
  // On failure the new folder goes with `folder`.
  confined::File handle(::open(folder->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!handle) return fail(Error::storage());
  auto s = std::make_shared<Shared>();
  s->folder.emplace(std::move(*folder));
  s->dir = confined::Dir::adopt(std::move(handle));
  s->found_bytes = *found;
  s->seams = std::move(seams);
  return Proxies(std::move(s));
}

// Looks the source up again through the job's grant and compares its version with the one the job
// was made for. A failed lookup or an unreadable version counts as stale, so callers need no
// separate error path.
bool Proxies::fresh(const Core& core, const proxy::Job& job) {
  auto source = core.source_for_grant(job.origin, job.grant_id, job.file);
  if (!source) return false;
  auto revision = proxy::version(*source);
  return revision && *revision == job.version;
}

json Proxies::status(const Core& core, std::string_view origin) const {
  std::lock_guard lock(s_->mutex);
  json files = json::object();
  // The four keys start at zero so that a state without jobs still appears in the answer.
  std::map<std::string, std::uint64_t> summary{{"building", 0}, {"error", 0}, {"pending", 0}, {"ready", 0}};
  for (const auto& [key, job] : s_->jobs) {
    // Stale jobs are only left out of the answer, not removed. The origin is compared first, which
    // spares a source lookup for other origins' jobs.
    if (job.origin != origin || !fresh(core, job)) continue;
    // Of two jobs for one name (reached through two grants), the later key shows.
    files[job.file] = job.response();
    ++summary[std::string(proxy::state_text(job.state))];
  }
  return json{{"active", summary["building"]},
              {"files", std::move(files)},
              {"queued", summary["pending"]},
              {"summary", summary}};
}

// Counts by asset alone, without asking fresh(), so the totals can include proxies that status()
// hides because their source changed.
json Proxies::info(std::string_view origin) const {
  std::lock_guard lock(s_->mutex);
  std::uint64_t bytes = 0;
  std::uint64_t count = 0;
  for (const auto& [key, job] : s_->jobs)
    if (job.origin == origin && job.asset) {
      bytes += job.asset->size();
      ++count;
    }
  return json{{"bytes", bytes}, {"count", count}};
}

Result<json> Proxies::clear(std::string_view origin) const {
  std::lock_guard lock(s_->mutex);
  std::uint64_t deleted = 0;
  for (auto it = s_->jobs.begin(); it != s_->jobs.end();) {
    const proxy::Job& job = it->second;
    // Jobs without an asset stay, and so do proxies still held elsewhere. The use count can be
    // relied on because open() hands out new references only under this same lock.
    if (job.origin != origin || !job.asset || proxy::in_use(job)) {
      ++it;
      continue;
    }
    // What was removed before a failure stays removed.
    if (!proxy::remove_file(s_->dir, job)) return fail(Error::storage());
    it = s_->jobs.erase(it);
    ++deleted;
  }
  return json{{"deleted", deleted}, {"ok", true}};
}

Result<OpenedMedia> Proxies::open(const Core& core, std::string_view origin, std::string_view name) const {
  if (!name.starts_with(media::kProxyPrefix)) return fail(Error::access_denied());
  const std::string_view rest = name.substr(media::kProxyPrefix.size());
  // The suffix test comes first, so the subtraction can't wrap on a short name. Together the tests
  // leave exactly 64 hex digits and ".mp4", with no room for a path separator.
  if (!rest.ends_with(".mp4") || !proxy_id(rest.substr(0, rest.size() - 4))) return fail(Error::access_denied());
  const std::string_view id = rest.substr(0, 64);
  std::lock_guard lock(s_->mutex);
  for (auto& [key, job] : s_->jobs) {
    if (job.id != id || job.origin != origin || job.state != State::ready) continue;
    if (!job.asset || !fresh(core, job)) return fail(Error::access_denied());
    auto file = s_->dir.open_regular(job.asset->name());
    if (!file) return fail(Error::access_denied());
    job.last_use = core.clock().now();
    // The asset goes out with the file, and while the receiver holds it in_use() is true, so
    // neither clear() nor the eviction in complete() removes the proxy.
    return OpenedMedia{job.grant_id, std::move(*file), job.asset};
  }
  return fail(Error::access_denied());
}

bool Proxies::complete(const Core& core, const std::string& key, Result<std::uint64_t> length,
                       std::string_view written) const {
  std::lock_guard lock(s_->mutex);
  auto entry = s_->jobs.find(key);
  if (entry == s_->jobs.end()) return false;
  proxy::Job& job = entry->second;  // never a candidate for removal below, so it stays valid
  // The checks sit in a lambda so that each failure can return early and still reach the one place
  // below that records the job's final state.
  auto outcome = [&]() -> Result<std::shared_ptr<proxy::Asset>> {
    if (!length) return fail(length.error());
    if (!core.media_authorized(job.origin, job.token_hash, job.grant_id) || !fresh(core, job))
      return fail(Error::access_denied());
    if (*length == 0) return fail(Error::invalid("No video stream"));
    // The total is worked out afresh each round. With a limit of 100, 90 used and 30 to add, 120
    // is too much; evicting a 25-byte proxy leaves 65 + 30 = 95, which fits.
    for (;;) {
      std::uint64_t used = saturating_add(s_->stranded->load(), s_->found_bytes);
      for (const auto& [k, other] : s_->jobs)
        if (other.asset) used = saturating_add(used, other.asset->size());
      if (saturating_add(used, *length) <= s_->limit_bytes) break;
      auto victim = proxy::oldest(s_->jobs, [&](const std::string& k, const proxy::Job& other) {
        return k != key && other.asset && !proxy::in_use(other);
      });
      if (victim == s_->jobs.end()) return fail(Error::busy());
      if (!proxy::remove_file(s_->dir, victim->second)) return fail(Error::storage());
      s_->jobs.erase(victim);
    }
    const std::string name = job.id + ".mp4";
    // The finished file gets its public name only after access, source and budget have passed.
    if (s_->dir.rename_noreplace(written, name) != 0) return fail(Error::storage());
    // From here the file goes with the asset.
    return std::make_shared<proxy::Asset>(name, s_->dir, s_->stranded, *length);
  }();
  job.last_use = core.clock().now();
  if (!outcome) {
    job.state = State::error;
    job.error = outcome.error().text();
    job.asset.reset();
    return false;
  }
  job.asset = std::move(*outcome);
  job.state = State::ready;
  job.error.reset();
  return true;
}

}  // namespace quillmoor
