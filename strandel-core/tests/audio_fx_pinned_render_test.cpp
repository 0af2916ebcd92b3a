// The block-wise station code against a render of the frame-by-frame code it
// replaced: data/chain_render.f32 holds that older code's output for the
// renders below (raw little-endian float32, the cases one after another).
// Setting QUILLMOOR_WRITE_CHAIN_RENDER=<file> writes today's render there.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <vector>

#include "audio_fx_signal.h"
#include "strandel/audio_fx/track_chain.h"

namespace {

using namespace audio_fx_test;
using namespace strandel::audio_fx;

constexpr double kRate = 48000;

// A hummed tone under noise, a hiss burst for the de-esser, a loud stretch for
// the limiter and a near-silent tail for the gate and the tiny-value flushes.
std::vector<float> material(std::size_t frames) {
  std::vector<float> v(2 * frames);
  std::uint32_t seed = 12345;
  const auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
  };
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double phase = static_cast<double>(i) / static_cast<double>(frames);
    double amp = 0.4;
    if (phase > 0.45 && phase < 0.6) amp = 1.6;
    if (phase > 0.85) amp = 0.0005;
    const double hum = amp * std::sin(2 * std::numbers::pi * 220 * t);
    const double hiss = phase > 0.2 && phase < 0.4 ? 0.3 * std::sin(2 * std::numbers::pi * 7100 * t) : 0;
    v[2 * i] = static_cast<float>(hum + hiss + amp * 0.25 * noise());
    v[2 * i + 1] = static_cast<float>(0.8 * hum - hiss + amp * 0.25 * noise());
  }
  return v;
}

// Runs `frames` of material through `tc` in uneven blocks; `at(frame)` may
// change the chain between blocks.
template <class At>
std::vector<float> render(TrackChain& tc, std::size_t frames, At at) {
  auto bus = material(frames);
  static constexpr std::size_t kBlocks[] = {1, 5, 16, 128, 300, 513, 64, 7, 1000};
  std::size_t done = 0;
  for (std::size_t b = 0; done < frames; ++b) {
    at(done);
    const std::size_t n = std::min(kBlocks[b % std::size(kBlocks)], frames - done);
    tc.process(std::span(bus).subspan(2 * done, 2 * n));
    done += n;
  }
  return bus;
}

// The chain the speed bench runs.
AudioProcessingChain bench_chain() {
  std::vector<P> eq;
  for (int b = 0; b < 8; ++b) {
    const std::string p = "b" + std::to_string(b) + "_";
    eq.push_back({p + "enabled", boolean(true)});
    eq.push_back({p + "gain", num(b % 2 ? 3.0 : -3.0)});
  }
  return chain({station(StationType::channel, {{"mode", text("mono")}}),
                station(StationType::gate, {{"threshold", num(-50)}}),
                station(StationType::hpf, {{"slope", num(48)}}),
                station(StationType::eq, eq),
                station(StationType::deesser),
                station(StationType::compressor, {{"lookahead", num(0.005)}}),
                station(StationType::saturation, {{"mode", text("tube")}}),
                station(StationType::limiter)});
}

// Every station away from its defaults, started export-like so the dynamics
// glide, then retuned twice: filter glides, a band switched on and off, a
// slope change, and saturation modes gliding through every curve.
AudioProcessingChain tuned_chain(int stage) {
  std::vector<P> eq = {
      {"b0_enabled", boolean(true)},  {"b0_type", text("lowshelf")}, {"b0_gain", num(6)},
      {"b1_enabled", boolean(true)},  {"b1_q", num(4)},              {"b1_gain", num(-9)},
      {"b2_enabled", boolean(stage != 1)}, {"b2_type", text("notch")},
      {"b3_enabled", boolean(true)},  {"b3_type", text(stage == 2 ? "bandpass" : "peaking")},
      {"b3_gain", num(stage == 0 ? 4 : -4)},
      {"b4_enabled", boolean(stage >= 1)}, {"b4_type", text("allpass")},
      {"b5_enabled", boolean(true)},  {"b5_freq", num(stage == 0 ? 2500 : 4000)},
      {"b5_gain", num(5)},
      {"b6_enabled", boolean(false)},
      {"b7_enabled", boolean(true)},  {"b7_type", text("highshelf")}, {"b7_gain", num(-6)},
  };
  const char* modes[] = {"hard", "soft", "transistor"};
  return chain({
      station(StationType::hpf, {{"frequency", num(stage == 0 ? 120 : 60)},
                                 {"slope", num(stage == 2 ? 12 : 24)}}),
      station(StationType::eq, eq),
      station(StationType::deesser, {{"threshold", num(-40)},
                                     {"mode", text(stage == 2 ? "listen" : "wide")},
                                     {"frequency", num(5000)}}),
      station(StationType::compressor, {{"threshold", num(-30)}, {"knee", num(stage == 0 ? 0 : 12)},
                                        {"detection", text("peak")}, {"makeup", num(3)},
                                        {"mix", num(0.7)}, {"ratio", num(8)}}),
      station(StationType::saturation, {{"drive", num(stage == 1 ? 4 : 18)},
                                        {"mix", num(0.8)}, {"mode", text(modes[stage])}}),
      station(StationType::limiter, {{"ceiling", num(-3)}, {"autoRelease", boolean(false)}}),
  });
}

std::vector<float> renders() {
  TrackChain bench(bench_chain(), kRate);
  auto out = render(bench, 2048, [](std::size_t) {});
  auto tc = TrackChain::new_like_export(tuned_chain(0), kRate);
  const auto tuned = render(tc, 3072, [&](std::size_t at) {
    if (at >= 1000 && at < 1100) tc.update(tuned_chain(1));
    if (at >= 2000 && at < 2100) tc.update(tuned_chain(2));
  });
  out.insert(out.end(), tuned.begin(), tuned.end());
  return out;
}

TEST(AudioFxPinnedRender, ChainsRenderAsBefore) {
  const auto got = renders();
  if (const char* path = std::getenv("QUILLMOOR_WRITE_CHAIN_RENDER")) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(got.data()),
               static_cast<std::streamsize>(got.size() * sizeof(float)));
    GTEST_SKIP() << "wrote " << path;
  }
  std::ifstream file(QUILLMOOR_SOURCE_DIR "/strandel-core/tests/data/chain_render.f32",
                     std::ios::binary);
  ASSERT_TRUE(file);
  std::vector<float> want(got.size() + 1);
  file.read(reinterpret_cast<char*>(want.data()),
            static_cast<std::streamsize>(want.size() * sizeof(float)));
  ASSERT_EQ(static_cast<std::size_t>(file.gcount()), got.size() * sizeof(float));
  want.pop_back();

  // The render must be more than silence for the comparison to mean anything.
  double energy = 0;
  for (float v : want) energy += double{v} * v;
  ASSERT_GT(energy, 100.0);
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], 1e-6) << "sample " << i;
  }
}

}  // namespace
