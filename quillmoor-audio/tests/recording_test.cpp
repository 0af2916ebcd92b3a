/*
 * Records from a virtual microphone into WAV files and compares the files with the input, sample
 * by sample and through sox, libsndfile and ffprobe. Most tests open a session, start a recording,
 * pump buffers of 256 frames through the host and stop, then check the returned counts against the
 * file: 58 header bytes and 4 bytes a frame. The others make a start fail, stall the writer, fill
 * the disk or drop the session, and check that what was written stays readable and that no input
 * stream stays open.
 */
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>
#include <thread>

#include "audio_test_support.h"

namespace quillmoor::audio::testing {
namespace {

// A pure function of the frame index, so a test can recompute the value expected at any place in a
// file and see exactly which input frames were kept.
float mic(std::uint64_t frame, std::uint32_t channel) {
  // Channel 1 carries something else: only channel 0 is recorded.
  return channel == 0 ? 0.5f * std::sin(float(frame) * 0.0575958653f) : 0.9f;
}

host::VirtualHost::Options stereo_mic() {
  host::VirtualHost::Options o;
  o.input_config = {2, 48000};
  return o;
}

// A float "fmt " chunk with its extension size 0, then "fact" with the frame count.
const std::vector<unsigned char> kHeader48k = {
    'R', 'I', 'F', 'F', 0x32, 0xDC, 0x05, 0x00, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 18, 0, 0, 0,
    0x03, 0x00, 1, 0, 0x80, 0xBB, 0, 0, 0x00, 0xEE, 0x02, 0, 4, 0, 32, 0, 0, 0,
    'f', 'a', 'c', 't', 4, 0, 0, 0, 0x00, 0x77, 0x01, 0x00,
    'd', 'a', 't', 'a', 0x00, 0xDC, 0x05, 0x00};

// What the usual readers say about a file beyond its contents: sox's
// warnings, libsndfile's marked remarks and ffprobe's warnings, one a line.
std::string reader_remarks(const std::string& path) {
  std::string out = capture("sox -V3 '" + path + "' -n 2>&1 | grep -E 'WARN|FAIL'");
  SF_INFO info{};
  if (SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info)) {
    // Zeroed, so the text ends at a null byte and the string_view below stops there.
    char log[8192] = {};
    sf_command(f, SFC_GET_LOG_INFO, log, sizeof log);
    for (std::string_view rest = log; !rest.empty();) {
      // The last line may have no newline. find then gives npos, and the minimum turns that into
      // the length of what is left.
      const auto end = std::min(rest.find('\n'), rest.size());
      if (rest.substr(0, end).find("**") != std::string_view::npos) out += "\n" + std::string(rest.substr(0, end));
      // Skips the newline too, but not past the end, since remove_prefix with more than the size
      // is undefined.
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    sf_close(f);
  } else {
    // There is no handle after a failed open, so the null argument asks libsndfile for the error
    // of that last open.
    out += "\nlibsndfile: " + std::string(sf_strerror(nullptr));
  }
  return out + capture("ffprobe -v warning '" + path + "' 2>&1");
}

TEST(Recording, TwoSecondsFromTheMicrophoneMakeAValidFloatWav) {
  TempDir dir;
  Rig rig(stereo_mic());
  rig.host->set_input_generator(mic);
  auto id = rig.open();
  const auto path = dir.file("take.wav");
  // The last argument is the transport position in seconds. Starting a recording also starts
  // playback from there, as the state below shows.
  ASSERT_TRUE(rig.mixer.start_recording(id, "rec-1", path, 1.0));
  auto st = rig.mixer.get_state(id).value();
  EXPECT_TRUE(st.is_playing);
  EXPECT_TRUE(st.is_recording);
  EXPECT_EQ(st.position_sec, 1.0);
  EXPECT_EQ(st.recording_track_id, "rec-1");
  // A second start is refused before its file is created, and the first recording goes on.
  EXPECT_EQ(rig.mixer.start_recording(id, "rec-2", dir.file("other.wav"), 0).error(), "recording already active");
  EXPECT_FALSE(fs::exists(dir.file("other.wav")));

  rig.host->pump(375);  // 96000 frames
  // The peak is that of channel 0. Had channel 1 been metered too, it would be 0.9.
  EXPECT_FLOAT_EQ(rig.mixer.get_meters(id)->input_peak, 0.5f);
  auto result = rig.mixer.stop_recording(id);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->track_id, "rec-1");
  EXPECT_EQ(result->path, path);
  EXPECT_EQ(result->frames, 96000u);
  EXPECT_EQ(result->duration_sec, 2.0);
  EXPECT_FALSE(result->truncated);
  st = rig.mixer.get_state(id).value();
  EXPECT_FALSE(st.is_playing);
  EXPECT_FALSE(st.is_recording);
  EXPECT_EQ(rig.host->open_input_streams(), 0u);

