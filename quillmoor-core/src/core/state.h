#pragma once

// The mutex-guarded state of Core, for the files that implement Core's operations.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/pairing_log.h"
#include "quillmoor/base/clock.h"
#include "quillmoor/core/core.h"
#include "quillmoor/core/store.h"
#include "quillmoor/grants/grants.h"
#include "quillmoor/grants/picks.h"

namespace quillmoor {

struct Pairing {
  enum class State { pending, approved, denied };
  std::string origin;
  std::string code;       // six decimal digits
  std::string poll_hash;  // hash of the poll secret; the secret itself is not kept
  std::optional<std::string> token;
  MonoTime expires;
  State state = State::pending;
  std::uint64_t expires_at = 0;  // wall seconds since 1970
};

struct FolderRequest {
  enum class Outcome { pending, no_folder, folder };
  std::string origin;
  std::string token_hash;
  Outcome outcome = Outcome::pending;
  std::string path;  // the granted folder, when the outcome is `folder`
  MonoTime expires;
  bool drum = false;
  bool picture = false;
  bool export_destination = false;
};

// The state's door for the files of src/core/ that are not Core's members.
struct CoreAccess {
  template <class F>
  static decltype(auto) with_state(const Core& core, F&& f) {
    return core.with_state(std::forward<F>(f));
  }
  template <class F>
  static decltype(auto) read_state(const Core& core, F&& f) {
    return core.read_state(std::forward<F>(f));
  }
};

// Every table is ordered by key in ascending byte order; listings rely on it.
// Every key of `grants` and `file_grants` names a record of `store`.
struct Inner {
  Store store;
  PairingLog pairing_log;
  grants::LiveGrants grants;
  std::map<std::string, Pairing> pairings;
  std::map<std::string, FolderRequest> folder_requests;
  std::map<std::string, PickRequest> pick_requests;
  std::map<std::string, FileGrant, std::less<>> file_grants;
};

}  // namespace quillmoor
