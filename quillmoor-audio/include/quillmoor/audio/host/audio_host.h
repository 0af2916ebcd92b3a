#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace quillmoor::audio::host {

// A device's own preferred format.
struct DeviceConfig {
  std::uint32_t channels = 2;
  std::uint32_t sample_rate = 48000;
};

// What a stream is opened with: 32-bit float interleaved samples, fixed buffer.
struct StreamParams {
  std::uint32_t channels = 2;
  std::uint32_t sample_rate = 48000;
  std::uint32_t buffer_frames = 256;
};

// Called on the device's own thread. Must not block or allocate.
using OutputCallback = std::function<void(float* samples, std::size_t count)>;
// When an output callback runs and when the buffer it fills will be heard.
struct OutputTiming {
  std::chrono::steady_clock::time_point callback;
  std::chrono::steady_clock::time_point playback;
};
using TimedOutputCallback = std::function<void(float* samples, std::size_t count, const OutputTiming& timing)>;
using InputCallback = std::function<void(const float* samples, std::size_t count)>;
// Called when a running stream fails or its device goes away.
using ErrorCallback = std::function<void(const std::string& description)>;

// A built stream. It is silent until `play`; destroying it stops it and
// guarantees its callbacks are no longer running.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::expected<void, std::string> play() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  // The device's description name; empty when it has none.
  virtual std::string name() const { return {}; }
  virtual std::expected<DeviceConfig, std::string> default_output_config() = 0;
  virtual std::expected<DeviceConfig, std::string> default_input_config() = 0;
  virtual std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(
      const StreamParams& params, OutputCallback data, ErrorCallback error) = 0;
  // The same, with each buffer's timing.
  virtual std::expected<std::unique_ptr<Stream>, std::string> build_timed_output_stream(
      const StreamParams& params, TimedOutputCallback data, ErrorCallback error) = 0;
  virtual std::expected<std::unique_ptr<Stream>, std::string> build_input_stream(
      const StreamParams& params, InputCallback data, ErrorCallback error) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // Null when the system has no such device.
  virtual std::shared_ptr<Device> default_output_device() = 0;
  virtual std::shared_ptr<Device> default_input_device() = 0;
};

// The host of this machine: the SDL host when it finds an output device,
// otherwise a host without devices.
std::shared_ptr<Host> default_host();

}  // namespace quillmoor::audio::host
