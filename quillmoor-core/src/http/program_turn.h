#pragma once

// The companion programs as the requests of one turn of a loop find them.

#include <boost/asio/awaitable.hpp>

#include "quillmoor/core/core.h"

namespace quillmoor::http {

// Looks the programs up for the caller's answer. On a thread of the Loops,
// the requests that ask within two turns of the loop share one look-up,
// which begins after the last of them was read: no answer rests on a
// look-up older than its request. Elsewhere each call looks up on its own.
boost::asio::awaitable<ProgramFacts> programs_this_turn(const Core& core);

}  // namespace quillmoor::http
