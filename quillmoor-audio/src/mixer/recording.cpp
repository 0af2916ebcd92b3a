/*
 * Records mono input to a WAV file through a ring buffer and a writer thread, so that disk delays
 * stay off the audio callbacks. start_recording() opens the input, the file and the thread before
 * it attaches the slot to the mixer state, from where drain_input() feeds the ring.
 * stop_recording() drains, detaches the slot, closes the sending side and joins the writer. The
 * shared counters and flags are final after that join, and the result is built from them.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>
#include <system_error>
#include <thread>

#include "quillmoor/audio/mixer/callback.h"
#include "quillmoor/audio/mixer/mixer.h"
#include "quillmoor/audio/mixer/wav.h"

namespace quillmoor::audio {

// Ten minutes of samples, capped at a fixed count. At 48000 Hz the limit is 28800000; at 96000 Hz
// the product is 57600000, so the cap applies. The 64-bit factor keeps high rates from
// overflowing.
std::uint64_t recording_sample_limit(std::uint32_t rate) {
  return std::min<std::uint64_t>(600ull * rate, 33554368ull);
}

namespace {

// Negative times become frame 0, and 1.5 s at 48000 Hz becomes 72000. The upper test is needed
// because converting a double beyond the 64-bit range is undefined.
std::uint64_t frames_from_seconds(double seconds, std::uint32_t rate) {
  const double f = std::max(seconds * double(rate), 0.0);
  return f >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(f);
}

// Moves samples from the ring to the file until the sender closes, the limit is passed or a write
// fails. It then finalizes the file and publishes the outcome through shared.
void run_writer(std::shared_ptr<RecordingChannel> channel, WavWriter writer, std::shared_ptr<RecordingShared> shared,
                std::uint64_t limit, std::shared_ptr<std::atomic<bool>> stalled) {
  using namespace std::chrono_literals;
  for (;;) {
    while (stalled && stalled->load()) std::this_thread::sleep_for(1ms);
    float x;
    if (!channel->ring.pop(x)) {
      if (channel->sender_closed.load(std::memory_order_acquire)) {
        // A last sample may arrive between the failed pop and the reading of sender_closed, so the
        // ring is tried once more. Once the flag is seen, earlier pushes are visible too, and an
        // empty ring really is the end.
        if (!channel->ring.pop(x)) break;  // closed and empty
      } else {
        std::this_thread::sleep_for(1ms);
        continue;
      }
    }
    // Tested with a further sample in hand, so a take that exactly fills the limit is not
    // truncated. With a limit of 3, the fourth sample sets limit_reached and is not written.
    if (writer.samples() >= limit) {
      shared->limit_reached.store(true, std::memory_order_release);
      break;
    }
    if (!writer.write(x)) {
      shared->overflow.store(true, std::memory_order_relaxed);
      break;
    }
    shared->written.store(writer.samples(), std::memory_order_relaxed);
  }
  // Follows the limit_reached store, so when drain_input() sees the closed receiver it can also
  // tell a full take from a failed one. It comes before finalize() so that the ring is not filled
  // further during the final flush.
  channel->receiver_closed.store(true, std::memory_order_release);
  const std::uint64_t given = writer.samples();
  const bool completed = writer.finalize().has_value();
  // The last flush found the disk full: the file holds fewer samples.
  if (writer.samples() < given) shared->overflow.store(true, std::memory_order_relaxed);
  if (!completed) {
    shared->overflow.store(true, std::memory_order_relaxed);
    shared->incomplete.store(true, std::memory_order_relaxed);
  }
  // Published again because finalizing can lower the sample count.
  shared->written.store(writer.samples(), std::memory_order_relaxed);
}

}  // namespace

// The slot must already be detached from the mixer state, so nothing pushes after the close. The
// flag has to be set before the join, or the writer would go on polling an empty ring and the join
// would not return.
void AudioMixer::end_recording(RecordingSlot& slot) {
  slot.samples->sender_closed.store(true, std::memory_order_release);
  if (slot.writer.joinable()) slot.writer.join();
}

std::expected<std::unique_ptr<host::Stream>, std::string> AudioMixer::build_input_stream(
    const std::shared_ptr<SharedState>& shared, std::uint32_t rate, std::uint32_t buffer_frames) {
  auto host = this->host();
  auto device = host ? host->default_input_device() : nullptr;
  if (!device) return std::unexpected(std::string("no default input device"));
  auto config = device->default_input_config();
  if (!config) return std::unexpected("input config: " + config.error());
  // Channels follow the device, but rate and buffer size follow the session, so captured samples
  // match the transport and the WAV file's rate.
  host::StreamParams params{config->channels, rate, buffer_frames};
  auto stream = device->build_input_stream(
      params, build_input_callback(shared, config->channels),
      [](const std::string& e) { std::fprintf(stderr, "[mixer] input stream error: %s\n", e.c_str()); });
  if (!stream) return std::unexpected("build input: " + stream.error());
  if (auto played = (*stream)->play(); !played) return std::unexpected("input play: " + played.error());
  return std::move(*stream);
}

Status AudioMixer::start_recording(const std::string& id, const std::string& track_id, const std::string& path,
                                   double from_seconds) {
  std::lock_guard lock(sessions_mutex_);
  Session* s = find(id);
  if (!s) return std::unexpected("session not found: " + id);
  // When a take is already running its input stream exists, so this is false and the failure below
  // leaves that take's microphone open.
  const bool opened_here = !s->input_stream;
  if (opened_here) {
    auto stream = build_input_stream(s->mixer, s->sample_rate, s->buffer_frames);
    if (!stream) return std::unexpected(stream.error());
    s->input_stream = std::move(*stream);
  }
  // Any later failure closes a microphone this call opened.
  auto fail = [&](std::string message) -> Status {
    if (opened_here) s->input_stream.reset();
    return std::unexpected(std::move(message));
  };
  {
    std::lock_guard state_lock(s->mixer->mutex);
    if (s->mixer->state.recording) return fail("recording already active");
  }
  // Only this handle's caller starts recordings and it holds the sessions
  // lock, so the check above still holds while the file is prepared.
  auto writer = WavWriter::create(path, s->sample_rate);
  if (!writer) return fail(writer.error());

  const std::uint32_t rate = s->sample_rate;
  std::shared_ptr<RecordingChannel> channel;
  std::shared_ptr<RecordingShared> shared;
  try {
    // Room for two seconds of mono samples, 96000 at 48000 Hz, to bridge pauses in disk writing.
    channel = std::make_shared<RecordingChannel>(std::size_t(2) * rate);
    shared = std::make_shared<RecordingShared>();
  } catch (const std::bad_alloc&) {
    return fail("wav writer: not enough memory for the recording buffer");
  }
  const std::uint64_t limit = seams_.recording_sample_limit.value_or(recording_sample_limit(rate));
  std::thread thread;
  try {
    if (seams_.fail_writer_thread) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    // Started before the slot is attached, so a failure here leaves the transport untouched. Until
    // samples arrive, the writer just polls the empty ring.
    thread = std::thread(run_writer, channel, std::move(*writer), shared, limit, seams_.writer_stalled);
  } catch (const std::system_error& e) {
    return fail("wav writer: could not start the writer thread: " + std::string(e.what()));
  }

  std::lock_guard state_lock(s->mixer->mutex);
  MixerState& st = s->mixer->state;
  // Input captured before this point belongs to no recording.
  drain_input(*s->mixer);
  st.monitor_queue.clear();
  // Position, playback and recording change under one lock, so the next block to be mixed sees all
  // of them and the take lines up with the transport.
  st.position = frames_from_seconds(from_seconds, rate);
  st.playing = true;
  st.recording.emplace(RecordingSlot{std::move(channel), track_id, path, std::move(shared), std::move(thread)});
  return {};
}

std::expected<RecordingResult, std::string> AudioMixer::stop_recording(const std::string& id) {
  std::lock_guard lock(sessions_mutex_);
  Session* s = find(id);
  if (!s) return std::unexpected("session not found: " + id);
  std::optional<RecordingSlot> slot;
  {
    std::lock_guard state_lock(s->mixer->mutex);
    MixerState& st = s->mixer->state;
    // Queued samples still belong to this take, so they are moved into its ring before the slot is
    // detached.
    drain_input(*s->mixer);
    if (!st.recording) return std::unexpected(std::string("no recording active"));
    slot.swap(st.recording);
    st.playing = false;
    st.monitor_queue.clear();
  }
  // Waits until the writer has emptied the ring and finalized the file. The state mutex is already
  // released, so playback callbacks are not silenced meanwhile.
  end_recording(*slot);
  const auto& shared = *slot->shared;
  s->input_stream.reset();
  const bool truncated = shared.limit_reached.load(std::memory_order_acquire);
  const bool lost = shared.overflow.load(std::memory_order_acquire);
  // A file that could not be completed is no take; one that missed samples
  // because the disk fell behind still holds all it was given.
  if (shared.incomplete.load(std::memory_order_acquire))
    return std::unexpected(std::string("Recording exceeded limits or the disk could not keep up"));
  RecordingResult result;
  result.track_id = slot->track_id;
  result.path = slot->path;
  result.truncated = truncated;
  const std::uint32_t offered = shared.frames.load(std::memory_order_acquire);
  const auto written = static_cast<std::uint32_t>(shared.written.load(std::memory_order_acquire));
  // An undisturbed take reports the samples offered; a truncated or damaged one reports what the
  // file holds.
  result.frames = truncated || lost ? written : offered;
  // With 48000 offered and 47900 written after an overflow, frames is 47900 and lost_frames is
  // 100. Samples past the length limit are not counted as lost.
  if (lost && !truncated && offered > written) result.lost_frames = offered - written;
  result.duration_sec = double(result.frames) / double(s->sample_rate);
  return result;
}

}  // namespace quillmoor::audio
