/*
 * Supplies the word splitting, text choice and timing rules that drawing and key hashing must
 * share to agree on word indexes and delays, and moves a finished canvas into an overlay.
 */
#include "caption_internal.h"

#include <algorithm>

#include "utf8.h"

namespace strandel::text::caption_internal {

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    std::size_t len = 1;
    // decode sets len to the character's byte length, so i steps over whole characters. The words
    // returned are views into s and must not outlive it.
    const bool space = utf8::is_space(utf8::decode(s, i, len));
    if (space && in_word) {
      out.push_back(s.substr(start, i - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = i;
      in_word = true;
    }
    i += len;
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

std::string_view shown_text(const model::Clip& clip) {
  if (clip.display_text && !clip.display_text->empty()) return *clip.display_text;
  if (clip.text) return *clip.text;
  return {};
}

std::optional<std::vector<double>> timing_starts(const model::Clip& clip, std::size_t words) {
  if (!clip.word_timings || clip.word_timings->size() != words) return std::nullopt;
  std::vector<double> starts;
  for (const auto& w : *clip.word_timings) starts.push_back(w.start);
  return starts;
}

double word_delay(std::size_t k, const std::optional<std::vector<double>>& starts) {
  // A timed word enters kTimingLead early, but not before the clip: a start of 0.5 gives 0.32 and
  // a start of 0.1 gives 0.
  if (starts) return std::max((*starts)[k] - kTimingLead, 0.0);
  return static_cast<double>(k) * kWordStagger;
}

Overlay to_overlay(Canvas&& canvas) {
  Overlay o;
  o.width = canvas.width;
  o.height = canvas.height;
  o.x0 = canvas.x0;
  o.y0 = canvas.y0;
  o.x1 = canvas.x1;
  o.y1 = canvas.y1;
  o.pixels = std::move(canvas.pixels);
  return o;
}

}  // namespace strandel::text::caption_internal
