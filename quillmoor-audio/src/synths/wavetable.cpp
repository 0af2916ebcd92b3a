/*
 * Builds a set of single-cycle waveforms once per process and plays them through voices with two
 * oscillators, noise and a filter. Each table frame is summed from at most 128 harmonics and
 * scaled by its peak, so that rendering just reads and interpolates. A synth's constructor waits
 * for the shared set, which a background thread may already be building. Accepted parameter
 * changes recompute envelope shapes and unison ratios, which the per-sample code then reads. For
 * each output frame the voices are mixed to mono, and the chorus, if on, turns that into stereo.
 */
#include "quillmoor/audio/synths/wavetable.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

namespace quillmoor::audio::synths {

namespace {

constexpr double kPi = std::numbers::pi;
std::atomic<int> g_builds{0};
std::once_flag g_once;
const WavetableSet* g_tables = nullptr;  // never freed: detached workers may still render at exit

// Alphabetical list of the names set_param accepts, aliases such as tone_hz included. Nothing ties
// the two together: a new name has to go into both.
constexpr std::array<std::string_view, 36> kNames{
    "attack",         "bpm",           "chorus_depth",      "chorus_enabled",   "chorus_mix",       "chorus_rate",
    "decay",          "detune",        "filter_attack",     "filter_cutoff",    "filter_decay",     "filter_env",
    "filter_env_amount", "filter_release", "filter_res",    "filter_resonance", "filter_sustain",   "glide_time",
    "lfo_depth",      "lfo_rate",      "mod_depth",         "mod_speed",        "muted",            "noise_mix",
    "osc2_mix",       "osc2_table_index", "osc2_table_position", "release",     "resonance",        "sustain",
    "table_index",    "table_position", "tone_hz",          "unison_count",     "unison_spread",    "volume"};

// Sign of the odd harmonics: 1 gives +1, 3 gives -1, 5 gives +1. Together with amplitudes falling
// as 1/h² this makes a sum of sines a triangle.
double odd_sign(int h) { return ((h - 1) / 2) % 2 == 0 ? 1.0 : -1.0; }
double tri(int h) { return h % 2 ? odd_sign(h) * 8.0 / (kPi * kPi * h * h) : 0.0; }
double saw(int h) { return (h % 2 ? 2.0 : -2.0) / (kPi * h); }
double square(int h) { return h % 2 ? 4.0 / (kPi * h) : 0.0; }

// Harmonic amplitudes A_1..A_128 of table t at morph position p.
void harmonics(int t, float p, std::array<double, 129>& a) {
  // Clearing matters because generate reuses one array and case 1 writes just the first n
  // harmonics. Index 0 stays unused so that a[h] is harmonic h.
  a.fill(0);
  switch (t) {
    // Morphs sine to triangle to saw to square. With p = j / 63, frame 20 (0.317) is still in the
    // first stretch, frame 21 (0.333) starts towards saw with u = 0.01, and frame 42 (0.667)
    // starts towards square with u = 0.02.
    case 0:
      for (int h = 1; h <= 128; ++h) {
        if (p < 0.33f) {
          a[h] = h == 1 ? 1.0 : (h % 2 ? (p / 0.33) * tri(h) : 0.0);
        } else if (p < 0.66f) {
          const double u = (p - 0.33) / 0.33;
          a[h] = (1 - u) * tri(h) + u * saw(h);
        } else {
          const double u = (p - 0.66) / 0.34;
          a[h] = (1 - u) * saw(h) + u * square(h);
        }
      }
      break;
    case 1: {
      const int n = std::min(int(std::floor(127 * p)) + 1, 128);
      for (int h = 1; h <= n; ++h) a[h] = 1.0 / h;
      break;
    }
    case 2:
      a[1] = 1;
      for (int h = 2; h <= 128; ++h) a[h] = std::exp(-(h - 1) * (2 * p + 0.3)) * (h % 2 == 0 ? 0.3 * p : 1.0);
      break;
    case 3: {
      // Every m-th harmonic, counted from the first, is weighted three times as strongly as the
      // rest: p = 0 gives m = 2 and lifts 1, 3, 5; p = 1 gives m = 7 and lifts 1, 8, 15.
      const int m = int(std::floor(5 * p)) + 2;
      for (int h = 1; h <= 128; ++h) a[h] = (0.3 + 0.7 * p) / h * ((h - 1) % m == 0 ? 1.5 : 0.5);
      break;
    }
    case 4: {
      const double c1 = 3 + 5 * p, c2 = 8 + 12 * p;
      a[1] = 1;
      for (int h = 2; h <= 128; ++h)
        a[h] = (0.8 * std::exp(-0.3 * (h - c1) * (h - c1)) + 0.4 * std::exp(-0.1 * (h - c2) * (h - c2)) + 0.2) / h;
      break;
    }
    case 5: {
      const double w = 0.5 - 0.45 * p;
      for (int h = 1; h <= 128; ++h) a[h] = 2 * std::sin(kPi * h * w) / (kPi * h);
      break;
    }
    case 6: {
      // Peaks sit at multiples of s, which need not be whole; d is the distance from h to the
      // nearest. At s = 8, harmonic 8 gets 1/8, while harmonic 4, with d = 4, gets barely more
      // than 0.2/4.
      const double s = 1 + 7 * p;
      for (int h = 1; h <= 128; ++h) {
        const double d = std::fabs(h - std::round(h / s) * s);
        a[h] = (0.8 * std::exp(-0.5 * d * d) + 0.2) / h;
      }
      break;
    }
    default: {
      a[1] = 1 - 0.5 * p;
      // The same sequence in each frame fixes the random share of harmonic h, so neighbouring
      // frames differ by p alone and crossfade smoothly.
      std::uint32_t x = 42;  // restarted for every frame
      for (int h = 2; h <= 128; ++h) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        a[h] = (1 - p) / h + 0.5 * p * double(x % 1000) / 1000.0;
      }
    }
  }
}

}  // namespace

