// Render cost of one device buffer, reported as a share of the buffer's
// real-time budget ("budget" 0.05 = 5 % of one core).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "quillmoor/audio/mixer/callback.h"
#include "quillmoor/audio/mixer/state.h"
#include "quillmoor/audio/mixer/wav.h"
#include "quillmoor/audio/synths/instrument_slot.h"

namespace {

using namespace quillmoor::audio;

// Builds a shared mixer state full of tracks, calls render_block on it in a loop and divides the
// wall time by the playing time of the buffers rendered. The WAV benchmark fills its tracks and
// times its loop itself, while the instrument benchmarks hand a kind and a setup callback to
// synth_voices, which strikes the notes and leaves the timing to run_budget. Tracks, clips and
// instruments are made before the clock starts, so their cost stays out of the budget figure.
constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFrames = 256;
constexpr std::size_t kTracks = 32;

// Ten seconds of noise written and decoded as a WAV clip.
std::vector<float> wav_clip() {
  const std::filesystem::path dir = bench::scratch_folder("bench");
  const std::string path = (dir / "clip.wav").string();
  auto writer = WavWriter::create(path, kRate);
  std::uint32_t seed = 12345;
  for (std::uint32_t i = 0; i < kRate * 10; ++i) {
    // The unsigned product wraps modulo 2^32, and the fixed seed gives the same noise on every
    // run. The top 24 bits fit a float exactly, so samples lie from -0.5 up to but not including
    // 0.5.
    seed = seed * 1664525u + 1013904223u;
    (void)writer->write(float(seed >> 8) / float(1 << 24) - 0.5f);
  }
  (void)writer->finalize();
  auto clip = decode_wav_mono(path, kRate);
  std::filesystem::remove_all(dir);
  // A failed decode gives an empty clip instead of ending the program.
  return clip.value_or(std::vector<float>{});
}

// state.range(0): 1 = every track runs eq, compressor, delay and reverb.
void BM_Render32WavTracks(benchmark::State& state) {
  SharedState shared(kRate);
  const auto clip = wav_clip();
  for (std::size_t t = 0; t < kTracks; ++t) {
    TrackData track;
    track.id = "t" + std::to_string(t);
    track.clip = clip;
    // Spreads the tracks from -1 for the first to 0.9375 for the last (31 / 32 * 2 - 1).
    track.pan = float(t) / kTracks * 2.0f - 1.0f;
    track.volume = 0.1f;
    // One track in four, 8 of the 32, gets a pitch of 0.5.
    track.pitch = (t % 4 == 0) ? 0.5 : 0.0;
    track.update_derived();
    track.fx = std::make_unique<effects::FxChain>(kRate);
    if (state.range(0) == 1) {
      const std::vector<std::string> all = {"eq", "compressor", "delay", "reverb"};
      track.fx->set_chain(all);
      const std::vector<std::pair<std::string, float>> wet = {{"mix", 0.3f}};
      track.fx->set_params_bulk("delay", wet);
      track.fx->set_params_bulk("reverb", wet);
    }
    shared.state.tracks.push_back(std::move(track));
    // The id is read back from the stored track because the local one has been moved from.
    shared.state.track_index[shared.state.tracks.back().id] = t;
  }
  shared.state.playing = true;
  std::vector<float> buffer(kFrames * 2);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    render_block(shared, 2, buffer.data(), buffer.size());
    benchmark::DoNotOptimize(buffer.data());
    // Goes back to the start before the position reaches half the clip's sample count. With 480000
    // samples the limit is 240000, so the reset comes once the position is 239488 or more.
    if (shared.state.position + 2 * kFrames >= clip.size() / 2) shared.state.position = 0;
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double budget = double(kFrames) / kRate;
  // One buffer lasts 256 / 48000 s, about 5.33 ms. 1000 buffers rendered in 0.267 s give 0.267 /
  // 5.33, or 0.05.
  state.counters["budget"] = elapsed / (double(state.iterations()) * budget);
}
BENCHMARK(BM_Render32WavTracks)->Arg(0)->Arg(1)->UseRealTime();

// Renders `state` with `shared` playing and reports the share of the
// buffer's real-time budget; `each` runs every 1000 buffers.
template <class Each>
void run_budget(benchmark::State& state, SharedState& shared, std::size_t voices, Each each) {
  shared.state.playing = true;
  std::vector<float> buffer(kFrames * 2);
  std::size_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    render_block(shared, 2, buffer.data(), buffer.size());
    benchmark::DoNotOptimize(buffer.data());
    // The count rises before the test, so the first call comes after buffer 1000, about 5.3 s of
    // audio, and the caller must start its own notes beforehand. The call falls inside the timed
    // span and counts towards the budget.
    if (++n % 1000 == 0) each();
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["budget"] = elapsed / (double(state.iterations()) * (double(kFrames) / kRate));
  state.counters["voices"] = double(voices);
}

// Synthesizer tracks of one kind, four held live notes each: state.range(0)
// voices in all. `setup` prepares each slot (samples, parameters).
template <class Setup>
void synth_voices(benchmark::State& state, const char* kind, Setup setup) {
  SharedState shared(kRate);
  const std::size_t voices = std::size_t(state.range(0));
  // Arguments should be multiples of four: 128 makes 32 tracks, and the voices counter reports the
  // argument itself.
  for (std::size_t t = 0; t < voices / 4; ++t) {
    TrackData track;
    track.id = "t" + std::to_string(t);
    track.volume = 0.05f;
    track.update_derived();
    track.fx = std::make_unique<effects::FxChain>(kRate);
    track.instrument = synths::InstrumentSlot::from_type(kind, kRate);
    setup(*track.instrument);
    shared.state.tracks.push_back(std::move(track));
  }
  // Strikes notes 48, 53, 58 and 63 on every track, once before timing and again whenever
  // run_budget calls back. No note-off is sent in between.
  const auto play_notes = [&] {
    for (auto& t : shared.state.tracks)
      for (int v = 0; v < 4; ++v) t.instrument->note_on(48 + 5 * v, 0.8f);
  };
  play_notes();
  run_budget(state, shared, voices, play_notes);
}

void BM_SamplerVoices(benchmark::State& state) {
  const auto clip = wav_clip();
  synth_voices(state, "sampler", [&](synths::InstrumentSlot& slot) {
    // Every slot gets a copy of its own, since the one decoded clip serves all tracks.
    std::vector<float> copy = clip;
    slot.load_sample(copy);
    slot.set_param("filter_env", 0.3f);  // the cutoff moves: one tan a voice a frame
  });
}
BENCHMARK(BM_SamplerVoices)->Arg(128)->Arg(256)->UseRealTime();

void BM_PianoVoices(benchmark::State& state) {
  const auto clip = wav_clip();
  synth_voices(state, "piano", [&](synths::InstrumentSlot& slot) {
    auto* piano = slot.piano();
    piano->zones().reserve(8);
    // Eight zones numbered 36, 42 and so on up to 78, with the last argument running 0 to 3 twice.
    // At 256 voices this makes 512 copies of the clip, all during setup.
    for (int z = 0; z < 8; ++z) {
      std::vector<float> copy = clip;
      piano->add_zone(copy, 36 + 6 * z, z % 4);
    }
    slot.set_param("filter_env", 0.3f);
  });
}
BENCHMARK(BM_PianoVoices)->Arg(128)->Arg(256)->UseRealTime();

// At their defaults: unison 3 and the chorus on.
void BM_WavetableVoices(benchmark::State& state) {
  synth_voices(state, "wavetable", [](synths::InstrumentSlot&) {});
}
BENCHMARK(BM_WavetableVoices)->Arg(64)->Arg(128)->UseRealTime();

void BM_FmVoices(benchmark::State& state) {
  synth_voices(state, "fm", [](synths::InstrumentSlot&) {});
}
BENCHMARK(BM_FmVoices)->Arg(64)->Arg(128)->UseRealTime();

// With a moving cutoff: the filter envelope on.
void BM_WarmBassVoices(benchmark::State& state) {
  synth_voices(state, "warmbass", [](synths::InstrumentSlot& slot) { slot.set_param("filter_env", 0.5f); });
}
BENCHMARK(BM_WarmBassVoices)->Arg(64)->Arg(128)->UseRealTime();

void BM_Sub808Voices(benchmark::State& state) {
  synth_voices(state, "sub808", [](synths::InstrumentSlot&) {});
}
BENCHMARK(BM_Sub808Voices)->Arg(64)->Arg(128)->UseRealTime();

}  // namespace

// Stands outside the unnamed namespace because the main it defines needs external linkage.
BENCHMARK_MAIN();
