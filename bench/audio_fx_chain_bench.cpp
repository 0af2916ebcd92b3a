// How many full eight-station track chains one core runs in real time at
// 48 kHz: the "chains_in_real_time" counter (seconds of audio per second).

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "strandel/audio_fx/track_chain.h"

namespace {

using strandel::model::AudioProcessingChain;
using strandel::model::AudioStation;
using strandel::model::ParamValue;
using strandel::model::StationType;

// An empty list leaves the station enabled with no parameters set.
AudioStation make(StationType type, std::vector<std::pair<std::string, ParamValue>> params) {
  AudioStation s;
  s.type = type;
  s.enabled = true;
  for (auto& [k, v] : params) s.params.emplace(k, v);
  return s;
}

AudioProcessingChain full_chain() {
  // Eight bands, b0_ to b7_, are all enabled with gains that alternate: -3 for even bands and 3
  // for odd ones, so none is left at zero.
  std::vector<std::pair<std::string, ParamValue>> eq;
  for (int b = 0; b < 8; ++b) {
    const std::string p = "b" + std::to_string(b) + "_";
    eq.push_back({p + "enabled", ParamValue{true}});
    eq.push_back({p + "gain", ParamValue{b % 2 ? 3.0 : -3.0}});
  }
  AudioProcessingChain c;
  c.stations = {
      make(StationType::channel, {{"mode", ParamValue{std::string("mono")}}}),
      make(StationType::gate, {{"threshold", ParamValue{-50.0}}}),
      make(StationType::hpf, {{"slope", ParamValue{48.0}}}),
      make(StationType::eq, eq),
      make(StationType::deesser, {}),
      make(StationType::compressor, {{"lookahead", ParamValue{0.005}}}),
      make(StationType::saturation, {{"mode", ParamValue{std::string("tube")}}}),
      make(StationType::limiter, {}),
  };
  return c;
}

void BM_EightStationChain(benchmark::State& state) {
  constexpr double kRate = 48000;
  const auto block = static_cast<std::size_t>(state.range(0));
  strandel::audio_fx::TrackChain chain(full_chain(), kRate);

  // One second of program-like material: a tone under noise.
  std::vector<float> source(2 * 48000);
  // A fixed seed gives each run the same noise, so results can be compared.
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  for (std::size_t i = 0; i < source.size() / 2; ++i) {
    const float t = static_cast<float>(0.4 * std::sin(2 * 3.14159265 * 220 * i / kRate));
    // Samples are interleaved, and each channel draws its own noise, so left and right differ.
    source[2 * i] = t + noise(rng);
    source[2 * i + 1] = t + noise(rng);
  }
  std::vector<float> bus(2 * block);
  std::size_t at = 0;
  double seconds = 0;
  for (auto _ : state) {
    // Starts over when a whole block no longer fits. With 4096 frames, 11 blocks reach 45056, and
    // a twelfth would end at 49152, past the 48000 available.
    if (at + block > source.size() / 2) at = 0;
    // A fresh copy each round keeps the chain from being fed its own output. The copy is part of
    // the measured time.
    std::copy_n(source.begin() + 2 * at, 2 * block, bus.begin());
    chain.process(bus);
    benchmark::DoNotOptimize(bus.data());
    at += block;
    seconds += static_cast<double>(block) / kRate;
  }
  // kIsRate divides the sum by the measured time: 48 s of audio processed in 1 s gives 48.
  state.counters["chains_in_real_time"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}
// Block sizes in frames, from about 2.7 ms to about 85 ms of audio.
BENCHMARK(BM_EightStationChain)->Arg(128)->Arg(512)->Arg(4096);

}  // namespace
