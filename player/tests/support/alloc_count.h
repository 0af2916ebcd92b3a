#pragma once

#include <cstddef>

// Counts the global allocations a thread makes while it has counting on.
namespace player::testing {

void count_allocations(bool on);
std::size_t allocations_counted();
void reset_allocations();

}  // namespace player::testing
