/*
 * Drives audio streams without hardware by running their callbacks on demand. A device builds a
 * stream by adding a shared record to streams_, play() marks it as playing, and pump() or
 * pump_input() then calls the data callbacks of playing records. pump() may be called directly or
 * by the clock thread that start_clock() launches. Devices and streams hold the host weakly, so
 * they can outlive it and then report errors. mutex_ guards the options, the records, the
 * generator and the scratch buffer, and it stays held while stream callbacks run.
 */
#include "quillmoor/audio/host/virtual_host.h"

#include <chrono>

namespace quillmoor::audio::host {

// Shared by the host's list and the VirtualStream handle. playing and lost change under the host's
// mutex_. Once lost is set, play() refuses the record for good, even if the options later report
// the device as present again.
struct VirtualHost::StreamRecord {
  bool output = true;
  StreamParams params;
  TimedOutputCallback output_data;
  InputCallback input_data;
  ErrorCallback error;
  bool playing = false;
  bool lost = false;
  std::uint64_t frame = 0;  // input frames delivered so far
};

class VirtualHost::VirtualStream : public Stream {
 public:
  VirtualStream(std::weak_ptr<VirtualHost> host, std::shared_ptr<StreamRecord> record,
                std::string play_error)
      : host_(std::move(host)), record_(std::move(record)), play_error_(std::move(play_error)) {}
  ~VirtualStream() override {
    // Removal waits for mutex_, which pumping holds during callbacks, so when another thread is
    // pumping, no callback of this stream is running or can start once the destructor returns. If
    // the host has gone, there is no list left to leave.
    if (auto host = host_.lock()) host->remove_stream(record_.get());
  }
  std::expected<void, std::string> play() override {
    auto host = host_.lock();
    if (!host) return std::unexpected(std::string("virtual host is gone"));
    if (!play_error_.empty()) return std::unexpected(play_error_);
    std::lock_guard lock(host->mutex_);
    if (record_->lost) return std::unexpected(std::string("device lost"));
    record_->playing = true;
    return {};
  }

 private:
  std::weak_ptr<VirtualHost> host_;
  std::shared_ptr<StreamRecord> record_;
  std::string play_error_;
};

class VirtualHost::VirtualDevice : public Device {
 public:
  VirtualDevice(std::weak_ptr<VirtualHost> host, bool output) : host_(std::move(host)), output_(output) {}

  std::expected<DeviceConfig, std::string> default_output_config() override {
    auto host = host_.lock();
    if (!host || !output_) return std::unexpected(std::string("not an output device"));
    // Works on a copy taken under the lock, so both the error test and the returned config come
    // from the same set of options.
    auto o = host->options();
    if (!o.output_config_error.empty()) return std::unexpected(o.output_config_error);
    return o.output_config;
  }
  std::expected<DeviceConfig, std::string> default_input_config() override {
    auto host = host_.lock();
    if (!host || output_) return std::unexpected(std::string("not an input device"));
    auto o = host->options();
    if (!o.input_config_error.empty()) return std::unexpected(o.input_config_error);
    return o.input_config;
  }
  std::string name() const override {
    auto host = host_.lock();
    return host && output_ ? host->options().output_name : std::string();
  }
  std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(
      const StreamParams& params, OutputCallback data, ErrorCallback error) override {
    // Wraps the plain callback in one that ignores the timing, so both kinds of output stream
    // share a single path through pump().
    return build_timed_output_stream(
        params, [data = std::move(data)](float* s, std::size_t n, const OutputTiming&) { data(s, n); },
        std::move(error));
  }
  std::expected<std::unique_ptr<Stream>, std::string> build_timed_output_stream(
      const StreamParams& params, TimedOutputCallback data, ErrorCallback error) override {
    auto record = std::make_shared<StreamRecord>();
    record->output = true;
    record->output_data = std::move(data);
    return build(params, std::move(record), std::move(error));
  }
  std::expected<std::unique_ptr<Stream>, std::string> build_input_stream(
      const StreamParams& params, InputCallback data, ErrorCallback error) override {
    auto record = std::make_shared<StreamRecord>();
    record->output = false;
    record->input_data = std::move(data);
    return build(params, std::move(record), std::move(error));
  }

