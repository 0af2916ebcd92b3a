#pragma once

// The strict check of a photo's edit stack before an export takes it: every
// section and setting name known, every value of its type and in its closed
// range. A stack that passes goes on to the helper unchanged.

#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillmoor/base/error.h"

namespace quillmoor::picture_stack {

// An object whose members are only `names` (all names are looked at before
// any value), each a number in [low, high].
Status nums(const nlohmann::json& value, std::initializer_list<std::string_view> names, double low, double high);

// The whole stack; members are visited in name order, so a stack with
// several faults always yields the same error.
Status validate(const nlohmann::json& stack);

}  // namespace quillmoor::picture_stack
