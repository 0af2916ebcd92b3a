#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillmoor/audio/host/audio_host.h"

namespace quillmoor::audio::host {

// A device-free host: streams are driven either by `pump` (deterministic, on
// the caller's thread) or by a clocked thread at the stream's real-time pace.
class VirtualHost : public Host, public std::enable_shared_from_this<VirtualHost> {
 public:
  struct Options {
    bool output_present = true;
    bool input_present = true;
    DeviceConfig output_config{2, 48000};
    DeviceConfig input_config{1, 48000};
    // The output device's description name (empty: none) and how long after
    // its callback an output buffer is heard.
    std::string output_name;
    std::chrono::microseconds output_latency{0};
    // Failure injection: a non-empty text makes that step fail with it.
    std::string output_config_error;
    std::string input_config_error;
    std::string build_output_error;
    std::string build_input_error;
    std::string play_output_error;
    std::string play_input_error;
  };

  // Sample of the virtual microphone at input frame `frame`, channel `channel`.
  using Generator = std::function<float(std::uint64_t frame, std::uint32_t channel)>;

  static std::shared_ptr<VirtualHost> create(Options options);
  static std::shared_ptr<VirtualHost> create() { return create(Options{}); }
  ~VirtualHost() override;

  std::shared_ptr<Device> default_output_device() override;
  std::shared_ptr<Device> default_input_device() override;

  // Settings may change between calls; streams already built keep theirs.
  void set_options(const Options& options);
  Options options() const;
  void set_input_generator(Generator generator);

  // Runs `buffers` device periods: every playing input stream delivers one
  // buffer, then every playing output stream renders one. Returns what the
  // newest playing output stream rendered (interleaved), empty without one.
  std::vector<float> pump(std::size_t buffers = 1);
  // Only the input side, `buffers` periods.
  void pump_input(std::size_t buffers = 1);

  // The device goes away: its playing streams pause and report the loss.
  void lose_output_device();
  void lose_input_device();

  // Drives `pump(1)` from a thread at the output stream's real-time pace;
  // a tap set before the start sees every buffer it rendered.
  void start_clock(std::function<void(const std::vector<float>&)> tap = {});
  void stop_clock();

  std::size_t playing_output_streams() const;
  std::size_t open_input_streams() const;

  struct StreamRecord;

 private:
  class VirtualDevice;
  class VirtualStream;
  explicit VirtualHost(Options options);
  void remove_stream(StreamRecord* record);

  mutable std::mutex mutex_;  // guards everything below; held while callbacks run
  Options options_;
  Generator generator_;
  std::uint64_t input_frame_ = 0;
  std::vector<std::shared_ptr<StreamRecord>> streams_;
  std::vector<float> scratch_;
  std::thread clock_;
  std::atomic<bool> clock_running_{false};
};

}  // namespace quillmoor::audio::host