  const auto bytes = read_bytes(path);
  // 58 header bytes and 96000 samples of 4 bytes give 384058.
  ASSERT_EQ(bytes.size(), 384058u);
  EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 58), kHeader48k);
  EXPECT_EQ(capture("soxi -r '" + path + "'"), "48000");
  EXPECT_EQ(capture("soxi -c '" + path + "'"), "1");
  EXPECT_EQ(capture("soxi -s '" + path + "'"), "96000");
  EXPECT_EQ(capture("soxi -e '" + path + "'"), "Floating Point PCM");
  EXPECT_EQ(reader_remarks(path), "");
  SF_INFO info{};
  const auto samples = sndfile_samples(path, &info);
  ASSERT_EQ(samples.size(), 96000u);
  EXPECT_EQ(info.samplerate, 48000);
  EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
  // Compared exactly: the samples are stored as 32-bit floats and pass through no other format on
  // the way.
  for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], mic(i, 0)) << i;
  // sox decodes the same samples.
  const auto raw = dir.file("take.f32");
  // sox works on 32-bit integers inside, so its floats may differ by rounding, hence the tolerance
  // in the loop below.
  ASSERT_EQ(run("sox '" + path + "' -t f32 -L '" + raw + "'"), 0);
  const auto raw_bytes = read_bytes(raw);
  ASSERT_EQ(raw_bytes.size(), 4u * 96000);
  for (std::size_t i = 0; i < 96000; i += 7) {
    float v;
    std::memcpy(&v, &raw_bytes[4 * i], 4);
    ASSERT_NEAR(v, mic(i, 0), 1e-6) << i;
  }

  EXPECT_EQ(rig.mixer.stop_recording(id).error(), "no recording active");
}

TEST(Recording, StopWithoutRecordingLeavesTransportRunning) {
  Rig rig;
  auto id = rig.open();
  ASSERT_TRUE(rig.mixer.play(id));
  // The failed call must not stop the transport, although a successful stop_recording does.
  EXPECT_EQ(rig.mixer.stop_recording(id).error(), "no recording active");
  EXPECT_TRUE(rig.mixer.get_state(id)->is_playing);
}

TEST(Recording, TransportStopKeepsCapturing) {
  TempDir dir;
  Rig rig;
  rig.host->set_input_generator(mic);
  auto id = rig.open();
  ASSERT_TRUE(rig.mixer.start_recording(id, "r", dir.file("r.wav"), 0));
  rig.host->pump(2);
  // Stopping the transport ends playback only; the recording has its own end, stop_recording.
  ASSERT_TRUE(rig.mixer.stop(id));
  auto st = rig.mixer.get_state(id).value();
  EXPECT_FALSE(st.is_playing);
  EXPECT_TRUE(st.is_recording);
  rig.host->pump(2);
  ASSERT_TRUE(rig.mixer.seek(id, 0.5));
  rig.host->pump(1);
  auto result = rig.mixer.stop_recording(id);
  ASSERT_TRUE(result) << result.error();
  // Two buffers while playing, two while stopped and one after the seek: 1280 frames. The seek
  // moves the transport but leaves neither a gap nor a jump in the file.
  EXPECT_EQ(result->frames, 5u * 256);
  EXPECT_EQ(fs::file_size(dir.file("r.wav")), 58u + 4 * 5 * 256);
}

