#pragma once

// What every synthesizer kind shares: the envelope law, the state-variable
// low-pass, the mix of a group of four voices and the live-voice rule.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace quillmoor::audio::synths {

inline constexpr int kVoices = 4;

enum class EnvStage : std::uint8_t { Idle = 0, Attack = 1, Decay = 2, Sustain = 3, Release = 4 };

// One note of an event clip.
struct NoteEvent {
  double start_beat = 0;
  double duration = 0;  // beats, never negative
  std::int32_t note = 0;
  float velocity = 0;   // 0..1
};

// The per-step constants of one envelope, derived when its times change.
struct EnvShape {
  float attack_step = 0;   // dt / attack
  float decay_step = 0;    // dt / decay
  float sustain = 0;
  float release_mul = 0;   // e^(−dt / release)

  // Times are floored at 1 ms.
  static EnvShape make(float dt, float attack, float decay, float sustain, float release) {
    EnvShape e;
    e.attack_step = dt / std::max(attack, 0.001f);
    e.decay_step = dt / std::max(decay, 0.001f);
    e.sustain = sustain;
    e.release_mul = std::exp(-dt / std::max(release, 0.001f));
    return e;
  }
};

struct Envelope {
  float level = 0;
  EnvStage stage = EnvStage::Idle;

  // A start never resets the level, so a retrigger rises from where it is.
  void start() { stage = EnvStage::Attack; }
  void release() {
    if (stage != EnvStage::Idle) stage = EnvStage::Release;
  }
  bool idle() const { return stage == EnvStage::Idle; }

  void advance(const EnvShape& e) {
    switch (stage) {
      case EnvStage::Idle:
        level = 0;
        break;
      case EnvStage::Attack:
        level += e.attack_step;
        if (level >= 1.0f) {
          level = 1.0f;
          stage = EnvStage::Decay;
        }
        break;
      case EnvStage::Decay:
        level -= e.decay_step * (level - e.sustain + 0.001f);
        if (level <= e.sustain + 0.001f) {
          level = e.sustain;
          stage = EnvStage::Sustain;
        }
        break;
      case EnvStage::Sustain:
        level = e.sustain;
        break;
      case EnvStage::Release:
        level *= e.release_mul;
        if (level < 0.0001f) {
          level = 0;
          stage = EnvStage::Idle;
        }
        break;
    }
  }
};

inline float flush_tiny(float v) { return std::fabs(v) < 1e-20f ? 0.0f : v; }

// Coefficients of the trapezoidal state-variable low-pass.
struct SvfCoeffs {
  float a1 = 1, a2 = 0, a3 = 0;

  // `fc` is clamped to 20..20000 Hz and then to 0.49 × rate.
  static SvfCoeffs make(float fc, std::uint32_t rate, float resonance) {
    const float fr = float(rate);
    fc = std::min(std::clamp(fc, 20.0f, 20000.0f), 0.49f * fr);
    const float g = std::tan(std::numbers::pi_v<float> * fc / fr);
    const float k = 1.0f / std::clamp(resonance, 0.5f, 20.0f);
    SvfCoeffs c;
    c.a1 = 1.0f / (1.0f + g * (g + k));
    c.a2 = g * c.a1;
    c.a3 = g * c.a2;
    return c;
  }
};

struct SvfState {
  float ic1 = 0, ic2 = 0;

  float lowpass(float x, const SvfCoeffs& c) {
    const float e = x - ic2;
    const float band = c.a1 * ic1 + c.a2 * e;
    const float low = ic2 + c.a2 * ic1 + c.a3 * e;
    ic1 = flush_tiny(2.0f * band - ic1);
    ic2 = flush_tiny(2.0f * low - ic2);
    return low;
  }
};

// Sum of one group of voices, scaled by 1/√n once n ≥ 2 of them sound.
struct GroupMix {
  float sum = 0;
  int sounding = 0;
  void add(float v) {
    sum += v;
    sounding += v != 0.0f;
  }
  float value() const { return sounding >= 2 ? sum * (1.0f / std::sqrt(float(sounding))) : sum; }
};

// The live voice for a note: the one holding it, else the first idle one,
// else voice 0, which is taken over.
template <class Idle>
int choose_live_voice(const std::array<std::int32_t, kVoices>& held, std::int32_t note, Idle idle) {
  for (int i = 0; i < kVoices; ++i)
    if (held[i] == note) return i;
  for (int i = 0; i < kVoices; ++i)
    if (idle(i)) return i;
  return 0;
}

inline float midi_hz(float note) { return 440.0f * std::exp2((note - 69.0f) / 12.0f); }

}  // namespace quillmoor::audio::synths