void WavetableSet::generate(std::vector<float>& out) {
  out.assign(kTables * kFrames * kSamples, 0.0f);
  // One cycle of sine: harmonic h at sample n reads entry (h·n) mod 2048.
  std::vector<float> sine(kSamples);
  for (std::size_t n = 0; n < kSamples; ++n) sine[n] = float(std::sin(2 * kPi * double(n) / double(kSamples)));
  std::array<double, 129> a{};
  for (std::size_t t = 0; t < kTables; ++t)
    for (std::size_t j = 0; j < kFrames; ++j) {
      harmonics(int(t), float(j) / 63.0f, a);
      float* f = out.data() + (t * kFrames + j) * kSamples;
      for (int h = 1; h <= 128; ++h) {
        if (std::fabs(a[h]) < 0.0001) continue;
        const auto amp = float(a[h]);
        // The mask stands for the modulo and needs kSamples to be a power of two: h = 3, n = 1000
        // reads entry 3000 - 2048 = 952.
        for (std::size_t n = 0; n < kSamples; ++n) f[n] += amp * sine[(std::size_t(h) * n) & (kSamples - 1)];
      }
      float peak = 0;
      for (std::size_t n = 0; n < kSamples; ++n) peak = std::max(peak, std::fabs(f[n]));
      const float scale = std::max(0.0001f, peak);
      for (std::size_t n = 0; n < kSamples; ++n) f[n] /= scale;
    }
}

WavetableSet::WavetableSet() {
  generate(data_);
  g_builds.fetch_add(1);
}

int WavetableSet::builds() { return g_builds.load(); }

// The first call builds the set while concurrent callers wait in call_once. If the build throws,
// the flag stays unset and the next call tries again.
const WavetableSet& shared_tables() {
  std::call_once(g_once, [] { g_tables = new WavetableSet(); });
  return *g_tables;
}