TEST(Recording, FailedStartsCloseTheMicrophoneTheyOpened) {
  TempDir dir;
  {
    Rig rig;
    auto id = rig.open();
    // The folder does not exist, so creating the file fails. The microphone must be closed again
    // and the transport left stopped.
    EXPECT_TRUE(rig.mixer.start_recording(id, "r", dir.file("no/such/dir.wav"), 0).error().starts_with("create wav: "));
    EXPECT_EQ(rig.host->open_input_streams(), 0u);
    auto st = rig.mixer.get_state(id).value();
    EXPECT_FALSE(st.is_recording);
    EXPECT_FALSE(st.is_playing);
    // On Linux /dev/full can be opened but each write to it fails with "no space left", so this
    // start gets past creating the file and fails in the writer.
    EXPECT_TRUE(rig.mixer.start_recording(id, "r", "/dev/full", 0).error().starts_with("wav writer: "));
    EXPECT_EQ(rig.host->open_input_streams(), 0u);
  }
  {
    MixerTestSeams seams;
    // Makes the writer thread fail to start, which must report and clean up like a failed write.
    seams.fail_writer_thread = true;
    Rig rig({}, seams);
    auto id = rig.open();
    EXPECT_TRUE(rig.mixer.start_recording(id, "r", dir.file("t.wav"), 0).error().starts_with("wav writer: "));
    EXPECT_EQ(rig.host->open_input_streams(), 0u);
    EXPECT_FALSE(rig.mixer.get_state(id)->is_recording);
  }
}

TEST(Recording, InputDeviceErrorsUseTheirOwnTexts) {
  TempDir dir;
  struct Case {
    host::VirtualHost::Options options;
    std::string message;
  };
  // One case for each step of opening the input: finding the device, reading its configuration,
  // building the stream and starting it. The last three put their own prefix before the host's
  // text, so "x" becomes "input config: x".
  std::vector<Case> cases(4);
  cases[0].options.input_present = false;
  cases[0].message = "no default input device";
  cases[1].options.input_config_error = "x";
  cases[1].message = "input config: x";
  cases[2].options.build_input_error = "y";
  cases[2].message = "build input: y";
  cases[3].options.play_input_error = "z";
  cases[3].message = "input play: z";
  for (const auto& c : cases) {
    Rig rig(c.options);
    auto id = rig.open();
    EXPECT_EQ(rig.mixer.start_recording(id, "r", dir.file("x.wav"), 0).error(), c.message);
    EXPECT_EQ(rig.host->open_input_streams(), 0u);
    // A start that fails at the input must not leave playback running.
    EXPECT_FALSE(rig.mixer.get_state(id)->is_playing);
  }
}

TEST(Recording, ReachingTheLengthLimitKeepsAPublishableFile) {
  // At 48000 and 44100 the limit is 600 seconds of samples, for example 48000 * 600 = 28800000. At
  // 96000 that would be 57600000, so a fixed ceiling of 33554368 samples applies instead, about
  // 349.5 seconds.
  EXPECT_EQ(recording_sample_limit(48000), 28800000u);
  EXPECT_EQ(recording_sample_limit(44100), 26460000u);
  EXPECT_EQ(recording_sample_limit(96000), 33554368u);
  TempDir dir;
  MixerTestSeams seams;
  seams.recording_sample_limit = 1000;
  Rig rig({}, seams);
  rig.host->set_input_generator(mic);
  auto id = rig.open();
  const auto path = dir.file("long.wav");
  ASSERT_TRUE(rig.mixer.start_recording(id, "r", path, 0));
  // Ten buffers offer 2560 frames. The limit of 1000 falls inside the fourth buffer (frames 768 to
  // 1023), so that buffer has to be cut, not dropped or kept whole.
  rig.host->pump(10);
  auto result = rig.mixer.stop_recording(id);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->truncated);
  EXPECT_EQ(result->frames, 1000u);
  EXPECT_EQ(fs::file_size(path), 58u + 4000);
  EXPECT_EQ(capture("soxi -s '" + path + "'"), "1000");
  const auto samples = sndfile_samples(path);
  ASSERT_EQ(samples.size(), 1000u);
  EXPECT_EQ(samples[999], mic(999, 0));
}

