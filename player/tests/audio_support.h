#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "audio/output.h"
#include "log.h"
#include "media/resolver.h"
#include "quillmoor/audio/host/virtual_host.h"
#include "strandel/model.h"
#include "support/run_command.h"
#include "support/test_support.h"

// Audio fixtures made by ffmpeg, a media root they are staged in, and a
// virtual output pumped by hand as the frame loop would drive it.
namespace player::audio::testing {

namespace fs = std::filesystem;
namespace host = quillmoor::audio::host;

// Staged names of the fixtures.
// Short enough that a voice's thread decodes all of it into its ring and
// ends, so that no thread holds a ring while a test pumps.
inline const std::string kStereo = std::string(64, 'a') + ".wav";  // L 1 kHz, R the same at half level, 0.9 s
inline const std::string kMono = std::string(64, 'b') + ".wav";    // 1 kHz, 0.9 s
inline const std::string kSwitch = std::string(64, 'c') + ".wav";  // 500 Hz for 5 s, then 1 kHz for 0.6 s

// Interleaved float samples of a file, as ffmpeg decodes it.
inline std::vector<float> raw_samples(const fs::path& file, int channels) {
  const auto raw = file.string() + ".raw";
  const auto r = quillmoor::testing::run_command("ffmpeg -nostdin -v error -y -i '" + file.string() + "' -ac " +
                                                 std::to_string(channels) + " -f f32le '" + raw + "' 2>&1");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::ifstream in(raw, std::ios::binary);
  std::vector<float> out(fs::file_size(raw) / sizeof(float));
  in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size() * sizeof(float)));
  return out;
}

// Positive zero crossings a second of one channel of interleaved audio.
inline double frequency(const std::vector<float>& samples, int channels, std::size_t from, std::size_t frames,
                        double rate) {
  std::size_t crossings = 0;
  std::optional<std::size_t> first, last;
  for (std::size_t i = from + 1; i < from + frames; ++i) {
    if (samples[(i - 1) * channels] < 0 && samples[i * channels] >= 0) {
      ++crossings;
      if (!first) first = i;
      last = i;
    }
  }
  if (crossings < 2) return 0;
  return double(crossings - 1) * rate / double(*last - *first);
}

// Log lines of the player's main target while the tap lives.
class LogTap {
 public:
  LogTap() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    sink_->set_pattern("%v");
    log::main().sinks().push_back(sink_);
  }
  ~LogTap() { std::erase(log::main().sinks(), sink_); }
  std::size_t count(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& l : sink_->last_formatted()) n += l.find(line) != std::string::npos;
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

class AudioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new quillmoor::test::TempDir;
    const auto make = [](const std::string& graph, const std::string& name) {
      const auto r = quillmoor::testing::run_command("ffmpeg -nostdin -v error -filter_complex '" + graph +
                                                     "' -c:a pcm_f32le '" + (files_->path() / name).string() +
                                                     "' 2>&1");
      ASSERT_EQ(r.exit_code, 0) << r.out;
    };
    make("sine=f=1000:r=48000:d=0.9,pan=stereo|c0=c0|c1=0.5*c0", kStereo);
    make("sine=f=1000:r=48000:d=0.9", kMono);
    make("sine=f=500:r=48000:d=5[a];sine=f=1000:r=48000:d=0.6[b];[a][b]concat=n=2:v=0:a=1,pan=stereo|c0=c0|c1=c0",
         kSwitch);
  }
  static void TearDownTestSuite() { delete files_; }

  void SetUp() override {
    ::setenv("QUILLMOOR_MEDIA_ROOT", root_.path().c_str(), 1);
    for (const auto& name : {kStereo, kMono, kSwitch}) fs::copy_file(files_->path() / name, root_.path() / name);
    auto r = media::Resolver::create();
    ASSERT_TRUE(r) << r.error();
    resolver_.emplace(std::move(*r));
  }

  static fs::path fixture(const std::string& name) { return files_->path() / name; }

  static strandel::model::Clip clip(const std::string& id, const std::string& file, double start, double duration) {
    strandel::model::Clip c;
    c.id = id;
    c.type = "audio";
    c.file = file;
    c.start_time = start;
    c.duration = duration;
    return c;
  }
  static strandel::model::Project project(std::vector<strandel::model::Clip> clips, std::string track = "a1") {
    strandel::model::Project p;
    strandel::model::Track t;
    t.id = std::move(track);
    t.type = strandel::model::TrackType::audio;
    t.clips = std::move(clips);
    p.timeline.tracks.push_back(std::move(t));
    return p;
  }

  static host::VirtualHost::Options device(std::uint32_t rate = 48000, std::uint32_t channels = 2,
                                           std::chrono::microseconds latency = {}) {
    host::VirtualHost::Options o;
    o.output_config = {channels, rate};
    o.output_name = "Virtuele uitgang";
    o.output_latency = latency;
    return o;
  }

  // Waits until every voice's thread has decoded its whole file and ended.
  static void settle(AudioOut& out) {
    std::lock_guard lock(out.shared().mutex);
    for (auto& voice : out.shared().mixer.voices) {
      while (true) {
        {
          std::lock_guard ring(voice.ring->mutex);
          if (voice.ring->inner.finished) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  // One device buffer once the voices have settled.
  std::vector<float> pump(host::VirtualHost& h, AudioOut& out) {
    settle(out);
    return h.pump(1);
  }

  // Plays `project` from `from` for `frames` output frames, syncing before
  // every buffer as the frame loop does. Returns the device's samples.
  std::vector<float> play(host::VirtualHost& h, AudioOut& out, const strandel::model::Project& p, double from,
                          std::uint64_t frames) {
    out.start(from);
    std::vector<float> got;
    const std::size_t channels = std::max<std::uint32_t>(h.options().output_config.channels, 1);
    while (got.size() < frames * channels) {
      out.sync(p, *resolver_, offline_, out.time());
      auto buffer = pump(h, out);
      got.insert(got.end(), buffer.begin(), buffer.end());
    }
    return got;
  }

  static inline quillmoor::test::TempDir* files_ = nullptr;
  quillmoor::test::TempDir root_;
  std::optional<media::Resolver> resolver_;
  std::vector<std::string> offline_;
};

}  // namespace player::audio::testing
