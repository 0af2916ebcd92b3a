/*
 * Connects the mixer to an output device and lets the main thread steer it. The device calls
 * OutputCallback, which renders a block under the mixer lock and publishes the play position and
 * the latency as atomics; AudioOut::time() subtracts the latency from the position to tell what is
 * heard now. Playback begins with start(), which drops the old voices, so sync() has to follow
 * before clips sound again. Opening does the same open on a thread of its own and hands the
 * outcome over once.
 */
#include "audio/output.h"

#include <pthread.h>

#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "audio/voices.h"
#include "log.h"

namespace player::audio {

namespace host = quillmoor::audio::host;

// At least one channel, because operator() divides by the count.
OutputCallback::OutputCallback(std::shared_ptr<OutputShared> shared, std::uint32_t channels,
                               std::size_t buffer_frames)
    : shared_(std::move(shared)),
      channels_(std::max<std::uint32_t>(channels, 1)),
      scratch_(2 * std::max(buffer_frames, Mixer::kMinFrames), 0.0f) {}

void OutputCallback::operator()(float* samples, std::size_t count, const host::OutputTiming& timing) {
  const std::size_t n = count / channels_;
  // Grows only for a block larger than both the announced buffer and kMinFrames; such a block
  // allocates on the audio thread.
  if (scratch_.size() < 2 * n) scratch_.resize(2 * n, 0.0f);
  std::span<float> stereo(scratch_.data(), 2 * n);
  {
    // A busy lock (the main thread updating voices) costs one silent buffer
    // rather than a wait on the audio thread.
    std::unique_lock lock(shared_->mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      shared_->mixer.render(stereo);
      shared_->frames.store(shared_->mixer.position);
    } else {
      // frames keeps its last value here, so the clock stands still for this buffer.
      std::fill(stereo.begin(), stereo.end(), 0.0f);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float l = stereo[2 * i];
    const float r = stereo[2 * i + 1];
    float* frame = samples + i * channels_;
    // One channel gets the average: 0.8 left and 0.4 right become 0.6.
    if (channels_ == 1) {
      frame[0] = (l + r) * 0.5f;
      continue;
    }
    frame[0] = l;
    frame[1] = r;
    for (std::size_t c = 2; c < channels_; ++c) frame[c] = 0.0f;
  }
  // The time until this block is heard. A negative difference counts as zero, since the unsigned
  // cast would make a huge latency of it.
  const auto ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(timing.playback - timing.callback);
  shared_->latency_us.store(ahead.count() > 0 ? std::uint64_t(ahead.count()) / 1000 : 0);
}

std::optional<AudioOut> AudioOut::open() {
  auto h = host::default_host();
  return open(*h);
}

std::optional<AudioOut> AudioOut::open(host::Host& h) {
  auto device = h.default_output_device();
  if (!device) {
    log::main().warn("geen audio-uitvoer gevonden");
    return std::nullopt;
  }
  auto config = device->default_output_config();
  if (!config) {
    log::main().warn("audio-config: {}", config.error());
    return std::nullopt;
  }
  AudioOut out;
  out.shared_ = std::make_shared<Shared>();
  auto shared = out.shared_;
  shared->rate = config->sample_rate;
  shared->channels = config->channels;

  host::StreamParams params;
  params.channels = config->channels;
  params.sample_rate = config->sample_rate;
  // The callback holds its own reference to the shared state, so moving or dropping the AudioOut
  // does not pull it away.
  OutputCallback data(shared, config->channels, params.buffer_frames);
  auto error = [](const std::string& description) { log::main().warn("audio-stream: {}", description); };
  auto stream = device->build_timed_output_stream(params, std::move(data), std::move(error));
  if (!stream) {
    log::main().warn("audio-stream openen: {}", stream.error());
    return std::nullopt;
  }
  if (auto played = (*stream)->play(); !played) {
    log::main().warn("audio starten: {}", played.error());
    return std::nullopt;
  }
  out.stream_ = std::move(*stream);
  auto name = device->name();
  shared->device_name = name.empty() ? "audio" : std::move(name);
  log::main().info("audio: {}, {} Hz, {} kanalen", shared->device_name, shared->rate, shared->channels);
  return out;
}

AudioOut::~AudioOut() = default;

std::unique_ptr<Opening> Opening::start(std::function<void()> done, Host host) {
  std::unique_ptr<Opening> opening(new Opening);
  Opening* self = opening.get();
  try {
    // The thread uses the raw pointer until it ends: the object stays put on the heap, and its
    // destructor joins before any member goes.
    opening->thread_ = std::thread([self, done = std::move(done), host = std::move(host)] {
      pthread_setname_np(pthread_self(), "audio-open");
      std::optional<AudioOut> out;
      if (host) {
        if (auto h = host()) out = AudioOut::open(*h);
      } else {
        out = AudioOut::open();
      }
      {
        std::lock_guard lock(self->mutex_);
        self->out_ = std::move(out);
        self->done_ = true;
      }
      // Called without the lock, so done may call take() at once.
      if (done) done();
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return opening;
}

Opening::~Opening() {
  if (thread_.joinable()) thread_.join();
}

std::optional<std::optional<AudioOut>> Opening::take() {
  std::lock_guard lock(mutex_);
  if (!done_) return std::nullopt;
  // Later calls answer nothing again, as if the open were still running.
  done_ = false;
  return std::exchange(out_, std::nullopt);
}

void AudioOut::stop() {
  std::vector<Voice> leavers;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->mixer.running = false;
    std::swap(leavers, shared_->mixer.voices);
  }
  // Their decode threads are told to stop here, outside the lock.
}

std::size_t AudioOut::voice_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->mixer.voices.size();
}

void AudioOut::start(double x) {
  stop();
  // NaN is caught first: std::max(NaN, 0.0) returns NaN, and casting that to an integer is
  // undefined.
  const double seconds = std::isnan(x) ? 0.0 : std::max(x, 0.0);
  const auto frames = static_cast<std::uint64_t>(std::round(seconds * shared_->rate));
  // time() takes the latency off again, so it is added in advance. At 48000 Hz with 20 ms latency,
  // x = 2 gives 96000 + 960 frames, which time() reads as 2.02 - 0.02 = 2 seconds.
  const auto heard_later = static_cast<std::uint64_t>(double(latency_us()) / 1'000'000 * shared_->rate);
  shared_->frames.store(frames + heard_later);
  std::lock_guard lock(shared_->mutex);
  auto& mixer = shared_->mixer;
  mixer.running = true;
  mixer.position = frames;
  mixer.warm_up_end = Clock::now() + Mixer::kWarmUp;
  for (auto& bus : mixer.buses) bus.chain.reset();
}

// The plans hold indices into the mixer's voices and buses, so no other caller may change either
// between the two locks.
std::optional<VoiceSync> AudioOut::sync(const strandel::model::Project& project, const media::Resolver& resolver,
                                        std::vector<std::string>& offline, double x) {
  std::uint64_t position = 0;
  {
    std::lock_guard lock(shared_->mutex);
    position = shared_->mixer.position;
  }
  // Rings, threads and buses are made without the lock; the lock only swaps
  // them in, and what left is freed after it is released.
  auto sync = VoiceSync::prepare(shared_->mixer, position, project, resolver, shared_->rate, offline, x, kLookAhead);
  {
    std::lock_guard lock(shared_->mutex);
    sync.apply(shared_->mixer);
  }
  // The leavers are freed after the lock is released.
  if (!sync.ends_decoders()) return std::nullopt;
  return sync;
}

double AudioOut::time() const {
  return std::max(double(frames()) / shared_->rate - double(latency_us()) / 1'000'000, 0.0);
}

// Must not be called with the mixer lock held, because voice_count() takes it.
std::string AudioOut::title_part() const {
  return fmt::format(" · audio {} {:.1f} kHz, {} stemmen", shared_->device_name, shared_->rate / 1000.0,
                     voice_count());
}

}  // namespace player::audio
