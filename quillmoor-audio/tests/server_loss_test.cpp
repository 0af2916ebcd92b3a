// The engine when its sound server goes away and comes back: device checks
// tell the truth, and a new session plays once the server is there again.

#include "audio_test_support.h"
#include "sound_servers.h"

namespace quillmoor::audio::testing {
namespace {

namespace st = sound_testing;
using namespace std::chrono_literals;

std::string play_note(AudioMixer& mixer) {
  auto id = mixer.create_session(SessionConfig{std::nullopt, 1024u});
  EXPECT_TRUE(id.has_value()) << id.error();
  if (!id) return {};
  EXPECT_TRUE(mixer.create_synth_track(*id, "lead", "wavetable"));
  EXPECT_TRUE(mixer.synth_note_on(*id, "lead", 69, 0.8));
  EXPECT_TRUE(mixer.play(*id));
  return *id;
}

void expect_note_heard(st::SoundServer& server) {
  TempDir scratch;
  const auto f = st::sox_frequency(server.record_tone(0.25), 48000, scratch.path());
  ASSERT_TRUE(f) << "the sink's monitor heard nothing";
  EXPECT_NEAR(*f, 440.0, 2.0);
}

// A fresh check, as the health route makes one.
bool device_reported() { return AudioMixer().available(); }

// Until the check says no device; false when it never does.
bool wait_for_no_device() {
  const auto until = std::chrono::steady_clock::now() + st::kPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (!device_reported()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(SoundServerLoss, ChecksSayNoDeviceWhileTheServerIsGoneAndANewSessionPlaysWhenItIsBack) {
  st::PulseServer server;
  ASSERT_TRUE(server.ready());
  AudioMixer mixer;
  const auto id = play_note(mixer);
  ASSERT_FALSE(id.empty());
  ::testing::internal::CaptureStderr();
  server.kill();
  // The session still holds its stream, silent now.
  EXPECT_TRUE(wait_for_no_device()) << "a device is reported although the server is gone";
  EXPECT_FALSE(mixer.create_session().has_value());
  mixer.destroy_session(id);
  EXPECT_FALSE(device_reported()) << "a device is reported although the server is gone";
  ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(server.start());
  EXPECT_TRUE(device_reported());
  ASSERT_FALSE(play_note(mixer).empty());
  expect_note_heard(server);
}

TEST(SoundServerLoss, AnEngineMadeWhileTheServerIsAbsentPlaysOnceItStarts) {
  st::PulseServer server;
  ASSERT_TRUE(server.ready());
  server.kill();
  AudioMixer mixer;
  EXPECT_FALSE(mixer.available());
  EXPECT_EQ(mixer.create_session().error(), "no default output device");
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(mixer.available());
  ASSERT_FALSE(play_note(mixer).empty());
  expect_note_heard(server);
}

}  // namespace
}  // namespace quillmoor::audio::testing
