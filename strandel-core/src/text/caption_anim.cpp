/*
 * Works out how caption words look at a given moment and condenses that state into a number.
 * entry_anim turns the time since a word's entry into offset, scale and alpha, and active_word
 * finds the word to highlight. overlay_key hashes the same timing state that drawing uses, so
 * moments that look alike get equal keys. It does not hash text, style or frame size, so keys are
 * comparable only within one unchanged project and size.
 */
#include "strandel/text/caption.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "caption_internal.h"

namespace strandel::text {
namespace {

using caption_internal::kPopDuration;
using caption_internal::kRevealDuration;
using caption_internal::kWordStagger;
using caption_internal::shown_text;
using caption_internal::split_whitespace;
using caption_internal::timing_starts;
using caption_internal::word_delay;

class Fnv {
 public:
  void byte(std::uint8_t b) {
    h_ ^= b;
    h_ *= 0x100000001b3ULL;
  }
  void bytes(std::string_view s) {
    for (char c : s) byte(static_cast<std::uint8_t>(c));
  }
  void value(std::uint64_t bits) {
    for (int k = 0; k < 8; ++k) byte(static_cast<std::uint8_t>(bits >> (8 * k)));
    byte(0xff);
  }
  void value(double v) { value(std::bit_cast<std::uint64_t>(v)); }
  std::uint64_t hash() const { return h_; }

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};


}  // namespace

WordAnim entry_anim(EntryAnim anim, double p) {
  WordAnim out;
  switch (anim) {
    case EntryAnim::waveup:
    case EntryAnim::pop: {
      const double rise = anim == EntryAnim::waveup ? 60 : 0;
      if (p < 0) {
        out.drawn = false;
        out.alpha = 0;
      } else if (p < kPopDuration) {
        const double u = p / kPopDuration - 1;
        // Eases from 0 at u = -1 to 1 at u = 0 and overshoots on the way. Halfway e is about 1.09,
        // so the scale is about 1.02 and a waveup word sits about 5 above its resting place.
        const double e = 1 + 2.70158 * u * u * u + 1.70158 * u * u;
        out.offset = static_cast<float>(rise * (1 - e));
        out.scale = static_cast<float>(0.8 + 0.2 * e);
        out.alpha = static_cast<float>(std::min(1.6 * p / kPopDuration, 1.0));
      }
      break;
    }
    case EntryAnim::reveal:
      if (p < 0) {
        out.drawn = false;
        out.alpha = 0;
      } else if (p < kRevealDuration) {
        out.alpha = static_cast<float>(p / kRevealDuration);
      }
      break;
    case EntryAnim::highlight:
    case EntryAnim::none:
      break;
  }
  return out;
}

// Stops at the first word that has not started, so `starts` must be ascending and hold at least
// `words` entries. Without it, tau 0.12 gives word 2, which starts at 0.11, while word 3 waits
// until 0.165.
std::optional<std::size_t> active_word(std::size_t words, const std::vector<double>* starts, double tau) {
  std::optional<std::size_t> active;
  for (std::size_t k = 0; k < words; ++k) {
    const double start = starts ? (*starts)[k] : static_cast<double>(k) * kWordStagger;
    if (!(start <= tau)) break;
    active = k;
  }
  return active;
}

std::uint64_t overlay_key(const model::Project& project, double t) {
  const auto clips = active_text_clips(project, t);
  if (clips.empty()) return 0;
  Fnv h;
  for (const model::Clip* clip : clips) {
    h.bytes(clip->id);
    h.byte(0xff);
    h.value(clip->start_time);
    const Style st = Style::of(*clip);
    // A clip without animation looks the same throughout, so its id and start are enough.
    if (st.anim == EntryAnim::none) continue;
    const std::size_t words = split_whitespace(shown_text(*clip)).size();
    const auto starts = timing_starts(*clip, words);
    const double tau = std::max(t - clip->start_time, 0.0);
    if (st.anim == EntryAnim::highlight) {
      const auto active = active_word(words, starts ? &*starts : nullptr, tau);
      h.value(active ? static_cast<std::uint64_t>(*active) : static_cast<std::uint64_t>(-1));
      continue;
    }
    const double duration = st.anim == EntryAnim::reveal ? kRevealDuration : kPopDuration;
    // Waiting and finished words hash to fixed marks, so the key changes from moment to moment
    // only while some word is moving.
    for (std::size_t k = 0; k < words; ++k) {
      const double p = tau - word_delay(k, starts);
      if (p < 0) {
        h.value(std::uint64_t{1});
      } else if (p >= duration) {
        h.value(std::uint64_t{2});
      } else {
        h.value(p);
      }
    }
  }
  // Setting the low bit keeps the result nonzero, as 0 stands for no active clip.
  return h.hash() | 1;
}

}  // namespace strandel::text