void prepare_tables_in_background() {
  static std::once_flag started;
  std::call_once(started, [] {
    try {
      std::thread([] { shared_tables(); }).detach();
    } catch (const std::system_error&) {
      // No thread: the first wavetable synth builds the set itself.
    }
  });
}

// Delay in samples, swinging as a triangle between 1.5 and 0.5 times the depth. For 10 ms at
// 48000, d is 480: phase 0 gives 720 and phase 0.5 gives 240. The clamp keeps the read behind the
// write position and inside the 2048-sample line.
float StereoChorus::delay(float depth_ms, std::uint32_t rate, double phase) {
  const float d = depth_ms * float(rate) * 0.001f;
  const float tri = 2.0f * std::fabs(2.0f * float(phase) - 1.0f) - 1.0f;
  return std::clamp(d + tri * d / 2.0f, 1.0f, 2046.0f);
}

std::pair<float, float> StereoChorus::process(float m, float depth_ms, float rate_hz, float mix, std::uint32_t rate) {
  // Storing comes first, and write then points one past the newest sample, so a delay of 1 reads
  // the sample just stored.
  line[write] = m;
  write = (write + 1) & 2047;
  std::array<float, 2> tap{};
  for (int c = 0; c < 2; ++c) {
    float r = float(write) - delay(depth_ms, rate, phase[c]);
    if (r < 0) r += 2048.0f;
    const auto i = std::size_t(r);
    const float d = r - float(i);
    tap[c] = (1 - d) * line[i & 2047] + d * line[(i + 1) & 2047];
    phase[c] += double(rate_hz) / double(rate);
    if (phase[c] >= 1) phase[c] -= 1;
  }
  // The dry part falls by half at most: at mix 1 each side is 0.5 dry plus 1.0 wet, and at mix 0
  // the input passes unchanged.
  const float dry = m * (1 - mix / 2);
  return {dry + mix * tap[0], dry + mix * tap[1]};
}

std::span<const std::string_view> WavetableSynth::param_names() { return kNames; }

WavetableSynth::WavetableSynth(std::uint32_t rate) : tables_(&shared_tables()), rate_(rate) { derive(); }

void WavetableSynth::derive() {
  const float dt = 1.0f / float(rate_);
  amp_shape_ = EnvShape::make(dt, attack_, decay_, sustain_, release_);
  filter_shape_ = EnvShape::make(dt, filter_attack_, filter_decay_, filter_sustain_, filter_release_);
  const int n = std::min(unison_count_, 7);
  for (int i = 0; i < n; ++i) {
    // Spaces the unison voices evenly over unison_spread_ cents: 3 voices at 20 give -10, 0 and
    // +10. A single voice takes 0, since n - 1 would divide by zero.
    const double cents = n < 2 ? 0.0 : double(unison_spread_ / 2) * (2.0 * i / double(n - 1) - 1.0);
    unison_ratio_[i] = std::exp2(cents / 1200.0);
  }
}

