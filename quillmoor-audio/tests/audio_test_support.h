/*
 * Shared helpers for the audio tests: temporary folders, shell commands, raw and WAV files, and a
 * mixer on a virtual host. Tests make their input with sox or libsndfile, run it through the mixer
 * or an effect, and compare with samples read back independently as floats.
 */
#pragma once

#include <sndfile.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmoor/audio/host/virtual_host.h"
#include "quillmoor/audio/mixer/mixer.h"

namespace quillmoor::audio::testing {

namespace fs = std::filesystem;

// A fresh folder for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in place, so it needs a writable buffer, and the template must
    // end with them.
    std::string tmpl = (fs::temp_directory_path() / "qm-audio-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // Taking an error code keeps remove_all from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Gives the wait status from system: 0 means success, but an exit code of 1 shows up as 256 on
// Linux.
inline int run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()); }

// Standard output of a command with trailing newlines and spaces cut off. The result is empty if
// the pipe can't be opened, and the exit status is dropped.
inline std::string capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline void write_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::vector<unsigned char> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Raw little-endian bytes turned into a WAV by sox.
inline void sox_from_raw(const std::string& raw, const std::string& wav, int rate, int channels,
                         const std::string& encoding, int bits) {
  const std::string cmd = "sox -t raw -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -e " +
                          encoding + " -b " + std::to_string(bits) + " -L '" + raw + "' '" + wav + "'";
  // A fatal assertion returns from the function it stands in, which must therefore return void.
  // The calling test itself carries on.
  ASSERT_EQ(run(cmd), 0) << cmd;
}

// Low byte first on any machine: -2 becomes 0xFE, 0xFF.
inline std::vector<unsigned char> le16(const std::vector<std::int16_t>& v) {
  std::vector<unsigned char> out;
  for (auto s : v) {
    out.push_back(std::uint16_t(s) & 0xFF);
    out.push_back(std::uint16_t(s) >> 8);
  }
  return out;
}

// Every sample of a file as floats, read by libsndfile.
inline std::vector<float> sndfile_samples(const std::string& path, SF_INFO* info_out = nullptr) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  // libsndfile counts a frame as one sample per channel, so the interleaved buffer needs frames
  // times channels.
  std::vector<float> out(std::size_t(info.frames * info.channels));
  sf_read_float(f, out.data(), sf_count_t(out.size()));
  sf_close(f);
  if (info_out) *info_out = info;
  return out;
}

inline void sndfile_write_float(const std::string& path, int rate, const std::vector<float>& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  sf_write_float(f, samples.data(), sf_count_t(samples.size()));
  sf_close(f);
}

// A mixer on a virtual host with one session.
struct Rig {
  explicit Rig(host::VirtualHost::Options o = {}, MixerTestSeams seams = {})
      : host(host::VirtualHost::create(o)), mixer(host, seams) {}
  std::string open(std::optional<SessionConfig> config = std::nullopt) {
    auto id = mixer.create_session(config);
    // An EXPECT is used because this function returns a value; after a failure the caller gets an
    // empty id.
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error());
    return id.value_or("");
  }
  // Must stay declared before mixer, which is constructed from it and so is destroyed first.
  std::shared_ptr<host::VirtualHost> host;
  AudioMixer mixer;
};

}  // namespace quillmoor::audio::testing
