// The player's live mix: 16 voices on 16 track buses, each bus with an
// eight-station chain, 48 kHz, 512-frame buffers. "share_of_real_time" is
// the time one buffer takes over the time it lasts (goal < 0.15 of a core).

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio/mixer.h"

namespace {

using strandel::model::AudioProcessingChain;
using strandel::model::AudioStation;
using strandel::model::ParamValue;
using strandel::model::StationType;

constexpr double kRate = 48000;
// One buffer lasts 512 / 48000 s, about 10.7 ms, which is the time a render is measured against.
constexpr std::size_t kFrames = 512;
// 200 buffers are 102400 frames, or about 2.1 s of sound.
constexpr std::size_t kRefill = 200;  // buffers a ring holds between refills

// Builds one enabled station; those given no params, such as the de-esser and the limiter below,
// go in with an empty set.
AudioStation make(StationType type, std::vector<std::pair<std::string, ParamValue>> params = {}) {
  AudioStation s;
  s.type = type;
  s.enabled = true;
  for (auto& [k, v] : params) s.params.emplace(k, v);
  return s;
}

AudioProcessingChain full_chain() {
  AudioProcessingChain c;
  c.stations = {make(StationType::channel, {{"mode", ParamValue{std::string("mono")}}}),
                make(StationType::gate, {{"threshold", ParamValue{-50.0}}}),
                make(StationType::hpf, {{"slope", ParamValue{48.0}}}),
                make(StationType::eq, {{"b0_enabled", ParamValue{true}}, {"b0_gain", ParamValue{3.0}}}),
                make(StationType::deesser),
                make(StationType::compressor, {{"lookahead", ParamValue{0.005}}}),
                make(StationType::saturation, {{"mode", ParamValue{std::string("tube")}}}),
                make(StationType::limiter)};
  return c;
}

// Replaces the whole content of a ring and sets the position its first sample stands for. The tone
// always has the same length, so later refills can reuse the storage.
void refill(player::audio::Ring& ring, std::uint64_t from, const std::vector<float>& tone) {
  ring.inner.start = from;
  ring.inner.samples.assign(tone.begin(), tone.end());
}

void BM_MixerRender(benchmark::State& state) {
  player::audio::Mixer mixer;
  mixer.running = true;
  std::vector<float> tone(2 * kFrames * kRefill);
  // i counts frames, not floats: the left sample sits at 2i and the right at 2i + 1, both with the
  // same 440 Hz sine at a peak of 0.3.
  for (std::size_t i = 0; i < tone.size() / 2; ++i)
    tone[2 * i] = tone[2 * i + 1] = float(0.3 * std::sin(2 * 3.14159265 * 440 * double(i) / kRate));
  for (int i = 0; i < 16; ++i) {
    // The bus gets the chain twice, once built into a processor for 48 kHz and once as the plain
    // list of stations.
    mixer.buses.emplace_back("t" + std::to_string(i), strandel::audio_fx::TrackChain(full_chain(), kRate),
                             full_chain(), 0.8f, 0.1f);
    player::audio::Voice v;
    v.ring = std::make_shared<player::audio::Ring>();
    // The largest 64-bit position, so no voice comes to its end during a run.
    v.end = ~std::uint64_t(0);
    // One voice to each bus, so all sixteen chains have a signal to work on.
    v.bus = std::size_t(i);
    v.gain_pan = strandel::audio_fx::GainPan(0.7f, -0.2f);
    refill(*v.ring, 0, tone);
    mixer.voices.push_back(std::move(v));
  }
  std::vector<float> out(2 * kFrames);
  std::size_t n = 0;
  for (auto _ : state) {
    // n is raised before the test, so the first refill comes ahead of the 200th render, when 199
    // buffers have been asked for; after that one comes every 200 renders. The clock is paused
    // because copying 204800 floats into each of 16 rings is not mixing. Refilling from the
    // mixer's position lines the new samples up with the next buffer.
    if (++n % kRefill == 0) {
      state.PauseTiming();
      for (auto& v : mixer.voices) refill(*v.ring, mixer.position, tone);
      state.ResumeTiming();
    }
    mixer.render(out);
    benchmark::DoNotOptimize(out.data());
  }
  // The value is the seconds of sound rendered; as an inverted rate it becomes time taken over
  // time rendered. 1000 buffers are 10.67 s of sound, so 1.067 s of work shows as 0.1.
  state.counters["share_of_real_time"] = benchmark::Counter(
      double(state.iterations()) * kFrames / kRate, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MixerRender)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
