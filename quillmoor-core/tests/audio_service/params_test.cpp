/*
 * Keeps the parameter names a page may send in step with the engine: for four synths both lists
 * must be equal, and for all six kinds a real instrument must take each allowed name.
 */
#include "quillmoor/audio_service/params.h"

#include <gtest/gtest.h>

#include <vector>

#include "quillmoor/audio/synths/instrument_slot.h"

namespace quillmoor {
namespace {

// Sorts a copy, so order does not matter but a name listed twice on one side still fails.
std::vector<std::string_view> sorted(std::span<const std::string_view> names) {
  std::vector<std::string_view> v(names.begin(), names.end());
  std::sort(v.begin(), v.end());
  return v;
}

// What a page may send is exactly what the engine's instrument knows.
TEST(AudioParams, EverySynthKindsNamesMatchTheEngine) {
  EXPECT_EQ(sorted(audio_params::names("wavetable")), sorted(audio::synths::WavetableSynth::param_names()));
  EXPECT_EQ(sorted(audio_params::names("fm")), sorted(audio::synths::FmSynth::param_names()));
  EXPECT_EQ(sorted(audio_params::names("warmbass")), sorted(audio::synths::WarmBassSynth::param_names()));
  EXPECT_EQ(sorted(audio_params::names("sub808")), sorted(audio::synths::Sub808Synth::param_names()));
  for (const char* kind : {"wavetable", "fm", "sampler", "piano", "warmbass", "sub808"}) {
    SCOPED_TRACE(kind);
    auto slot = audio::synths::InstrumentSlot::from_type(kind, 48000);
    ASSERT_TRUE(slot);
    // An empty list would let the loop below pass without testing anything.
    ASSERT_FALSE(audio_params::names(kind).empty());
    for (auto name : audio_params::names(kind)) EXPECT_TRUE(slot->set_param(name, 0.5f)) << name;
    // Proves that set_param can say no.
    EXPECT_FALSE(slot->set_param("no_such_name", 1));
  }
}

}  // namespace
}  // namespace quillmoor
