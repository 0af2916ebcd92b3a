/*
 * Changes a session's play flag, position and input monitoring, taking the sessions lock and then
 * the state lock, so the audio callback sees a complete change.
 */
#include <algorithm>

#include "quillmoor/audio/mixer/mixer.h"

namespace quillmoor::audio {

namespace {

// 0.5 s at 44100 gives frame 22050. Negative times give 0, and huge ones saturate before the cast.
std::uint64_t frames_from_seconds(double seconds, std::uint32_t rate) {
  const double f = std::max(seconds * double(rate), 0.0);
  return f >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(f);
}

}  // namespace

// Without a time, playback goes on from the current position, which stop() leaves alone.
Status AudioMixer::play(const std::string& id, std::optional<double> seconds) {
  std::lock_guard lock(sessions_mutex_);
  Session* s = find(id);
  if (!s) return std::unexpected("session not found: " + id);
  std::lock_guard state_lock(s->mixer->mutex);
  MixerState& st = s->mixer->state;
  if (seconds) st.position = frames_from_seconds(*seconds, st.sample_rate);
  st.playing = true;
  return {};
}

// Moves the position whether or not the session is playing.
Status AudioMixer::seek(const std::string& id, double seconds) {
  std::lock_guard lock(sessions_mutex_);
  Session* s = find(id);
  if (!s) return std::unexpected("session not found: " + id);
  std::lock_guard state_lock(s->mixer->mutex);
  MixerState& st = s->mixer->state;
  st.position = frames_from_seconds(seconds, st.sample_rate);
  return {};
}

Status AudioMixer::stop(const std::string& id) {
  std::lock_guard lock(sessions_mutex_);
  Session* s = find(id);
  if (!s) return std::unexpected("session not found: " + id);
  std::lock_guard state_lock(s->mixer->mutex);
  s->mixer->state.playing = false;
  return {};
}

Status AudioMixer::set_input_monitor(const std::string& id, bool enabled) {
  std::lock_guard lock(sessions_mutex_);
  Session* s = find(id);
  if (!s) return std::unexpected("session not found: " + id);
  std::lock_guard state_lock(s->mixer->mutex);
  MixerState& st = s->mixer->state;
  st.monitor = enabled;
  // Emptied so that input queued earlier is not left over for the next time monitoring is enabled.
  if (!enabled) st.monitor_queue.clear();
  return {};
}

}  // namespace quillmoor::audio
