#pragma once

#include <chrono>

namespace quillmoor::app::testing {

// How long a test waits for the event it waits on before it gives up. It
// only stops a test that would hang, so it is far beyond any slow start: a
// busy machine starts display servers, web views and programs slowly, and
// ctest ends any test after 20 minutes anyway.
inline constexpr std::chrono::minutes kHangLimit{15};

}  // namespace quillmoor::app::testing