 private:
  // Common end of the output and input builders. A configured build error wins over bad
  // parameters, and those win over an absent device. The record joins streams_ only after every
  // check has passed, so a failed build leaves nothing behind.
  std::expected<std::unique_ptr<Stream>, std::string> build(const StreamParams& params,
                                                             std::shared_ptr<StreamRecord> record,
                                                             ErrorCallback error) {
    auto host = host_.lock();
    if (!host) return std::unexpected(std::string("virtual host is gone"));
    auto o = host->options();
    const std::string& fail = output_ ? o.build_output_error : o.build_input_error;
    if (!fail.empty()) return std::unexpected(fail);
    // Later code relies on these being nonzero: the clock divides by sample_rate, and a buffer
    // without frames or channels would hold no samples.
    if (params.channels == 0 || params.sample_rate == 0 || params.buffer_frames == 0)
      return std::unexpected(std::string("unsupported stream configuration"));
    // Presence is tested again because the device object may have been obtained before the device
    // was lost.
    if (!(output_ ? o.output_present : o.input_present))
      return std::unexpected(std::string("device not available"));
    record->params = params;
    record->error = std::move(error);
    {
      std::lock_guard lock(host->mutex_);
      host->streams_.push_back(record);
    }
    // The play error is copied in at build time, so a later set_options() does not change how
    // play() behaves on this stream.
    return std::make_unique<VirtualStream>(host, std::move(record),
                                           output_ ? o.play_output_error : o.play_input_error);
  }

