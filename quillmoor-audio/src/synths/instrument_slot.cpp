/*
 * One slot holds one of six synth kinds in a variant, chosen by name when the slot is made, and
 * passes calls on to it through std::visit. Mono kinds are widened to two equal channels here, so
 * callers always deal in stereo pairs.
 */
#include "quillmoor/audio/synths/instrument_slot.h"

namespace quillmoor::audio::synths {

// The match is exact and case-sensitive. An unknown name gives a null pointer, which the caller
// must check for.
std::unique_ptr<InstrumentSlot> InstrumentSlot::from_type(std::string_view name, std::uint32_t rate) {
  if (name == "wavetable")
    return std::unique_ptr<InstrumentSlot>(new InstrumentSlot(std::in_place_type<WavetableSynth>, rate));
  if (name == "fm") return std::unique_ptr<InstrumentSlot>(new InstrumentSlot(std::in_place_type<FmSynth>, rate));
  if (name == "sampler") return std::unique_ptr<InstrumentSlot>(new InstrumentSlot(std::in_place_type<SamplerSynth>, rate));
  if (name == "piano") return std::unique_ptr<InstrumentSlot>(new InstrumentSlot(std::in_place_type<PianoSynth>, rate));
  if (name == "warmbass")
    return std::unique_ptr<InstrumentSlot>(new InstrumentSlot(std::in_place_type<WarmBassSynth>, rate));
  if (name == "sub808") return std::unique_ptr<InstrumentSlot>(new InstrumentSlot(std::in_place_type<Sub808Synth>, rate));
  return nullptr;
}

void InstrumentSlot::note_on(std::int32_t note, float velocity) {
  std::visit([&](auto& s) { s.note_on(note, velocity); }, synth_);
}

void InstrumentSlot::note_off(std::int32_t note) {
  std::visit([&](auto& s) { s.note_off(note); }, synth_);
}

bool InstrumentSlot::set_param(std::string_view name, float value) {
  return std::visit([&](auto& s) { return s.set_param(name, value); }, synth_);
}

std::pair<float, float> InstrumentSlot::render_stereo(std::uint64_t frame, bool playing) {
  const auto f = std::int64_t(frame);
  return std::visit(
      [&](auto& synth) -> std::pair<float, float> {
        // Settled at compile time for each synth type. A kind without render_stereo takes the
        // other branch, where a sample of 0.3 becomes {0.3, 0.3}.
        if constexpr (requires { synth.render_stereo(f, playing); }) {
          return synth.render_stereo(f, playing);  // the one stereo kind
        } else {
          const float s = synth.render_sample(f, playing);
          return {s, s};
        }
      },
      synth_);
}

void InstrumentSlot::set_event_clip(std::uint64_t start, std::uint64_t duration, std::vector<NoteEvent>& notes,
                                    double clip_beats, double loop_beats) {
  // The synth receives the caller's own vector by modifiable reference, so its contents should not
  // be relied on afterwards.
  std::visit([&](auto& s) { s.set_event_clip(start, duration, notes, clip_beats, loop_beats); }, synth_);
}

void InstrumentSlot::clear_event_clip(std::vector<NoteEvent>& old) {
  std::visit([&](auto& s) { s.clear_event_clip(old); }, synth_);
}

bool InstrumentSlot::has_active_voices() const {
  return std::visit([](const auto& s) { return s.has_active_voices(); }, synth_);
}

void InstrumentSlot::load_sample(std::vector<float>& samples) {
  // When sampler() gives null, nothing happens and the caller's samples stay as they were.
  if (auto* s = sampler()) s->load_sample(samples);
}

}  // namespace quillmoor::audio::synths
