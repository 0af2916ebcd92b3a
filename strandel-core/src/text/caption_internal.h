#pragma once

// Helpers shared by the caption files: words, timings and the overlay picture.

#include <optional>
#include <string_view>
#include <vector>

#include "strandel/model.h"
#include "strandel/text/caption.h"

namespace strandel::text::caption_internal {

inline constexpr double kWordStagger = 0.055;
inline constexpr double kTimingLead = 0.18;
inline constexpr double kPopDuration = 0.3;
inline constexpr double kRevealDuration = 0.18;

// Runs of non-whitespace (Unicode White_Space separates).
std::vector<std::string_view> split_whitespace(std::string_view s);

// "displayText" when present and not empty, else "text", else empty.
std::string_view shown_text(const model::Clip& clip);

// Word starts when the clip's timings match its words one to one.
std::optional<std::vector<double>> timing_starts(const model::Clip& clip, std::size_t words);

double word_delay(std::size_t k, const std::optional<std::vector<double>>& starts);

// The canvas as an overlay with its painted bounds.
Overlay to_overlay(Canvas&& canvas);

}  // namespace strandel::text::caption_internal
