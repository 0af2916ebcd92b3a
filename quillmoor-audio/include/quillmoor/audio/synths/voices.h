#pragma once

// The voices every kind holds (four live, four for the event clip) and the
// event-clip scheduler that plays the clip voices against the transport.

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <vector>

#include "quillmoor/audio/synths/common.h"

namespace quillmoor::audio::synths {

// What a kind does with the cursor when its clip restarts (a jump back or a
// new clip): start every note of the pass that began at or before the
// position, or skip those.
enum class RestartRule : std::uint8_t { StartEarlier, SkipEarlier };

// Why a clip voice is let go: its note ended, or the clip restarted,
// looped, left its window or was replaced.
enum class Release : std::uint8_t { NoteEnd, Reset };

// A kind provides, for its `Voice`:
//   bool idle(const Voice&) const;
//   void start(Voice&, std::int32_t note, float velocity);
//   void release(Voice&, Release why);
template <class Voice>
class VoiceSet {
 public:
  explicit VoiceSet(RestartRule rule) : rule_(rule) {}

  std::array<Voice, kVoices> live{};
  std::array<Voice, kVoices> clip{};
  std::array<std::int32_t, kVoices> held{-1, -1, -1, -1};
  float bpm = 120;

  // Scheduler state, readable for tests.
  struct ClipState {
    std::uint64_t start_frame = 0;
    std::uint64_t duration_frames = 0;
    double length_beats = 0;  // kept, never read
    double loop_beats = 0;
    std::int64_t seen_start = -1;
    std::int64_t last_frame = -1;
    std::int32_t cursor = 0;
    std::int32_t loop_pass = -1;
  };
  const ClipState& clip_state() const { return state_; }
  const std::vector<NoteEvent>& notes() const { return notes_; }
  double end_beat(int i) const { return end_beat_[i]; }
  std::int32_t clip_note(int i) const { return clip_note_[i]; }

  template <class Kind>
  void note_on(Kind& kind, std::int32_t note, float velocity) {
    velocity = std::clamp(velocity, 0.0f, 1.0f);
    const int v = choose_live_voice(held, note, [&](int i) { return kind.idle(live[i]); });
    held[v] = note;
    kind.start(live[v], note, velocity);
  }

  template <class Kind>
  void note_off(Kind& kind, std::int32_t note) {
    for (int i = 0; i < kVoices; ++i)
      if (held[i] == note) {
        kind.release(live[i], Release::NoteEnd);
        held[i] = -1;
      }
  }

  // Takes `notes` over and hands the previous list back in it, so the
  // caller frees it where it may. A list already sorted by start beat is
  // not touched, so installing one allocates nothing.
  template <class Kind>
  void set_event_clip(Kind& kind, std::uint64_t start, std::uint64_t duration, std::vector<NoteEvent>& notes,
                      double clip_beats, double loop_beats) {
    sort_notes(notes);
    notes_.swap(notes);
    state_ = ClipState{start, duration, clip_beats, loop_beats};
    release_clip_voices(kind);
  }

  // The list is handed back in `old`.
  template <class Kind>
  void clear_event_clip(Kind& kind, std::vector<NoteEvent>& old) {
    old.clear();
    notes_.swap(old);
    state_ = ClipState{};
    release_clip_voices(kind);
  }