bool WavetableSynth::set_param(std::string_view name, float value) {
  const auto put = [&](float& field, float lo, float hi) { field = std::clamp(value, lo, hi); };
  // Clamps while the value is still a float, so that the cast to int stays in range: for a table
  // index, 6.9 becomes 6 and 12 becomes 7.
  const auto whole = [&](int& field, int lo, int hi) { field = int(std::clamp(std::trunc(value), float(lo), float(hi))); };
  if (name == "table_index") whole(table_index_, 0, 7);
  else if (name == "table_position") put(table_position_, 0, 1);
  else if (name == "mod_speed") put(mod_speed_, 0, 10);
  else if (name == "mod_depth") put(mod_depth_, 0, 1);
  else if (name == "osc2_table_index") whole(osc2_table_index_, 0, 7);
  else if (name == "osc2_table_position") put(osc2_table_position_, 0, 1);
  else if (name == "detune") put(detune_, 0, 12);
  else if (name == "osc2_mix") put(osc2_mix_, 0, 1);
  else if (name == "noise_mix") put(noise_mix_, 0, 1);
  else if (name == "filter_cutoff" || name == "tone_hz") put(cutoff_, 20, 20000);
  else if (name == "resonance" || name == "filter_res" || name == "filter_resonance") put(resonance_, 0.5f, 20);
  else if (name == "filter_env" || name == "filter_env_amount") put(filter_env_, 0, 1);
  else if (name == "attack") put(attack_, 0.001f, 5);
  else if (name == "decay") put(decay_, 0.001f, 5);
  else if (name == "sustain") put(sustain_, 0, 1);
  else if (name == "release") put(release_, 0.001f, 10);
  else if (name == "filter_attack") put(filter_attack_, 0.001f, 5);
  else if (name == "filter_decay") put(filter_decay_, 0.001f, 5);
  else if (name == "filter_sustain") put(filter_sustain_, 0, 1);
  else if (name == "filter_release") put(filter_release_, 0.001f, 10);
  else if (name == "glide_time") put(glide_time_, 0, 1);
  else if (name == "volume") put(volume_, 0, 1.5f);
  else if (name == "lfo_rate") put(lfo_rate_, 0, 20);
  else if (name == "lfo_depth") put(lfo_depth_, 0, 1);
  else if (name == "unison_count") whole(unison_count_, 1, 7);
  else if (name == "unison_spread") put(unison_spread_, 0, 100);
  else if (name == "chorus_enabled") chorus_enabled_ = value > 0.5f;
  else if (name == "chorus_rate") put(chorus_rate_, 0, 5);
  else if (name == "chorus_depth") put(chorus_depth_, 0, 20);
  else if (name == "chorus_mix") put(chorus_mix_, 0, 1);
  else if (name == "bpm") put(voices_.bpm, 20, 300);
  else if (name == "muted") muted_ = value > 0.5f;
  else return false;
  derive();
  return true;
}

void WavetableSynth::start(WavetableVoice& v, std::int32_t note, float velocity) {
  const float f = midi_hz(float(note));
  // Has to read the gate before it is set below: a note glides when it takes over a held voice,
  // and a fresh one starts on pitch.
  const bool glide = v.gate && glide_time_ > 0.001f;
  const auto aim = [&](WavetableOsc& o, float target) {
    o.target = target;
    if (glide && o.freq > 0) {
      // The glide is linear in hertz: 220 to 440 over 0.1 s at 48000 adds 220 / 4800, about 0.046,
      // per sample.
      o.step = (target - o.freq) / (glide_time_ * float(rate_));
    } else {
      o.freq = target;
      o.step = 0;
    }
  };
  aim(v.osc1, f);
  aim(v.osc2, f * std::exp2(detune_ / 12.0f));
  // A fresh note starts its unison phases a seventh of a cycle apart, so they don't all peak
  // together. A held voice keeps its phases, which avoids a jump in the waveform.
  if (!v.gate)
    for (int i = 0; i < 7; ++i) v.osc1.phase[i] = v.osc2.phase[i] = double(i) / 7.0;
  v.amp.start();
  v.filter_env.start();
  v.gate = true;
  v.velocity = std::clamp(velocity, 0.0f, 1.0f);
}

void WavetableSynth::release(WavetableVoice& v, Release) {
  if (!v.gate) return;
  v.amp.release();
  v.filter_env.release();
  v.gate = false;
}

