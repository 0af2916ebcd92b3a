#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quillmoor/audio/synths/fm.h"
#include "quillmoor/audio/synths/piano.h"
#include "quillmoor/audio/synths/sampler.h"
#include "quillmoor/audio/synths/sub808.h"
#include "quillmoor/audio/synths/warmbass.h"
#include "quillmoor/audio/synths/wavetable.h"

namespace quillmoor::audio::synths {

// The instrument of a synthesizer track: one synthesizer of one kind
// behind one set of operations.
class InstrumentSlot {
 public:
  // In the order of the variant below.
  enum class Kind : std::uint8_t { Wavetable, Sampler, Piano, Fm, WarmBass, Sub808 };

  // The kind named exactly "wavetable", "sampler", "piano", "fm", "warmbass"
  // or "sub808", for the session's rate; null for any other name.
  static std::unique_ptr<InstrumentSlot> from_type(std::string_view name, std::uint32_t rate);

  Kind kind() const { return Kind(synth_.index()); }

  void note_on(std::int32_t note, float velocity);
  void note_off(std::int32_t note);
  bool set_param(std::string_view name, float value);
  std::pair<float, float> render_stereo(std::uint64_t frame, bool playing);
  // Takes `notes` over (sorted by start beat, stably, when they are not);
  // the previous list comes back in `notes`.
  void set_event_clip(std::uint64_t start, std::uint64_t duration, std::vector<NoteEvent>& notes,
                      double clip_beats, double loop_beats);
  // The list comes back in `old`.
  void clear_event_clip(std::vector<NoteEvent>& old);
  bool has_active_voices() const;
  // A sampler takes the frames over and hands its previous sample back in
  // `samples`; other kinds leave them there for the caller to drop.
  void load_sample(std::vector<float>& samples);

  PianoSynth* piano() { return std::get_if<PianoSynth>(&synth_); }
  SamplerSynth* sampler() { return std::get_if<SamplerSynth>(&synth_); }

 private:
  template <class Synth>
  explicit InstrumentSlot(std::in_place_type_t<Synth> t, std::uint32_t rate) : synth_(t, rate) {}

  std::variant<WavetableSynth, SamplerSynth, PianoSynth, FmSynth, WarmBassSynth, Sub808Synth> synth_;
};

}  // namespace quillmoor::audio::synths
