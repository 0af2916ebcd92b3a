#pragma once

// Small stand-ins for the services that other parts of the app provide. Each
// has the members the core and its callers use; each is replaced by the real
// service when that lands (see the aliases in core.h).

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillmoor/core/clock.h"
#include "quillmoor/core/error.h"
#include "quillmoor/grants/records.h"
#include "quillmoor/runtime/semaphore.h"
#include "quillmoor/runtime/watched.h"

namespace quillmoor {
class Core;
}

namespace quillmoor::stand_in {

// An open file descriptor shared by copies, closed with the last.
class Handle {
 public:
  Handle() = default;
  explicit Handle(int fd);
  int fd() const { return fd_ ? *fd_ : -1; }
  explicit operator bool() const { return static_cast<bool>(fd_); }

 private:
  std::shared_ptr<int> fd_;
};

}  // namespace quillmoor::stand_in