  // Runs the scheduler for frame `f`; true when the clip voices are to be
  // rendered on this frame.
  template <class Kind>
  bool schedule(Kind& kind, std::int64_t f, bool playing, std::uint32_t rate) {
    if (!playing || notes_.empty() || !(bpm > 0.0f)) return false;
    const std::int64_t prev = state_.last_frame;
    state_.last_frame = f;
    const std::uint64_t uf = f < 0 ? 0 : std::uint64_t(f);
    if (f >= 0 && uf >= state_.start_frame && uf - state_.start_frame < state_.duration_frames) {
      double beats = double(bpm) / 60.0 / double(rate) * double(uf - state_.start_frame);
      if (f < prev || std::int64_t(state_.start_frame) != state_.seen_start) {
        state_.seen_start = std::int64_t(state_.start_frame);
        state_.cursor = 0;
        state_.loop_pass = -1;
        release_clip_voices(kind);
        if (rule_ == RestartRule::SkipEarlier)
          state_.cursor = std::int32_t(std::lower_bound(notes_.begin(), notes_.end(), beats,
                                                        [](const NoteEvent& n, double b) { return n.start_beat < b; }) -
                                       notes_.begin());
      }
      if (state_.loop_beats > 0 && beats >= state_.loop_beats) {
        const double passes = beats / state_.loop_beats;
        const std::int32_t n = passes >= double(INT32_MAX) ? INT32_MAX : std::int32_t(passes);
        if (n != state_.loop_pass) {
          state_.loop_pass = n;
          state_.cursor = 0;
          release_clip_voices(kind);
        }
        beats -= double(n) * state_.loop_beats;
      }
      const auto count = std::int32_t(notes_.size());
      while (state_.cursor < count && notes_[state_.cursor].start_beat <= beats) {
        const NoteEvent& n = notes_[state_.cursor];
        if (n.velocity > 0.0f) {
          const int v = pick_clip_voice(kind);
          kind.start(clip[v], n.note, std::min(n.velocity, 1.0f));
          end_beat_[v] = n.start_beat + n.duration;
          clip_note_[v] = n.note;
        }
        ++state_.cursor;
      }
      for (int i = 0; i < kVoices; ++i)
        if (end_beat_[i] >= 0 && beats >= end_beat_[i]) {
          kind.release(clip[i], Release::NoteEnd);
          end_beat_[i] = -1;
          clip_note_[i] = -1;
        }
    } else if (state_.seen_start != -1) {
      state_.seen_start = -1;
      state_.cursor = 0;
      release_clip_voices(kind);
    }
    return true;
  }

  // The clip voices (when the scheduler says they play) and the live ones
  // through `render`, each group mixed on its own and the two summed.
  template <class Kind, class Render>
  float mix(Kind& kind, std::int64_t f, bool playing, std::uint32_t rate, Render render) {
    GroupMix clip_mix, live_mix;
    if (schedule(kind, f, playing, rate))
      for (auto& v : clip) clip_mix.add(render(v));
    for (auto& v : live) live_mix.add(render(v));
    return clip_mix.value() + live_mix.value();
  }

  template <class Active>
  bool any(Active active) const {
    for (const auto& v : live)
      if (active(v)) return true;
    for (const auto& v : clip)
      if (active(v)) return true;
    return false;
  }

  // Stable, and a no-op on a sorted list.
  static void sort_notes(std::vector<NoteEvent>& notes) {
    const auto by_start = [](const NoteEvent& a, const NoteEvent& b) { return a.start_beat < b.start_beat; };
    if (!std::is_sorted(notes.begin(), notes.end(), by_start))
      std::stable_sort(notes.begin(), notes.end(), by_start);
  }

 private:
  template <class Kind>
  void release_clip_voices(Kind& kind) {
    for (int i = 0; i < kVoices; ++i) {
      kind.release(clip[i], Release::Reset);
      end_beat_[i] = -1;
      clip_note_[i] = -1;
    }
  }

  // The first free clip voice, else the one whose note ends first (a
  // released one first, the lower index on a tie).
  template <class Kind>
  int pick_clip_voice(Kind& kind) const {
    for (int i = 0; i < kVoices; ++i)
      if (kind.idle(clip[i]) && end_beat_[i] < 0) return i;
    int best = 0;
    for (int i = 1; i < kVoices; ++i)
      if (end_beat_[i] < end_beat_[best]) best = i;
    return best;
  }

  RestartRule rule_;
  ClipState state_;
  std::vector<NoteEvent> notes_;
  std::array<double, kVoices> end_beat_{-1, -1, -1, -1};
  std::array<std::int32_t, kVoices> clip_note_{-1, -1, -1, -1};
};

// What every kind offers of its voices, written once: a kind derives from
// `Voiced<Kind, Voice, rule>` and provides `idle`, `start` and `release`.
template <class Kind, class Voice, RestartRule rule>
class Voiced {
 public:
  void note_on(std::int32_t note, float velocity) { voices_.note_on(kind(), note, velocity); }
  void note_off(std::int32_t note) { voices_.note_off(kind(), note); }
  void set_event_clip(std::uint64_t start, std::uint64_t duration, std::vector<NoteEvent>& notes, double clip_beats,
                      double loop_beats) {
    voices_.set_event_clip(kind(), start, duration, notes, clip_beats, loop_beats);
  }
  void clear_event_clip(std::vector<NoteEvent>& old) { voices_.clear_event_clip(kind(), old); }
  bool has_active_voices() const {
    return voices_.any([this](const Voice& v) { return !static_cast<const Kind&>(*this).idle(v); });
  }
  const VoiceSet<Voice>& voices() const { return voices_; }

 protected:
  Kind& kind() { return static_cast<Kind&>(*this); }

  VoiceSet<Voice> voices_{rule};
};

}  // namespace quillmoor::audio::synths
