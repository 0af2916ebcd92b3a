#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmoor/audio/host/audio_host.h"
#include "quillmoor/audio/mixer/state.h"
#include "quillmoor/audio/mixer/types.h"

namespace quillmoor::audio {

using Status = std::expected<void, std::string>;

// Longest recording in samples at `rate`: 600 s, and never past what a
// 32-bit data chunk can describe.
std::uint64_t recording_sample_limit(std::uint32_t rate);

// Knobs for tests only; production code uses the defaults.
struct MixerTestSeams {
  std::optional<std::uint64_t> recording_sample_limit;
  bool fail_writer_thread = false;
  // While set, the WAV writer waits as on a stalled disk.
  std::shared_ptr<std::atomic<bool>> writer_stalled = nullptr;
};

// The audio engine handle: a table of sessions, each an output stream on
// the default output device and the state it renders.
class AudioMixer {
 public:
  using TestSeams = MixerTestSeams;

  AudioMixer();
  explicit AudioMixer(std::shared_ptr<host::Host> host, TestSeams seams = {});
  ~AudioMixer();
  AudioMixer(const AudioMixer&) = delete;
  AudioMixer& operator=(const AudioMixer&) = delete;

  bool available() const;

  std::expected<std::string, std::string> create_session(const std::optional<SessionConfig>& config = std::nullopt);
  void destroy_session(const std::string& id);
  std::expected<EngineState, std::string> get_state(const std::string& id);
  std::expected<MetersFrame, std::string> get_meters(const std::string& id);

  std::expected<TrackInfo, std::string> load_track(const std::string& id, const std::string& track_id,
                                                   const std::string& path,
                                                   std::optional<double> start_sec = std::nullopt);
  Status remove_track(const std::string& id, const std::string& track_id);
  Status set_track_params(const std::string& id, const std::string& track_id, const TrackParamsUpdate& update);

  Status play(const std::string& id, std::optional<double> seconds = std::nullopt);
  Status seek(const std::string& id, double seconds);
  Status stop(const std::string& id);
  Status start_recording(const std::string& id, const std::string& track_id, const std::string& path,
                         double from_seconds);
  std::expected<RecordingResult, std::string> stop_recording(const std::string& id);
  Status set_input_monitor(const std::string& id, bool enabled);

  // Unknown and repeated effect names are skipped.
  Status set_fx_chain(const std::string& id, const std::string& track_id, const std::vector<std::string>& names);
  // Applies the pairs in the given order; answers how many names the effect knew.
  std::expected<std::uint32_t, std::string> set_fx_params(const std::string& id, const std::string& track_id,
                                                          const std::string& effect,
                                                          const std::vector<std::pair<std::string, double>>& params);

  // Synthesizer tracks. An existing track keeps its instrument, whatever
  // its kind; a clip track given one sounds only the instrument from then on.
  Status create_synth_track(const std::string& id, const std::string& track_id, const std::string& type,
                            std::optional<double> start_sec = std::nullopt);
  // Applies the pairs in the given order; answers how many names the kind knew.
  std::expected<std::uint32_t, std::string> set_synth_params(
      const std::string& id, const std::string& track_id, const std::vector<std::pair<std::string, double>>& params);
  // On a track without an instrument these succeed and do nothing.
  Status synth_note_on(const std::string& id, const std::string& track_id, std::int32_t note, double velocity);
  Status synth_note_off(const std::string& id, const std::string& track_id, std::int32_t note);
  Status clear_synth_event_clip(const std::string& id, const std::string& track_id);
  Status set_synth_event_clip(const std::string& id, const std::string& track_id, std::uint64_t start_frame,
                              std::uint64_t duration_frames, const std::vector<SynthEventNote>& notes,
                              double clip_beats, double loop_beats);
  // The loaders decode before they look the track up; a kind that takes no
  // such sample drops it and succeeds.
  Status load_piano_sample(const std::string& id, const std::string& track_id, std::int32_t note,
                           std::int32_t layer, const std::string& path);
  Status finalize_piano_bank(const std::string& id, const std::string& track_id);
  Status load_sampler_sample(const std::string& id, const std::string& track_id, const std::string& path);

 private:
  struct Session {
    std::shared_ptr<SharedState> mixer;
    std::unique_ptr<host::Stream> input_stream;
    std::unique_ptr<host::Stream> output_stream;
    std::uint32_t sample_rate = 0;
    std::uint32_t buffer_frames = 0;
  };

  // With `sessions_mutex_` held.
  Session* find(const std::string& id);
  // The host given, or else the machine's default host as it is now: a
  // sound server that was absent when this handle was made may be back.
  std::shared_ptr<host::Host> host() const;
  std::expected<std::unique_ptr<host::Stream>, std::string> build_input_stream(
      const std::shared_ptr<SharedState>& shared, std::uint32_t rate, std::uint32_t buffer_frames);
  static void end_recording(RecordingSlot& slot);

  std::shared_ptr<host::Host> host_;
  bool follows_default_ = false;
  TestSeams seams_;
  std::mutex sessions_mutex_;
  std::map<std::string, Session> sessions_;
  std::mutex id_mutex_;
  std::uint64_t id_counter_ = 1;
};

}  // namespace quillmoor::audio
