// The engine on real sound stacks: ALSA without a server, PulseAudio and
// PipeWire, each started by the test. No sound card is needed.

#include "audio_test_support.h"
#include "quillmoor/audio/host/sdl_host.h"
#include "quillmoor/audio/mixer/wav.h"
#include "sound_servers.h"

namespace quillmoor::audio::testing {
namespace {

namespace st = sound_testing;
using namespace std::chrono_literals;

// Note 69 of a synth track, playing.
std::string play_note(AudioMixer& mixer, const SessionConfig& config = {}) {
  auto id = mixer.create_session(config);
  EXPECT_TRUE(id.has_value()) << id.error();
  if (!id) return {};
  EXPECT_TRUE(mixer.create_synth_track(*id, "lead", "wavetable"));
  EXPECT_TRUE(mixer.synth_note_on(*id, "lead", 69, 0.8));
  EXPECT_TRUE(mixer.play(*id));
  return *id;
}

TEST(SoundStacks, AlsaDefaultThatListsNoDeviceNorFormatPlaysTheNote) {
  st::AlsaPipe device;  // outlives the engine, which writes into it
  TempDir scratch;
  auto host = host::make_sdl_host();
  ASSERT_TRUE(host) << "the default opens although ALSA lists nothing";
  AudioMixer mixer(host);
  EXPECT_TRUE(mixer.available());
  const auto id = play_note(mixer);
  ASSERT_FALSE(id.empty());
  // The wanted rate, which the device accepted.
  EXPECT_EQ(mixer.get_state(id)->sample_rate, 48000u);
  const auto bytes = device.next(2 * st::AlsaPipe::kRate * 2 * st::AlsaPipe::kChannels);
  const auto left = st::channel_of(bytes, st::AlsaPipe::kChannels);
  const auto f = st::sox_frequency(left, st::AlsaPipe::kRate, scratch.path());
  ASSERT_TRUE(f) << "no sound in two seconds of the device's stream";
  EXPECT_NEAR(*f, 440.0, 2.0);
  mixer.destroy_session(id);
}

TEST(SoundStacks, ADeviceCheckWhileASessionPlaysAnswersFromItsStreamInsteadOfOpeningTheDevice) {
  st::AlsaPipe device;
  auto host = host::make_sdl_host();
  ASSERT_TRUE(host);
  // Nothing open: the default, which names no format, is opened for a moment
  // and takes the wanted rate.
  EXPECT_EQ(host->default_output_device()->default_output_config()->sample_rate, 48000u);
  AudioMixer mixer(host);
  auto id = mixer.create_session(SessionConfig{44100u, std::nullopt});
  ASSERT_TRUE(id) << id.error();
  // While the session holds it, checks answer the session's format.
  EXPECT_EQ(host->default_output_device()->default_output_config()->sample_rate, 44100u);
  AudioMixer health;
  EXPECT_TRUE(health.available());
  mixer.destroy_session(*id);
  EXPECT_EQ(host->default_output_device()->default_output_config()->sample_rate, 48000u);
}

TEST(SoundStacks, AlsaDefaultThatDoesNotOpenIsNoDevice) {
  TempDir home;
  std::ofstream(home.file(".asoundrc")) << "pcm.!default { type hw card 29 }\n";
  st::use_alsa_config_of(home.path());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(host::make_sdl_host());
  AudioMixer mixer;
  EXPECT_FALSE(mixer.available());
  EXPECT_EQ(mixer.create_session().error(), "no default output device");
  // Saying so is the caller's: ALSA's own account of the failed open stays off standard error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A session plays on the server's default sink, and its monitor holds the note.
void expect_note_heard(st::SoundServer& server) {
  TempDir scratch;
  AudioMixer mixer;
  EXPECT_TRUE(mixer.available());
  // A larger buffer rides out a busy machine without gaps.
  const auto id = play_note(mixer, SessionConfig{std::nullopt, 1024u});
  ASSERT_FALSE(id.empty());
  const auto recorded = server.record_tone(0.25);
  const auto f = st::sox_frequency(recorded, 48000, scratch.path());
  ASSERT_TRUE(f) << "the sink's monitor heard nothing";
  EXPECT_NEAR(*f, 440.0, 2.0);
}

// A recording from the server's null source holds silence, and no stream
// error is reported.
void expect_silence_recorded() {
  TempDir dir;
  const std::string path = dir.file("take.wav");
  AudioMixer mixer;
  auto id = mixer.create_session();
  ASSERT_TRUE(id.has_value()) << id.error();
  const std::uint32_t rate = mixer.get_state(*id)->sample_rate;
  ::testing::internal::CaptureStderr();
  auto started = mixer.start_recording(*id, "take", path, 0);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(mixer.get_state(*id)->is_recording);
  // Half a second of input reaches the file.
  const std::uintmax_t wanted = WavWriter::kHeaderBytes + std::uintmax_t(rate) / 2 * 4;
  const auto until = std::chrono::steady_clock::now() + st::kPatience;
  std::error_code ec;
  while (fs::file_size(path, ec) < wanted && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  auto result = mixer.stop_recording(*id);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(errors, "");
  EXPECT_GE(result->frames, rate / 2);
  const auto bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), WavWriter::kHeaderBytes + std::size_t(result->frames) * 4);
  const auto header = wav_float_header(rate, result->frames);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
  EXPECT_TRUE(std::all_of(bytes.begin() + WavWriter::kHeaderBytes, bytes.end(), [](unsigned char b) { return b == 0; }))
      << "the null source is silent";
}

TEST(SoundStacks, PulseAudioSinkHearsTheSession) {
  st::PulseServer server;
  ASSERT_TRUE(server.ready());
  expect_note_heard(server);
}

TEST(SoundStacks, PulseAudioNullSourceRecordsSilence) {
  st::PulseServer server;
  ASSERT_TRUE(server.ready());
  expect_silence_recorded();
}

// What pages do at once, each on a thread of its own: a health check, a
// session opened and closed, and a host of its own started and stopped
// around a session. Answers how many engines found no device or no session.
int build_and_drop_engines_on_three_threads(int rounds) {
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int kind = 0; kind < 3; ++kind) {
    threads.emplace_back([&, kind] {
      for (int i = 0; i < rounds; ++i) {
        auto mixer = kind == 2 ? std::make_unique<AudioMixer>(host::make_sdl_host()) : std::make_unique<AudioMixer>();
        if (!mixer->available()) ++failed;
        if (kind == 0) continue;
        auto session = mixer->create_session();
        if (!session) {
          ++failed;
          continue;
        }
        EXPECT_TRUE(mixer->create_synth_track(*session, "t", "fm"));
        mixer->destroy_session(*session);
      }
    });
  }
  for (auto& t : threads) t.join();
  return failed.load();
}

TEST(SoundStacks, EnginesBuiltAndDroppedOnThreeThreadsBesideAPlayingSession) {
  st::PulseServer server;
  ASSERT_TRUE(server.ready());
  // With nothing else holding the device layer, each engine may be the one
  // that starts or stops it.
  EXPECT_EQ(build_and_drop_engines_on_three_threads(15), 0);
  AudioMixer player;
  const auto id = play_note(player, SessionConfig{std::nullopt, 1024u});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(build_and_drop_engines_on_three_threads(15), 0);
  // The first session played on throughout and still does.
  EXPECT_TRUE(player.get_state(id)->is_playing);
  TempDir scratch;
  const auto f = st::sox_frequency(server.record_tone(0.25), 48000, scratch.path());
  ASSERT_TRUE(f) << "the sink's monitor heard nothing";
  EXPECT_NEAR(*f, 440.0, 2.0);
}

TEST(SoundStacks, PipeWireSinkHearsTheSessionAndItsNullSourceRecordsSilence) {
  st::PipeWireServer server;
  ASSERT_TRUE(server.ready());
  expect_note_heard(server);
  expect_silence_recorded();
}

}  // namespace
}  // namespace quillmoor::audio::testing
