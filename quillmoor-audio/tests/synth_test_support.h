#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "../../strandel-core/tests/audio_fx_signal.h"
#include "audio_test_support.h"

namespace quillmoor::audio::testing {

// A mono float WAV of a sine (or of a constant when `freq` is 0).
inline std::string write_tone(const TempDir& dir, const std::string& name, int rate, double freq, double seconds,
                              float amp = 0.5f) {
  std::vector<float> v(std::size_t(seconds * rate));
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = freq == 0 ? amp : float(amp * std::sin(2 * std::numbers::pi * freq * double(i) / rate));
  const auto path = dir.file(name);
  sndfile_write_float(path, rate, v);
  return path;
}

// A session of its own rate and buffer on a virtual host.
struct SynthRig {
  explicit SynthRig(std::uint32_t rate = 48000, std::uint32_t buffer = 256) : rig(options(rate)), buffer(buffer) {
    SessionConfig c;
    c.sample_rate = rate;
    c.buffer_frames = buffer;
    id = rig.open(c);
  }
  static host::VirtualHost::Options options(std::uint32_t rate) {
    host::VirtualHost::Options o;
    o.output_config = {2, rate};
    return o;
  }
  // At least `frames` frames, in whole buffers, interleaved stereo.
  std::vector<float> render(std::size_t frames) { return rig.host->pump((frames + buffer - 1) / buffer); }

  Rig rig;
  std::uint32_t buffer;
  std::string id;
  AudioMixer& mixer() { return rig.mixer; }
};

// First frame whose left sample is not zero, or −1.
inline long first_sound(const std::vector<float>& stereo, std::size_t from = 0) {
  for (std::size_t i = from; i < stereo.size() / 2; ++i)
    if (stereo[2 * i] != 0.0f) return long(i);
  return -1;
}

inline double peak_abs(const std::vector<float>& stereo, std::size_t from, std::size_t to) {
  double p = 0;
  for (std::size_t i = from; i < to && i < stereo.size() / 2; ++i) p = std::max(p, double(std::fabs(stereo[2 * i])));
  return p;
}

inline SynthEventNote event(std::int32_t pitch, double beat, double duration, double velocity = 1.0) {
  SynthEventNote n;
  n.pitch = pitch;
  n.velocity = velocity;
  n.beat_position = beat;
  n.duration_beats = duration;
  return n;
}

}  // namespace quillmoor::audio::testing
