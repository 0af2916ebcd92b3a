/*
 * Exercises session handling in the mixer against a virtual host, so device faults and the passage
 * of audio are under the test's control. Host options decide whether a session can open and at
 * what rate. Once one is open, each pump draws output buffers from it, and that is what moves the
 * position of a playing session. Results come back as values or error strings, and the tests pin
 * those strings and the JSON text exactly, so a change of wording or key order fails here.
 */
#include "audio_test_support.h"
#include "quillmoor/audio/host/sdl_host.h"

namespace quillmoor::audio::testing {
namespace {

TEST(Sessions, IdsCountUpAndAreNeverReused) {
  Rig rig;
  EXPECT_EQ(rig.open(), "sess-1");
  EXPECT_EQ(rig.open(), "sess-2");
  rig.mixer.destroy_session("sess-1");
  // Only one session is live here, yet the next number is 3: numbering follows sessions ever
  // opened, not those still open.
  EXPECT_EQ(rig.open(), "sess-3");
  // Unknown and repeated destroys succeed and do nothing.
  rig.mixer.destroy_session("sess-1");
  rig.mixer.destroy_session("nope");
  EXPECT_FALSE(rig.mixer.get_state("sess-1").has_value());
  EXPECT_TRUE(rig.mixer.get_state("sess-2").has_value());
  // A second handle numbers its own sessions.
  AudioMixer other(rig.host);
  EXPECT_EQ(other.create_session().value(), "sess-1");
}

TEST(Sessions, DeviceFailuresAreReportedAndChangeNothing) {
  struct Case {
    host::VirtualHost::Options options;
    std::string message;
  };
  std::vector<Case> cases(4);
  cases[0].options.output_present = false;
  cases[0].message = "no default output device";
  cases[1].options.output_config_error = "busy";
  cases[1].message = "output config: busy";
  cases[2].options.build_output_error = "bad format";
  cases[2].message = "build output: bad format";
  cases[3].options.play_output_error = "refused";
  cases[3].message = "output play: refused";
  for (const auto& c : cases) {
    // A new rig for each case gives a new mixer, so the check for "sess-1" below can't be
    // disturbed by earlier cases.
    Rig rig(c.options);
    auto id = rig.mixer.create_session();
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), c.message);
    // Matters most for the "refused" case, where the failure comes at the play step: no stream may
    // be left running.
    EXPECT_EQ(rig.host->playing_output_streams(), 0u);
    // Once the device works, numbering starts at 1: the failure consumed nothing.
    rig.host->set_options({});
    EXPECT_EQ(rig.open(), "sess-1");
  }
}

TEST(Sessions, AvailableFollowsTheDevice) {
  auto host = host::VirtualHost::create();
  AudioMixer mixer(host);
  EXPECT_TRUE(mixer.available());
  host::VirtualHost::Options o;
  o.output_config_error = "gone";
  host->set_options(o);
  EXPECT_FALSE(mixer.available());
  // Clears the config error first, so the missing device alone accounts for the next false.
  o = {};
  o.output_present = false;
  host->set_options(o);
  EXPECT_FALSE(mixer.available());
  AudioMixer none(host::make_empty_host());
  EXPECT_FALSE(none.available());
  EXPECT_EQ(none.create_session().error(), "no default output device");
}

TEST(Sessions, StreamUsesDefaultRateOrConfigAndA256FrameBuffer) {
  host::VirtualHost::Options o;
  o.output_config = {2, 44100};
  Rig rig(o);
  auto a = rig.open();
  EXPECT_EQ(rig.mixer.get_state(a)->sample_rate, 44100u);
  // One buffer is 256 frames of two interleaved channels, so 512 samples.
  EXPECT_EQ(rig.host->pump(1).size(), 256u * 2);
  rig.mixer.destroy_session(a);
  // A config with both fields empty falls back to the device's 44100, as opening without one does.
  auto b = rig.open(SessionConfig{});
  EXPECT_EQ(rig.mixer.get_state(b)->sample_rate, 44100u);
  rig.mixer.destroy_session(b);
  auto c = rig.open(SessionConfig{96000u, 128u});
  EXPECT_EQ(rig.mixer.get_state(c)->sample_rate, 96000u);
  EXPECT_EQ(rig.host->pump(1).size(), 128u * 2);
}