TEST(Recording, ATakeWhoseWriterFellBehindKeepsWhatWasWrittenAndSaysWhatWasLost) {
  TempDir dir;
  MixerTestSeams seams;
  // A shared pointer, so the test can still clear the flag after the seams have been handed to the
  // rig.
  seams.writer_stalled = std::make_shared<std::atomic<bool>>(true);
  Rig rig(stereo_mic(), seams);
  rig.host->set_input_generator(mic);
  auto id = rig.open();
  const auto path = dir.file("stalled.wav");
  ASSERT_TRUE(rig.mixer.start_recording(id, "r", path, 0));
  // Three seconds arrive while the disk stands still; two fit the queue.
  rig.host->pump(563);
  // From here the writer empties the queue. The wait below ends once the file is within 8192
  // bytes, or 2048 samples, of the two queued seconds.
  seams.writer_stalled->store(false);
  // Once the disk has caught up, the input that follows is kept again.
  std::error_code ec;
  while (fs::file_size(path, ec) < 58u + 4u * 96000 - 8192) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // These ten buffers are 2560 frames, which the drained queue can take whole. Pumped earlier,
  // some of them might be lost as well and the exact counts below would not hold.
  rig.host->pump(10);
  auto result = rig.mixer.stop_recording(id);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->truncated);
  const std::uint32_t offered = 573 * 256;
  EXPECT_EQ(result->frames + result->lost_frames, offered);
  // 563 buffers are 144128 frames and the queue holds 96000, so 48128 are lost. Of the 146688
  // offered, 98560 remain.
  EXPECT_EQ(result->lost_frames, 563u * 256 - 96000);
  // The duration follows the frames in the file, not the time that passed while recording.
  EXPECT_DOUBLE_EQ(result->duration_sec, result->frames / 48000.0);
  // A valid file of every sample that was written: the first two seconds,
  // then what came after the disk caught up.
  EXPECT_EQ(fs::file_size(path), 58u + 4ull * result->frames);
  EXPECT_EQ(capture("soxi -s '" + path + "'"), std::to_string(result->frames));
  const auto samples = sndfile_samples(path);
  ASSERT_EQ(samples.size(), result->frames);
  EXPECT_EQ(samples[95999], mic(95999, 0));
  // The loss is not filled with silence: file frame 96000 is directly followed in time by nothing
  // missing later, and holds input frame 144128, the first one after the stall.
  EXPECT_EQ(samples[96000], mic(563 * 256, 0));
  EXPECT_EQ(rig.host->open_input_streams(), 0u);
}

// A take recorded onto a disk with 64 KiB of room: what fitted before the
// disk filled stays a valid file, and the take says how much it missed.
TEST(Recording, ADiskThatFillsUpKeepsTheTakeUpToWhereItFilled) {
  TempDir dir;
  const auto disk = dir.path() / "small";
  fs::create_directories(disk);
  // Mounting needs privileges that a test run may not have, so a refusal skips the test.
  if (::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  // Declared after `dir` and before `rig`: destruction runs backwards, so the rig lets go of the
  // file first, then the disk is unmounted, then the folder is removed. MNT_DETACH lets the
  // unmount succeed even if something still has the disk in use.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  Rig rig(stereo_mic());
  rig.host->set_input_generator(mic);
  auto id = rig.open();
  const auto path = (disk / "full.wav").string();
  ASSERT_TRUE(rig.mixer.start_recording(id, "r", path, 0));
  rig.host->pump(100);  // 25600 frames, 102468 bytes of file
  auto result = rig.mixer.stop_recording(id);
  // A full disk during the take is no error of the stop; it shows in lost_frames.
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->frames + result->lost_frames, 100u * 256);
  EXPECT_GT(result->lost_frames, 0u);
  // 65536 bytes less the header leave room for at most 16369 samples. More than 8192 must have
  // been kept, so at least half of the room was used.
  EXPECT_GT(result->frames, 8192u);
  EXPECT_EQ(fs::file_size(path), 58u + 4ull * result->frames);
  EXPECT_EQ(capture("soxi -s '" + path + "'"), std::to_string(result->frames));
  const auto samples = sndfile_samples(path);
  ASSERT_EQ(samples.size(), result->frames);
  for (std::uint32_t i = 0; i < result->frames; i += 997) ASSERT_EQ(samples[i], mic(i, 0)) << i;
  // The loop above steps by 997 and may miss the end, so the last sample is checked by itself.
  EXPECT_EQ(samples.back(), mic(result->frames - 1, 0));
}

