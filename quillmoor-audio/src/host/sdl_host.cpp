#include "quillmoor/audio/host/sdl_host.h"

#include "quillmoor/audio/host/thread_priority.h"

#include <SDL.h>
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <mutex>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::audio::host {
namespace {

// SDL and the sound libraries below it are loaded by the first audio host,
// not with the program: bound at start, they cost the app's start before its
// listeners for sound it may never play. Every call goes through this table,
// typed by SDL's own declarations.
#define QUILLMOOR_SDL_CALLS(X) \
  X(SDL_CloseAudioDevice) \
  X(SDL_GetAudioDeviceName) \
  X(SDL_GetAudioDeviceSpec) \
  X(SDL_GetAudioDeviceStatus) \
  X(SDL_GetCurrentAudioDriver) \
  X(SDL_GetDefaultAudioInfo) \
  X(SDL_GetError) \
  X(SDL_GetNumAudioDevices) \
  X(SDL_InitSubSystem) \
  X(SDL_OpenAudioDevice) \
  X(SDL_PauseAudioDevice) \
  X(SDL_QuitSubSystem) \
  X(SDL_free)

struct SdlLibrary {
#define QUILLMOOR_SDL_FIELD(name) decltype(&::name) name = nullptr;
  QUILLMOOR_SDL_CALLS(QUILLMOOR_SDL_FIELD)
#undef QUILLMOOR_SDL_FIELD
};

// Null when SDL or one of its calls is missing: the process then has no device.
const SdlLibrary* sdl_library() {
  static const SdlLibrary* loaded = []() -> const SdlLibrary* {
    void* handle = ::dlopen(QUILLMOOR_SDL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    auto* library = new SdlLibrary;
#define QUILLMOOR_SDL_BIND(name)                                                  \
  library->name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (!library->name) {                                                         \
    delete library;                                                             \
    return nullptr;                                                             \
  }
    QUILLMOOR_SDL_CALLS(QUILLMOOR_SDL_BIND)
#undef QUILLMOOR_SDL_BIND
    return library;
  }();
  return loaded;
}

// Only once an SdlAudio is up, which needs the library.
const SdlLibrary& sdl_api() { return *sdl_library(); }

// SDL's audio init, quit, open, close and device queries are not safe across
// threads, and the app opens sessions, health checks and the player's output
// from many. Every call into SDL's audio in this process takes this lock.
std::mutex& sdl_lock() {
  static std::mutex m;
  return m;
}

// What the process has open on the default output, so that a check for a
// device does not open it again while a stream holds it.
struct OpenOutputs {
  DeviceConfig config;
  std::vector<SDL_AudioDeviceID> devices;

  // A stream whose device went away (a sound server that ended) says
  // nothing about the device. With the lock held.
  bool any_playing() const {
    return std::any_of(devices.begin(), devices.end(),
                       [](SDL_AudioDeviceID d) { return sdl_api().SDL_GetAudioDeviceStatus(d) != SDL_AUDIO_STOPPED; });
  }
};
OpenOutputs& open_outputs() {
  static OpenOutputs o;
  return o;
}

// What the driver says of its default device: its own format (when it
// tells it) and its name.
struct DefaultInfo {
  std::optional<DeviceConfig> config;
  std::string name;
};

// A sound server's driver rewrites its default's name on its own thread, with
// no lock of SDL's, whenever the server's devices change (as streams start and
// stop), and asking for the default reads that name. So with a sound server
// the answer is asked once, before this process plays, and kept while SDL's
// audio is up; whether the server is there is still found by opening.
struct KeptDefaults {
  std::optional<DefaultInfo> output, input;
};
KeptDefaults& kept_defaults() {
  static KeptDefaults k;
  return k;
}

// Keeps SDL's audio subsystem up for as long as any host object lives; SDL
// counts the inits and quits, the lock keeps the count whole.
class SdlAudio {
 public:
  SdlAudio() {
    if (!sdl_library()) return;
    std::lock_guard lock(sdl_lock());
    ok_ = sdl_api().SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
  }
  ~SdlAudio() {
    std::lock_guard lock(sdl_lock());
    if (ok_) sdl_api().SDL_QuitSubSystem(SDL_INIT_AUDIO);
    kept_defaults() = {};
  }
  SdlAudio(const SdlAudio&) = delete;
  SdlAudio& operator=(const SdlAudio&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

std::string sdl_error() {
  const char* e = sdl_api().SDL_GetError();
  return e && *e ? std::string(e) : std::string("unknown audio error");
}

// What the host asks for when a device names no format of its own.
constexpr DeviceConfig kWantedOutput{2, 48000};
constexpr DeviceConfig kWantedInput{1, 48000};

// Some drivers (ALSA) answer with an empty format or list no device at all
// although the default opens. With the lock held.
DefaultInfo ask_default(bool capture) {
  const int iscapture = capture ? 1 : 0;
  DefaultInfo info;
  char* name = nullptr;
  SDL_AudioSpec format{};
  bool got = sdl_api().SDL_GetDefaultAudioInfo(&name, &format, iscapture) == 0;
  if (got && name) info.name = name;
  sdl_api().SDL_free(name);
  if (!got && sdl_api().SDL_GetNumAudioDevices(iscapture) > 0) got = sdl_api().SDL_GetAudioDeviceSpec(0, iscapture, &format) == 0;
  if (info.name.empty() && sdl_api().SDL_GetNumAudioDevices(iscapture) > 0) {
    if (const char* first = sdl_api().SDL_GetAudioDeviceName(0, iscapture)) info.name = first;
  }
  if (got && format.channels != 0 && format.freq > 0)
    info.config = DeviceConfig{format.channels, static_cast<std::uint32_t>(format.freq)};
  return info;
}

bool server_driver();

// With the lock held.
const DefaultInfo& default_info(bool capture, DefaultInfo& fresh) {
  if (!server_driver()) return fresh = ask_default(capture);
  // Both at the first question, which the host asks as it is made.
  KeptDefaults& kept = kept_defaults();
  if (!kept.output) {
    kept.output = ask_default(false);
    kept.input = ask_default(true);
  }
  return capture ? *kept.input : *kept.output;
}

std::optional<DeviceConfig> reported_config(bool capture) {
  DefaultInfo fresh;
  return default_info(capture, fresh).config;
}

void ignore_alsa_error(const char*, int, const char*, int, const char*, ...) {}

// ALSA writes to standard error why a default does not open; the probe's
// answer is that there is no device, said once by the caller. Other ALSA
// errors still reach standard error.
class QuietAlsa {
 public:
  QuietAlsa() {
    const char* driver = sdl_api().SDL_GetCurrentAudioDriver();
    on_ = driver && std::string_view(driver) == "alsa";
    if (on_) snd_lib_error_set_handler(&ignore_alsa_error);
  }
  ~QuietAlsa() {
    if (on_) snd_lib_error_set_handler(nullptr);
  }
  QuietAlsa(const QuietAlsa&) = delete;
  QuietAlsa& operator=(const QuietAlsa&) = delete;

 private:
  bool on_ = false;
};

// Opens the default device for a moment with the wanted format, letting the
// driver change rate and channels, and answers the format it took; nothing
// when the default does not open.
std::optional<DeviceConfig> probe_default(bool capture) {
  const DeviceConfig wanted = capture ? kWantedInput : kWantedOutput;
  SDL_AudioSpec want{};
  want.freq = static_cast<int>(wanted.sample_rate);
  want.format = AUDIO_F32SYS;
  want.channels = static_cast<Uint8>(wanted.channels);
  want.samples = 256;
  SDL_AudioSpec have{};
  const QuietAlsa quiet;
  const SDL_AudioDeviceID device = sdl_api().SDL_OpenAudioDevice(
      nullptr, capture ? 1 : 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
  if (device == 0) return std::nullopt;
  sdl_api().SDL_CloseAudioDevice(device);
  if (have.channels == 0 || have.freq <= 0) return wanted;
  return DeviceConfig{have.channels, static_cast<std::uint32_t>(have.freq)};
}

// A sound server's client keeps reporting the devices it last saw after the
// server has gone; only opening tells whether one is there.
bool server_driver() {
  const char* d = sdl_api().SDL_GetCurrentAudioDriver();
  const std::string_view name = d ? d : "";
  return name == "pulseaudio" || name == "pipewire";
}

bool real_driver() {
  const char* d = sdl_api().SDL_GetCurrentAudioDriver();
  if (!d) return false;
  std::string_view name(d);
  return name != "dummy" && name != "disk";
}

// Sound servers are given one device block as their whole buffer, about 5 ms
// at 256 frames: a busy machine lets it run dry. There the device block is
// several callback blocks, and each is rendered on its own.
constexpr std::uint32_t kServerBlocks = 4;

std::uint32_t blocks_per_device_buffer(bool capture, std::uint32_t frames) {
  if (capture || frames == 0) return 1;
  if (!server_driver()) return 1;
  std::uint32_t blocks = kServerBlocks;
  while (blocks > 1 && frames * blocks > 16384) --blocks;
  return blocks;
}

class SdlStream : public Stream {
 public:
  SdlStream(std::shared_ptr<SdlAudio> sdl, bool capture, TimedOutputCallback out, InputCallback in,
            ErrorCallback error)
      : sdl_(std::move(sdl)), capture_(capture), out_(std::move(out)), in_(std::move(in)),
        error_(std::move(error)) {}
  ~SdlStream() override {
    {
      std::lock_guard lock(watch_mutex_);
      closing_ = true;
    }
    watch_wake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    if (device_ == 0) return;
    std::lock_guard lock(sdl_lock());
    // Closing waits for a running callback to return; the callback never
    // takes the lock.
    sdl_api().SDL_CloseAudioDevice(device_);
    if (!capture_) std::erase(open_outputs().devices, device_);
  }

  std::expected<void, std::string> open(const StreamParams& p) {
    std::lock_guard lock(sdl_lock());
    const std::uint32_t blocks = blocks_per_device_buffer(capture_, p.buffer_frames);
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(p.sample_rate);
    want.format = AUDIO_F32SYS;
    want.channels = static_cast<Uint8>(p.channels);
    want.samples = static_cast<Uint16>(p.buffer_frames * blocks);
    want.callback = &SdlStream::trampoline;
    want.userdata = this;
    SDL_AudioSpec have{};
    device_ = sdl_api().SDL_OpenAudioDevice(nullptr, capture_ ? 1 : 0, &want, &have, 0);
    if (device_ == 0) return std::unexpected(sdl_error());
    block_samples_ = std::size_t(p.buffer_frames) * std::max<std::uint32_t>(p.channels, 1);
    if (have.freq > 0) {
      // SDL hands over one device block while the previous one plays.
      buffer_duration_ = std::chrono::nanoseconds(std::int64_t(have.samples) * 1'000'000'000 / have.freq);
      block_duration_ = std::chrono::nanoseconds(std::int64_t(p.buffer_frames) * 1'000'000'000 / have.freq);
    }
    if (!capture_) {
      auto& outputs = open_outputs();
      outputs.devices.push_back(device_);
      outputs.config = DeviceConfig{p.channels, p.sample_rate};
    }
    return {};
  }

  std::expected<void, std::string> play() override {
    {
      std::lock_guard lock(sdl_lock());
      if (sdl_api().SDL_GetAudioDeviceStatus(device_) != SDL_AUDIO_STOPPED) {
        sdl_api().SDL_PauseAudioDevice(device_, 0);
      } else {
        lost_ = true;
      }
    }
    if (lost_) {
      if (error_) error_("device lost");
      return std::unexpected(std::string("device lost"));
    }
    if (!watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
    return {};
  }

 private:
  static void trampoline(void* user, Uint8* stream, int len) {
    auto* self = static_cast<SdlStream*>(user);
    // The watcher raises this thread; the callback only says which it is.
    if (self->callback_thread_.load(std::memory_order_relaxed) == 0)
      self->callback_thread_.store(::gettid(), std::memory_order_release);
    auto* samples = reinterpret_cast<float*>(stream);
    const auto count = static_cast<std::size_t>(len) / sizeof(float);
    if (self->capture_) {
      self->in_(samples, count);
      return;
    }
    std::memset(stream, 0, static_cast<std::size_t>(len));
    const auto now = std::chrono::steady_clock::now();
    const std::size_t block = self->block_samples_ ? self->block_samples_ : count;
    // Callback blocks in order; each is heard one block after the one before.
    for (std::size_t at = 0, k = 0; at < count; at += block, ++k) {
      const auto later = self->buffer_duration_ + self->block_duration_ * std::int64_t(k);
      self->out_(samples + at, std::min(block, count - at), OutputTiming{now, now + later});
    }
  }

  // SDL marks an unplugged device stopped and feeds it silence; report the
  // loss once, as the other hosts do.
  void watch() {
    std::unique_lock lock(watch_mutex_);
    bool raised = false;
    while (!closing_) {
      watch_wake_.wait_for(lock, std::chrono::milliseconds(raised ? 100 : 10));
      if (closing_) return;
      if (!raised) {
        if (const pid_t tid = callback_thread_.load(std::memory_order_acquire); tid != 0) {
          // The bus may take a moment: the stream's closing waits for it, not the callback.
          lock.unlock();
          raise_audio_thread(tid);
          lock.lock();
          raised = true;
          if (closing_) return;
        }
      }
      bool stopped = false;
      {
        std::lock_guard sdl(sdl_lock());
        stopped = sdl_api().SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED;
      }
      if (stopped) {
        if (error_) error_("device lost");
        return;
      }
    }
  }

  std::shared_ptr<SdlAudio> sdl_;
  bool capture_;
  TimedOutputCallback out_;
  InputCallback in_;
  std::chrono::nanoseconds buffer_duration_{0};
  std::chrono::nanoseconds block_duration_{0};
  std::size_t block_samples_ = 0;
  ErrorCallback error_;
  SDL_AudioDeviceID device_ = 0;
  bool lost_ = false;
  std::atomic<pid_t> callback_thread_{0};
  std::mutex watch_mutex_;
  std::condition_variable watch_wake_;
  bool closing_ = false;
  std::thread watcher_;
};

class SdlDevice : public Device {
 public:
  SdlDevice(std::shared_ptr<SdlAudio> sdl, bool capture, DeviceConfig config)
      : sdl_(std::move(sdl)), capture_(capture), config_(config) {}
  std::expected<DeviceConfig, std::string> default_output_config() override {
    if (capture_) return std::unexpected(std::string("not an output device"));
    return config_;
  }
  std::expected<DeviceConfig, std::string> default_input_config() override {
    if (!capture_) return std::unexpected(std::string("not an input device"));
    return config_;
  }
  std::string name() const override {
    if (capture_) return {};
    std::lock_guard lock(sdl_lock());
    DefaultInfo fresh;
    return default_info(false, fresh).name;
  }
  std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(
      const StreamParams& params, OutputCallback data, ErrorCallback error) override {
    return build_timed_output_stream(
        params, [data = std::move(data)](float* s, std::size_t n, const OutputTiming&) { data(s, n); },
        std::move(error));
  }
  std::expected<std::unique_ptr<Stream>, std::string> build_timed_output_stream(
      const StreamParams& params, TimedOutputCallback data, ErrorCallback error) override {
    if (capture_) return std::unexpected(std::string("not an output device"));
    auto s = std::make_unique<SdlStream>(sdl_, false, std::move(data), InputCallback{}, std::move(error));
    if (auto r = s->open(params); !r) return std::unexpected(r.error());
    return s;
  }
  std::expected<std::unique_ptr<Stream>, std::string> build_input_stream(
      const StreamParams& params, InputCallback data, ErrorCallback error) override {
    if (!capture_) return std::unexpected(std::string("not an input device"));
    auto s = std::make_unique<SdlStream>(sdl_, true, TimedOutputCallback{}, std::move(data), std::move(error));
    if (auto r = s->open(params); !r) return std::unexpected(r.error());
    return s;
  }

 private:
  std::shared_ptr<SdlAudio> sdl_;
  bool capture_;
  DeviceConfig config_;
};

class SdlHost : public Host {
 public:
  explicit SdlHost(std::shared_ptr<SdlAudio> sdl) : sdl_(std::move(sdl)) {}
  std::shared_ptr<Device> default_output_device() override { return device(false); }
  std::shared_ptr<Device> default_input_device() override { return device(true); }

 private:
  // A device the driver lists with its format is taken as it is; otherwise
  // the default counts as present only when it opens. While this process
  // plays on the default output, that output is present as it was opened.
  // A sound server's listing of its output is taken only once the default
  // opens.
  std::shared_ptr<Device> device(bool capture) {
    std::optional<DeviceConfig> config;
    {
      std::lock_guard lock(sdl_lock());
      if (!real_driver()) return nullptr;
      if (!capture && open_outputs().any_playing()) config = open_outputs().config;
      if (!config) {
        const auto reported = reported_config(capture);
        if (capture || !server_driver()) config = reported;
        if (!config) {
          const auto opened = probe_default(capture);
          if (opened) config = reported ? reported : opened;
        }
      }
    }
    if (!config) return nullptr;
    return std::make_shared<SdlDevice>(sdl_, capture, *config);
  }

  std::shared_ptr<SdlAudio> sdl_;
};

class EmptyHost : public Host {
 public:
  std::shared_ptr<Device> default_output_device() override { return nullptr; }
  std::shared_ptr<Device> default_input_device() override { return nullptr; }
};

bool driver_is_real() {
  std::lock_guard lock(sdl_lock());
  return real_driver();
}

}  // namespace

std::shared_ptr<Host> make_sdl_host() {
  auto sdl = std::make_shared<SdlAudio>();
  if (!sdl->ok() || !driver_is_real()) return nullptr;
  auto host = std::make_shared<SdlHost>(sdl);
  if (!host->default_output_device()) return nullptr;
  return host;
}

std::shared_ptr<Host> make_empty_host() { return std::make_shared<EmptyHost>(); }

std::shared_ptr<Host> default_host() {
  // One host for every engine and check of the process while any of them
  // lives: they share SDL's audio instead of each starting and stopping it.
  static std::mutex mutex;
  static std::weak_ptr<Host> shared;
  std::lock_guard lock(mutex);
  if (auto host = shared.lock()) return host;
  std::shared_ptr<Host> host = make_sdl_host();
  if (!host) return make_empty_host();
  shared = host;
  return host;
}

}  // namespace quillmoor::audio::host