TEST(Sessions, FreshStateAndUnknownSession) {
  Rig rig;
  auto id = rig.open();
  auto st = rig.mixer.get_state(id).value();
  EXPECT_FALSE(st.is_playing);
  EXPECT_FALSE(st.is_recording);
  EXPECT_EQ(st.position_sec, 0.0);
  EXPECT_EQ(to_json(st).dump(),
            R"({"isPlaying":false,"isRecording":false,"positionSec":0.0,"recordingTrackId":null,"sampleRate":48000})");
  EXPECT_EQ(rig.mixer.get_state("sess-9").error(), "session not found: sess-9");
  EXPECT_EQ(rig.mixer.get_meters("sess-9").error(), "session not found: sess-9");
  EXPECT_EQ(rig.mixer.play("x y").error(), "session not found: x y");
  EXPECT_EQ(rig.mixer.remove_track("sess-9", "a").error(), "session not found: sess-9");
  // The file doesn't exist either, but the unknown session is the error reported.
  EXPECT_EQ(rig.mixer.load_track("sess-9", "a", "/nonexistent.wav").error(), "session not found: sess-9");
  EXPECT_EQ(rig.mixer.stop_recording("sess-9").error(), "session not found: sess-9");
  auto meters = rig.mixer.get_meters(id).value();
  EXPECT_EQ(to_json(meters).dump(), R"({"inputPeak":0.0,"master":{"peak":0.0,"rms":0.0},"tracks":{}})");
}

TEST(Sessions, OutputLossIsReportedAndTheSessionStays) {
  Rig rig;
  auto id = rig.open();
  ::testing::internal::CaptureStderr();
  rig.host->lose_output_device();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[mixer] output stream error: device lost\n");
  EXPECT_TRUE(rig.host->pump(1).empty());
  EXPECT_TRUE(rig.mixer.get_state(id).has_value());
  // Transport belongs to the session, so play still succeeds after the output is lost.
  EXPECT_TRUE(rig.mixer.play(id).has_value());
}

TEST(Sessions, TransportMovesPositionAsAsked) {
  Rig rig;
  auto id = rig.open();
  ASSERT_TRUE(rig.mixer.play(id, 1.5));
  EXPECT_EQ(rig.mixer.get_state(id)->position_sec, 1.5);
  rig.host->pump(1);
  // 1.5 s at 48000 is frame 72000, and one buffer brings it to 72256.
  EXPECT_EQ(rig.mixer.get_state(id)->position_sec, (72000.0 + 256) / 48000);
  ASSERT_TRUE(rig.mixer.stop(id));
  ASSERT_TRUE(rig.mixer.stop(id));
  // Buffers pumped while stopped leave the position alone.
  rig.host->pump(3);
  EXPECT_EQ(rig.mixer.get_state(id)->position_sec, (72000.0 + 256) / 48000);
  // Without a start position, play resumes at frame 72256, so the next buffer ends at 72512.
  ASSERT_TRUE(rig.mixer.play(id));
  rig.host->pump(1);
  EXPECT_EQ(rig.mixer.get_state(id)->position_sec, (72000.0 + 512) / 48000);
  ASSERT_TRUE(rig.mixer.stop(id));
  // A negative target is accepted and lands at 0.
  ASSERT_TRUE(rig.mixer.seek(id, -3));
  auto st = rig.mixer.get_state(id).value();
  EXPECT_EQ(st.position_sec, 0.0);
  EXPECT_FALSE(st.is_playing);
}

}  // namespace
}  // namespace quillmoor::audio::testing