TEST(Recording, DestroyingTheSessionCompletesTheFile) {
  TempDir dir;
  Rig rig;
  rig.host->set_input_generator(mic);
  auto id = rig.open();
  const auto path = dir.file("d.wav");
  ASSERT_TRUE(rig.mixer.start_recording(id, "r", path, 0));
  rig.host->pump(4);
  // No stop_recording comes before this, so ending the session must itself finish the file, with
  // all 4 * 256 = 1024 frames, and close both streams.
  rig.mixer.destroy_session(id);
  EXPECT_EQ(rig.host->open_input_streams(), 0u);
  EXPECT_EQ(rig.host->playing_output_streams(), 0u);
  EXPECT_EQ(capture("soxi -s '" + path + "'"), "1024");
}

TEST(Recording, MonitorIsHeardWhileRecordingAndBounded) {
  TempDir dir;
  Rig rig;
  rig.host->set_input_generator([](std::uint64_t, std::uint32_t) { return 0.25f; });
  auto id = rig.open();
  // Monitoring without any input stream is silent and no error.
  ASSERT_TRUE(rig.mixer.set_input_monitor(id, true));
  ASSERT_TRUE(rig.mixer.play(id));
  for (float v : rig.host->pump(1)) ASSERT_EQ(v, 0.0f);
  ASSERT_TRUE(rig.mixer.start_recording(id, "r", dir.file("m.wav"), 0));
  auto out = rig.host->pump(2);
  // The first left sample of the second buffer. The input is heard at full level, without the
  // centre gain that a track gets.
  EXPECT_EQ(out[2 * 256], 0.25f);
  EXPECT_EQ(out[2 * 256 + 1], 0.25f);
  // Input alone for a while: the queue keeps only the newest rate/20 samples.
  rig.host->set_input_generator([](std::uint64_t frame, std::uint32_t) { return float(frame) * 1e-6f; });
  rig.host->pump_input(40);
  // 512 + 40 * 256 input frames so far; the next pump adds 256 before it mixes
  // (input frame indices run from 0, so the newest is next_in - 1).
  const std::uint64_t next_in = 512 + 40 * 256 + 256;
  out = rig.host->pump(1);
  // The queue holds 48000 / 20 = 2400 samples. With next_in = 11008 the oldest one kept is input
  // frame 8608, so that is what the buffer starts with; everything older was dropped.
  EXPECT_EQ(out[0], float(next_in - 2400) * 1e-6f);
  EXPECT_EQ(out[2 * 255], float(next_in - 2400 + 255) * 1e-6f);
  // Switching monitoring off empties the queue.
  ASSERT_TRUE(rig.mixer.set_input_monitor(id, false));
  ASSERT_TRUE(rig.mixer.set_input_monitor(id, true));
  rig.host->pump_input(0);
  out = rig.host->pump(1);
  // Had the queue survived, older input would come first. Instead the buffer starts with frame
  // 11008, the first one delivered by this pump.
  EXPECT_EQ(out[0], float(next_in) * 1e-6f);
  ASSERT_TRUE(rig.mixer.stop_recording(id));
}

}  // namespace
}  // namespace quillmoor::audio::testing
