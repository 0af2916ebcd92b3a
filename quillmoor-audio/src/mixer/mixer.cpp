/*
 * Creates, queries and tears down mixer sessions, each pairing a SharedState with the output
 * stream that renders it. A session enters the map only once its stream is playing. Methods find
 * it under sessions_mutex_ and then lock its state mutex; that order must be kept to avoid
 * deadlock. Audio callbacks go silent when the state mutex is taken, so it is held just for short
 * steps, not while a writer thread is joined.
 */
#include "quillmoor/audio/mixer/mixer.h"

#include <cmath>
#include <cstdio>
#include <new>

#include "quillmoor/audio/mixer/callback.h"

namespace quillmoor::audio {

// With this constructor the default host is looked up on each use and not stored, so a later
// change of default host is picked up.
AudioMixer::AudioMixer() : AudioMixer(nullptr) { follows_default_ = true; }

AudioMixer::AudioMixer(std::shared_ptr<host::Host> host, TestSeams seams)
    : host_(std::move(host)), seams_(seams) {
  // The wavetable set takes a while to build: never inside an operation.
  synths::prepare_tables_in_background();
}

AudioMixer::~AudioMixer() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(sessions_mutex_);
    // The ids are copied first because destroy_session() takes the same mutex and erases from the
    // map, which would break a loop running over it.
    for (const auto& [id, s] : sessions_) ids.push_back(id);
  }
  for (const auto& id : ids) destroy_session(id);
}

std::shared_ptr<host::Host> AudioMixer::host() const { return follows_default_ ? host::default_host() : host_; }

bool AudioMixer::available() const {
  auto host = this->host();
  auto device = host ? host->default_output_device() : nullptr;
  // A device that is present but cannot report an output config counts as unavailable, matching
  // the first checks in create_session().
  return device && device->default_output_config().has_value();
}

// The caller must hold sessions_mutex_ for as long as it uses the returned pointer, as another
// thread could otherwise erase the session.
AudioMixer::Session* AudioMixer::find(const std::string& id) {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

std::expected<std::string, std::string> AudioMixer::create_session(const std::optional<SessionConfig>& config) {
  auto host = this->host();
  auto device = host ? host->default_output_device() : nullptr;
  if (!device) return std::unexpected(std::string("no default output device"));
  auto defaults = device->default_output_config();
  if (!defaults) return std::unexpected("output config: " + defaults.error());

  host::StreamParams params;
  // A missing config or field falls back to the device's rate, and to 256 frames for the buffer,
  // about 5.3 ms at 48000 Hz. The channel count comes from the device in either case.
  params.sample_rate = config && config->sample_rate ? *config->sample_rate : defaults->sample_rate;
  params.buffer_frames = config && config->buffer_frames ? *config->buffer_frames : 256;
  params.channels = defaults->channels;

  std::shared_ptr<SharedState> shared;
  try {
    shared = std::make_shared<SharedState>(params.sample_rate);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("build output: not enough memory for the session"));
  }
  auto stream = device->build_output_stream(
      params, build_output_callback(shared, params.channels),
      [](const std::string& e) { std::fprintf(stderr, "[mixer] output stream error: %s\n", e.c_str()); });
  if (!stream) return std::unexpected("build output: " + stream.error());
  // On failure the stream is destroyed on return, and no id has been used or session stored yet.
  if (auto played = (*stream)->play(); !played) return std::unexpected("output play: " + played.error());

  std::string id;
  {
    std::lock_guard lock(id_mutex_);
    id = "sess-" + std::to_string(id_counter_);
    ++id_counter_;
  }
  Session session;
  session.mixer = std::move(shared);
  session.output_stream = std::move(*stream);
  session.sample_rate = params.sample_rate;
  session.buffer_frames = params.buffer_frames;
  std::lock_guard lock(sessions_mutex_);
  sessions_.emplace(id, std::move(session));
  return id;
}

// An unknown id is ignored. The session is moved out of the map under the lock, so of two
// concurrent calls just one tears it down, and the slow work below does not block other sessions.
void AudioMixer::destroy_session(const std::string& id) {
  Session session;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  std::optional<RecordingSlot> recording;
  {
    std::lock_guard lock(session.mixer->mutex);
    // Samples still waiting go into the take before it is detached. After the swap, callbacks that
    // are still running find no recording and leave its ring alone.
    drain_input(*session.mixer);
    recording.swap(session.mixer->state.recording);
  }
  // Runs with neither mutex held, since joining the writer may wait for the disk.
  if (recording) end_recording(*recording);
  // The streams stop here; the state goes with its last holder.
  session.input_stream.reset();
  session.output_stream.reset();
}

std::expected<EngineState, std::string> AudioMixer::get_state(const std::string& id) {
  std::lock_guard lock(sessions_mutex_);
  Session* s = find(id);
  if (!s) return std::unexpected("session not found: " + id);
  std::lock_guard state_lock(s->mixer->mutex);
  const MixerState& st = s->mixer->state;
  EngineState out;
  out.is_playing = st.playing;
  out.is_recording = st.recording.has_value();
  // Frame 96000 at 48000 Hz reads as 2 seconds.
  out.position_sec = double(st.position) / double(st.sample_rate);
  out.sample_rate = st.sample_rate;
  if (st.recording) out.recording_track_id = st.recording->track_id;
  return out;
}

namespace {

// Reads and restarts one meter, so each reading covers the time since the previous one, and two
// pollers would split the data between them. A squared sum of 32 over 128 frames gives an RMS of
// 0.5; a count of zero gives 0 and avoids dividing by it.
Meter take_meter(float& peak, float& sum_sq, std::uint32_t& count) {
  Meter m;
  m.peak = peak;
  m.rms = count == 0 ? 0.0 : double(std::sqrt(sum_sq / float(count)));
  peak = 0.0f;
  sum_sq = 0.0f;
  count = 0;
  return m;
}

}  // namespace

std::expected<MetersFrame, std::string> AudioMixer::get_meters(const std::string& id) {
  std::lock_guard lock(sessions_mutex_);
  Session* s = find(id);
  if (!s) return std::unexpected("session not found: " + id);
  std::lock_guard state_lock(s->mixer->mutex);
  // Brings queued input into input_peak first, so the reading also covers samples that came in
  // while the state was busy.
  drain_input(*s->mixer);
  MixerState& st = s->mixer->state;
  MetersFrame out;
  out.master = take_meter(st.master_peak, st.master_sum_sq, st.master_count);
  // Keyed by track id, so if two tracks shared an id, the later one's reading would replace the
  // earlier one's.
  for (auto& t : st.tracks) out.tracks[t.id] = take_meter(t.meter_peak, t.meter_sum_sq, t.meter_count);
  out.input_peak = st.input_peak;
  st.input_peak = 0.0f;
  return out;
}

}  // namespace quillmoor::audio