  std::weak_ptr<VirtualHost> host_;
  bool output_;
};

std::shared_ptr<VirtualHost> VirtualHost::create(Options options) {
  return std::shared_ptr<VirtualHost>(new VirtualHost(std::move(options)));
}

VirtualHost::VirtualHost(Options options) : options_(std::move(options)) {}

VirtualHost::~VirtualHost() { stop_clock(); }

std::shared_ptr<Device> VirtualHost::default_output_device() {
  if (!options().output_present) return nullptr;
  return std::make_shared<VirtualDevice>(weak_from_this(), true);
}

std::shared_ptr<Device> VirtualHost::default_input_device() {
  if (!options().input_present) return nullptr;
  return std::make_shared<VirtualDevice>(weak_from_this(), false);
}

void VirtualHost::set_options(const Options& options) {
  std::lock_guard lock(mutex_);
  options_ = options;
}

VirtualHost::Options VirtualHost::options() const {
  std::lock_guard lock(mutex_);
  return options_;
}

void VirtualHost::set_input_generator(Generator generator) {
  std::lock_guard lock(mutex_);
  generator_ = std::move(generator);
}

// Matches by address. The calling stream still owns its record, so the pointer stays valid during
// the search.
void VirtualHost::remove_stream(StreamRecord* record) {
  std::lock_guard lock(mutex_);
  std::erase_if(streams_, [&](const auto& s) { return s.get() == record; });
}

// Delivers the given number of buffers to each playing input stream, round by round, so several
// inputs advance together instead of one running ahead.
void VirtualHost::pump_input(std::size_t buffers) {
  std::lock_guard lock(mutex_);
  for (std::size_t b = 0; b < buffers; ++b) {
    for (auto& s : streams_) {
      if (s->output || !s->playing) continue;
      const auto ch = s->params.channels;
      // Samples are interleaved: with 256 frames of 2 channels the buffer holds 512 floats, and
      // frame 3 of channel 1 sits at index 3 * 2 + 1 = 7. Without a generator the input is
      // silence.
      scratch_.assign(std::size_t(s->params.buffer_frames) * ch, 0.0f);
      for (std::uint32_t i = 0; i < s->params.buffer_frames; ++i)
        for (std::uint32_t c = 0; c < ch; ++c)
          scratch_[std::size_t(i) * ch + c] = generator_ ? generator_(s->frame + i, c) : 0.0f;
      // Counts per stream, so the generator sees continuous frame numbers across buffers: 0 to
      // 255, then 256 to 511 for buffers of 256 frames.
      s->frame += s->params.buffer_frames;
      s->input_data(scratch_.data(), scratch_.size());
    }
  }
}

// Renders every playing output stream but returns the samples of just one, the playing stream
// nearest the end of streams_, which is the one built last. Zero buffers, or no playing output,
// gives an empty vector.
std::vector<float> VirtualHost::pump(std::size_t buffers) {
  std::vector<float> out;
  for (std::size_t b = 0; b < buffers; ++b) {
    // Input goes first, so what is captured in this round is available to the output callbacks
    // that follow. It must run before the lock is taken because pump_input() locks mutex_ itself.
    pump_input(1);
    std::lock_guard lock(mutex_);
    StreamRecord* newest = nullptr;
    for (auto& s : streams_)
      if (s->output && s->playing) newest = s.get();
    for (auto& s : streams_) {
      if (!s->output || !s->playing) continue;
      // Zeroed for each stream, so a callback that writes nothing yields silence and not the
      // previous stream's samples.
      scratch_.assign(std::size_t(s->params.buffer_frames) * s->params.channels, 0.0f);
      const auto now = std::chrono::steady_clock::now();
      s->output_data(scratch_.data(), scratch_.size(), OutputTiming{now, now + options_.output_latency});
      if (s.get() == newest) out.insert(out.end(), scratch_.begin(), scratch_.end());
    }
  }
  return out;
}

// Marks the device absent and each output stream lost, then reports the error. The lost test
// limits this to one report per stream. Records stay in streams_ until their handles are
// destroyed.
void VirtualHost::lose_output_device() {
  std::lock_guard lock(mutex_);
  options_.output_present = false;
  for (auto& s : streams_) {
    if (!s->output || s->lost) continue;
    s->lost = true;
    s->playing = false;
    if (s->error) s->error("device lost");
  }
}

void VirtualHost::lose_input_device() {
  std::lock_guard lock(mutex_);
  options_.input_present = false;
  for (auto& s : streams_) {
    if (s->output || s->lost) continue;
    s->lost = true;
    s->playing = false;
    if (s->error) s->error("device lost");
  }
}

// Pumps one buffer per period on its own thread and hands the result to tap, which runs on that
// thread without mutex_ held. A second call while the clock is running does nothing, and its tap
// is dropped.
void VirtualHost::start_clock(std::function<void(const std::vector<float>&)> tap) {
  if (clock_running_.exchange(true)) return;
  clock_ = std::thread([this, tap = std::move(tap)] {
    auto next = std::chrono::steady_clock::now();
    while (clock_running_.load()) {
      auto out = pump(1);
      if (tap) tap(out);
      // Polling pace while no output is playing, so a stream that starts later is picked up within
      // about 5 ms.
      std::chrono::microseconds period{5000};
      {
        std::lock_guard lock(mutex_);
        for (auto& s : streams_)
          if (s->output && s->playing)
            period = std::chrono::microseconds(std::uint64_t(s->params.buffer_frames) * 1000000 /
                                               s->params.sample_rate);
      }
      // Deadlines add up from the start time, so time spent in pump() and tap does not slow the
      // pace. After an overrun the sleep returns at once and the clock catches up.
      next += period;
      std::this_thread::sleep_until(next);
    }
  });
}

// Waits for the thread to finish its current round and sleep, so it can block for about a period.
// It must not be called from tap, as the thread would be joining itself. Calling it with no clock
// running does nothing.
void VirtualHost::stop_clock() {
  if (!clock_running_.exchange(false)) return;
  if (clock_.joinable()) clock_.join();
}

std::size_t VirtualHost::playing_output_streams() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (auto& s : streams_) n += s->output && s->playing;
  return n;
}

// Counts input records whether they are playing, idle or lost; a stream leaves the count when its
// handle is destroyed.
std::size_t VirtualHost::open_input_streams() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (auto& s : streams_) n += !s->output;
  return n;
}

}  // namespace quillmoor::audio::host
