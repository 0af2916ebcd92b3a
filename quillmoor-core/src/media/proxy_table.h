#pragma once

// What the proxy cache's table work shares between its files. Every function
// here expects the table lock to be held.

#include <cerrno>
#include <map>
#include <string>

#include "quillmoor/media/proxy.h"

namespace quillmoor::proxy {

using Table = std::map<std::string, Job>;

// A finished proxy that something besides the table holds (a stream, a tool run).
inline bool in_use(const Job& job) { return job.asset && job.asset.use_count() > 1; }

// The job with the oldest use among those `removable` accepts; the first in
// key order on equal instants.
template <class Pred>
Table::iterator oldest(Table& jobs, Pred removable) {
  auto best = jobs.end();
  for (auto it = jobs.begin(); it != jobs.end(); ++it)
    if (removable(it->first, it->second) && (best == jobs.end() || it->second.last_use < best->second.last_use))
      best = it;
  return best;
}

// Removes a job's cache file; one that is already gone counts as removed.
inline bool remove_file(const confined::Dir& dir, const Job& job) {
  if (!job.asset) return true;
  const int rc = dir.unlink(job.asset->name());
  return rc == 0 || rc == ENOENT;
}

}  // namespace quillmoor::proxy