float WavetableSynth::osc_value(WavetableOsc& o, int table, float position) {
  if (o.step != 0) {
    o.freq += o.step;
    if ((o.step > 0 && o.freq >= o.target) || (o.step < 0 && o.freq <= o.target)) {
      o.freq = o.target;
      o.step = 0;
    }
  }
  if (!(o.freq > 0)) return 0.0f;
  const float x = 63.0f * std::clamp(position, 0.0f, 1.0f);
  const auto e = std::size_t(x);
  // At position 1, e is 63 and there is no next frame, so both reads use the last one. Position
  // 0.5 gives x = 31.5, an equal blend of frames 31 and 32.
  const std::size_t e2 = std::min<std::size_t>(e + 1, 63);
  const float w = x - float(e);
  const float* fa = tables_->frame(std::size_t(table), e);
  const float* fb = tables_->frame(std::size_t(table), e2);
  const auto read = [](const float* frame, double phase) {
    const double p = phase * 2048.0;
    const double fl = std::floor(p);
    const auto i = std::size_t(fl) & 2047;
    const auto d = float(p - fl);
    return (1 - d) * frame[i] + d * frame[(i + 1) & 2047];
  };
  const int n = std::min(unison_count_, 7);
  const double inc = double(o.freq) / double(rate_);
  float sum = 0;
  for (int i = 0; i < n; ++i) {
    sum += (1 - w) * read(fa, o.phase[i]) + w * read(fb, o.phase[i]);
    o.phase[i] += inc * unison_ratio_[i];
    if (o.phase[i] >= 1) o.phase[i] -= 1;
  }
  // Detuned voices add up roughly in power, so dividing by the root keeps loudness about level:
  // the sum of 4 is halved.
  return n >= 2 ? sum / std::sqrt(float(n)) : sum;
}

float WavetableSynth::render_voice(WavetableVoice& v, float position, float lfo) {
  if (v.amp.idle() && !v.gate) return 0.0f;
  const float o1 = osc_value(v.osc1, table_index_, position);
  const float o2 = osc_value(v.osc2, osc2_table_index_, osc2_table_position_);
  // Xorshift state shared by the voices, so each draws a different value. It must not be zero,
  // since zero maps to itself.
  noise_ ^= noise_ << 13;
  noise_ ^= noise_ >> 17;
  noise_ ^= noise_ << 5;
  const float noise = float(std::int32_t(noise_)) * (1.0f / 2147483648.0f);
  v.amp.advance(amp_shape_);
  v.filter_env.advance(filter_shape_);
  const float s = (o1 * (1 - osc2_mix_) + o2 * osc2_mix_) * (1 - noise_mix_) + noise * noise_mix_;
  // The envelope pulls the cutoff towards 20 kHz and the LFO scales it: cutoff 1000, level 1 and
  // amount 0.5 give 10500, and an lfo of 0.5 adds 500.
  const float fc = cutoff_ + v.filter_env.level * filter_env_ * (20000.0f - cutoff_) + lfo * cutoff_;
  const float y = v.filter.lowpass(s, SvfCoeffs::make(fc, rate_, resonance_));
  return volume_ * v.velocity * v.amp.level * y;
}

std::pair<float, float> WavetableSynth::render_stereo(std::int64_t frame, bool playing) {
  // Returns before the voices are mixed, so muting holds envelopes and oscillator phases where
  // they are.
  if (muted_) return {0.0f, 0.0f};
  float q = table_position_;
  if (mod_speed_ > 0.001f && mod_depth_ > 0.001f) {
    q = std::clamp(table_position_ + mod_depth_ * float(std::sin(2 * kPi * mod_phase_)), 0.0f, 1.0f);
    mod_phase_ += double(mod_speed_) / double(rate_);
    if (mod_phase_ >= 1) mod_phase_ -= 1;
  }
  const float lfo = lfo_depth_ > 0.001f ? lfo_depth_ * float(std::sin(2 * kPi * lfo_phase_)) : 0.0f;
  const float m =
      voices_.mix(*this, frame, playing, rate_, [&](WavetableVoice& v) { return render_voice(v, q, lfo); });
  lfo_phase_ += double(lfo_rate_) / double(rate_);
  if (lfo_phase_ >= 1) lfo_phase_ -= 1;
  if (!chorus_enabled_) return {m, m};
  return chorus_.process(m, chorus_depth_, chorus_rate_, chorus_mix_, rate_);
}

}  // namespace quillmoor::audio::synths
