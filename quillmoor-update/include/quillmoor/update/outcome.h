#pragma once

#include <expected>
#include <string>

namespace quillmoor::update {

// The update flow reports failures as the plain message text the user sees;
// callers pass it on unchanged.
template <class T>
using Outcome = std::expected<T, std::string>;

inline std::unexpected<std::string> refuse(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace quillmoor::update
