#pragma once

// The rate limit of pairing requests. Private to the library.

#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "quillmoor/base/clock.h"

namespace quillmoor {

// Accepted pairing requests, oldest first: (when, origin).
using PairingLog = std::deque<std::pair<MonoTime, std::string>>;

// Drops entries more than 60 s older than `now`, then answers whether one more
// request from `origin` fits the limits (16 in the window, 3 per origin).
bool pairing_log_admits(PairingLog& log, MonoTime now, std::string_view origin);

}  // namespace quillmoor
