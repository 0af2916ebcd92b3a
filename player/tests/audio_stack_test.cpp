// The player's sound on real sound stacks started by the test.

#include "../../quillmoor-audio/tests/sound_servers.h"
#include "audio_support.h"

namespace player::audio::testing {
namespace {

namespace st = quillmoor::audio::sound_testing;

class AudioStack : public AudioTest {};

TEST_F(AudioStack, AlsaDefaultThatListsNoDeviceNorFormatOpensAtTheWantedRate) {
  st::AlsaPipe device;
  auto out = AudioOut::open();
  ASSERT_TRUE(out) << "the default opens although ALSA lists nothing";
  EXPECT_EQ(out->sample_rate(), 48000u);
  EXPECT_EQ(out->device_name(), "audio");
  // The stream runs: the device is given a second of it.
  EXPECT_EQ(device.next(st::AlsaPipe::kRate * 2 * st::AlsaPipe::kChannels).size(),
            std::size_t(st::AlsaPipe::kRate) * 2 * st::AlsaPipe::kChannels);
}

TEST_F(AudioStack, PulseAudioSinkHearsAClip) {
  st::PulseServer server;
  ASSERT_TRUE(server.ready());
  auto out = AudioOut::open();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->device_name(), "Null Output");
  // 500 Hz for five seconds, kept in step with the timeline as the frame loop does.
  const auto p = project({clip("c1", kSwitch, 0.0, 5.6)});
  out->start(0);
  const auto heard = server.record_tone(0.25, [&] { out->sync(p, *resolver_, offline_, out->time()); });
  EXPECT_TRUE(offline_.empty());
  quillmoor::test::TempDir scratch;
  const auto f = st::sox_frequency(heard, 48000, scratch.path());
  ASSERT_TRUE(f) << "the sink's monitor heard nothing";
  EXPECT_NEAR(*f, 500.0, 2.0);
}

}  // namespace
}  // namespace player::audio::testing
