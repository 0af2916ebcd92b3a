#include "quillmoor/audio_service/worker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>
#include <vector>

#include "support/audio_service.h"
#include "quillmoor/audio/host/virtual_host.h"
#include "quillmoor/audio_service/service.h"

namespace quillmoor {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::kOriginA;
using test::kOriginB;
using test::kTokenA;
using test::kTokenB;

const std::string kEngineError = "Audio engine could not perform this command; check device, track and sample rate";

class AudioWorker : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env.core); }

  Audio& audio() { return env.core->audio(); }
  std::string hash(const std::string& origin) { return security::hash(origin == kOriginA ? kTokenA : kTokenB); }

  Worker start(const std::string& origin = kOriginA) {
    WorkerSeams seams{[h = host] { return std::make_unique<audio::AudioMixer>(h); }};
    auto worker = Worker::start(*env.core, origin, hash(origin), seams);
    EXPECT_TRUE(worker);
    return std::move(*worker);
  }

  // The next value the worker sends, or null when none comes or it ended.
  // The limits only stop a test that would hang.
  static Json next(Worker& w, std::chrono::milliseconds within = 60s) {
    std::optional<nlohmann::json> out;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      if (w.events.receive_for(10ms, out) == audio_queue::Received::item) return Json::parse(out->dump());
    }
    return Json();
  }
  // Waits until the worker's thread has ended (its event queue closed).
  static bool ended(Worker& w) {
    std::optional<nlohmann::json> out;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline)
      if (w.events.receive_for(10ms, out) == audio_queue::Received::closed) return true;
    return false;
  }

  // Goes through the reader and the checks as a socket message would. A
  // request the checks refuse never reaches the worker: their message, else "".
  std::string send(Worker& w, const std::string& type, Json payload = Json()) {
    Json message{{"id", ++id}, {"type", type}};
    if (!payload.is_null()) message["payload"] = std::move(payload);
    auto request = audio_protocol::Request::deserialize(message.dump());
    EXPECT_TRUE(request);
    if (!request) return "unreadable";
    auto checked = audio_protocol::check(std::move(*request));
    if (!checked) return std::string(checked.error().message);
    EXPECT_TRUE(w.commands.try_send(std::move(*checked)));
    return "";
  }
  // Sends one request and returns its reply's "result", or its error text.
  Json call(Worker& w, const std::string& type, Json payload = Json()) {
    if (auto refused = send(w, type, std::move(payload)); !refused.empty()) return refused;
    for (;;) {
      Json reply = next(w);
      if (reply.is_null()) return "no reply";
      if (!reply.contains("id")) continue;  // an event
      EXPECT_EQ(reply["id"], id);
      if (reply["ok"] == true) return reply.contains("result") ? reply["result"] : Json("no result");
      EXPECT_EQ(reply.size(), 4u);
      return reply["error"];
    }
  }
  Json state(Worker& w) {
    EXPECT_TRUE(w.commands.try_send(Tick{true, false}));
    Json event = next(w);
    EXPECT_EQ(event["type"], "state");
    return event["payload"];
  }

  std::string upload(const std::string& format, const std::string& effects, const std::string& origin = kOriginA) {
    auto stored =
        audio().files.insert(*env.core, origin, hash(origin), "x.wav", test::sox_wav(env.scratch(), format, effects));
    EXPECT_TRUE(stored);
    return stored ? (*stored)["wavPath"].get<std::string>() : "";
  }
  // A real small file that the store counts as `decoded` bytes for the engine.
  std::string stored_as(std::uint64_t decoded) {
    auto r = audio().files.reserve(kOriginA, hash(kOriginA), 0);
    EXPECT_TRUE(r);
    const std::string wav = test::sox_wav(env.scratch(), "-r 48000 -c 1 -b 16", "trim 0 0.01");
    EXPECT_EQ(::pwrite(r->fd(), wav.data(), wav.size(), 0), static_cast<ssize_t>(wav.size()));
    auto published = audio().files.publish(*env.core, kOriginA, hash(kOriginA), std::move(*r), decoded);
    EXPECT_TRUE(published);
    return (*published)["wavPath"];
  }

  std::string prompt_id() {
    for (int i = 0; i < 60000; ++i) {
      auto request = audio().snapshot()["request"];
      if (!request.is_null()) return request["id"];
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no prompt";
    return {};
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  test::PairedCore env{CoreSeams{clock}};
  std::shared_ptr<audio::host::VirtualHost> host = audio::host::VirtualHost::create();
  std::uint64_t id = 0;
};

TEST_F(AudioWorker, OneSessionInTheWholeApp) {
  Worker first = start();
  Worker second = start(kOriginB);
  EXPECT_EQ(call(first, "transport.stop"), "Create an audio session first");
  EXPECT_EQ(call(first, "transport.play"), "Invalid audio payload");  // refused before the worker
  EXPECT_EQ(call(first, "session.destroy"), Json());                  // no session: still null

  EXPECT_EQ(call(first, "session.create", {{"sampleRate", 96000}}), Json({{"sessionId", "sess-1"}}));
  EXPECT_EQ(audio().snapshot(),
            (nlohmann::json{{"origin", kOriginA}, {"recording", false}, {"request", nullptr}, {"running", true}}));
  EXPECT_EQ(state(first)["sampleRate"], 96000);
  EXPECT_EQ(call(first, "session.create", Json::object()), "Audio session already exists");
  EXPECT_EQ(call(second, "session.create", Json::object()), "Too many requests");

  EXPECT_EQ(call(first, "session.destroy", Json::object()), Json());
  EXPECT_EQ(audio().snapshot(), (nlohmann::json{{"recording", false}, {"request", nullptr}, {"running", false}}));
  EXPECT_EQ(call(second, "session.create", Json::object()), Json({{"sessionId", "sess-1"}}));  // its own engine

  // Dropping the handle ends the worker, its session and its permit.
  { Worker gone = std::move(second); }
  for (int i = 0; i < 60000 && audio().session_permit.available() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(audio().snapshot()["running"], false);
  EXPECT_EQ(call(first, "session.create", Json::object()), Json({{"sessionId", "sess-2"}}));
}

TEST_F(AudioWorker, TransportPlaysFromTheGivenPositionOrTheStart) {
  Worker w = start();
  ASSERT_TRUE(call(w, "session.create", Json::object()).contains("sessionId"));
  EXPECT_EQ(call(w, "transport.seek", {{"positionSec", 10}}), Json());
  EXPECT_EQ(state(w)["positionSec"], 10.0);
  EXPECT_EQ(call(w, "transport.play", Json::object()), Json());
  auto s = state(w);
  EXPECT_EQ(s["positionSec"], 0.0);
  EXPECT_EQ(s["isPlaying"], true);
  EXPECT_EQ(call(w, "transport.play", {{"positionSec", 2.5}}), Json());
  EXPECT_EQ(state(w)["positionSec"], 2.5);
  EXPECT_EQ(call(w, "transport.stop", Json::object()), Json());
  EXPECT_EQ(state(w)["isPlaying"], false);
  ASSERT_TRUE(w.commands.try_send(Tick{false, true}));
  EXPECT_EQ(next(w)["type"], "meters");
}

TEST_F(AudioWorker, TracksLoadFromTheStoreWithinTheirLimits) {
  const std::string clip = upload("-r 48000 -c 2 -b 16", "synth 0.25 sine 440");
  const std::string other_rate = upload("-r 44100 -c 1 -b 16", "synth 0.25 sine 440");
  const std::string foreign = upload("-r 48000 -c 1 -b 16", "synth 0.25 sine 440", kOriginB);
  Worker w = start();
  ASSERT_TRUE(call(w, "session.create", Json::object()).contains("sessionId"));

  EXPECT_EQ(call(w, "track.load", {{"trackId", "t0"}, {"wavPath", clip}, {"startSec", 1}}),
            Json({{"durationSec", 0.25}, {"frames", 12000}, {"sampleRate", 48000}, {"trackId", "t0"}}));
  EXPECT_EQ(call(w, "track.load", {{"trackId", "t1"}, {"wavPath", foreign}}), "Access denied");
  EXPECT_EQ(call(w, "track.load", {{"trackId", "t1"}, {"wavPath", other_rate}}), kEngineError);
  EXPECT_EQ(call(w, "track.patch", {{"trackId", "t0"}, {"volume", 0.5}, {"mute", true}}), Json());
  EXPECT_EQ(call(w, "track.patch", {{"trackId", "nope"}, {"volume", 0.5}}), kEngineError);

  // Kinds: an audio track is no synthesizer and takes no samples.
  EXPECT_EQ(call(w, "synth.params", {{"trackId", "t0"}, {"params", {{"volume", 1}}}}), "No synth track");
  EXPECT_EQ(call(w, "synth.track.create", {{"trackId", "t0"}, {"synthType", "fm"}}),
            "Remove the old track before changing its type");
  EXPECT_EQ(call(w, "piano.sample.load", {{"trackId", "t0"}, {"wavPath", clip}, {"midiNote", 60}, {"velLayer", 0}}),
            "Audio source does not match track type");
  EXPECT_EQ(call(w, "sampler.sample.load", {{"trackId", "empty"}, {"wavPath", clip}}),
            "Audio source does not match track type");
  EXPECT_EQ(call(w, "fx.patch", {{"trackId", "t0"}, {"effectName", "eq"}, {"params", {{"band_c_db", 1}}}}),
            "Unknown effect parameter");
  EXPECT_EQ(call(w, "fx.chain", {{"trackId", "t0"}, {"chain", {"eq", "compressor", "eq"}}}), Json());
  EXPECT_EQ(
      call(w, "fx.patch", {{"trackId", "t0"}, {"effectName", "eq"}, {"params", {{"band_a_db", 3}, {"hpf_on", true}}}}),
      Json({{"matched", 2}}));
  EXPECT_EQ(call(w, "fx.chain", {{"trackId", "nope"}, {"chain", {"reverb"}}}), kEngineError);

  // 64 tracks at most; a loaded id may be loaded again.
  for (int i = 1; i < 64; ++i)
    ASSERT_TRUE(call(w, "track.load", {{"trackId", "t" + std::to_string(i)}, {"wavPath", clip}}).is_object()) << i;
  EXPECT_EQ(call(w, "track.load", {{"trackId", "t64"}, {"wavPath", clip}}), "Audio track limit reached");
  EXPECT_EQ(call(w, "synth.track.create", {{"trackId", "t64"}, {"synthType", "fm"}}), "Audio track limit reached");
  EXPECT_TRUE(call(w, "track.load", {{"trackId", "t5"}, {"wavPath", clip}}).is_object());
  EXPECT_EQ(call(w, "track.remove", {{"trackId", "t5"}}), Json());
  EXPECT_TRUE(call(w, "track.load", {{"trackId", "t64"}, {"wavPath", clip}}).is_object());
}

// Whatever the store takes, the engine plays: here 24-bit samples in 4-byte
// containers, a header written by hand as no tool here writes it.
TEST_F(AudioWorker, AStoredFileWithWideSampleContainersLoads) {
  std::string wav;
  const auto put = [&wav](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const std::uint32_t frames = 4800;
  wav += "RIFF";
  put(36 + frames * 4, 4);
  wav += "WAVEfmt ";
  put(16, 4);
  for (auto [value, bytes] : {std::pair{1u, 2}, {1u, 2}, {48000u, 4}, {48000u * 4, 4}, {4u, 2}, {24u, 2}})
    put(value, bytes);  // integer PCM, mono, 48 kHz, 4 bytes a frame, 24 bits
  wav += "data";
  put(frames * 4, 4);
  for (std::uint32_t i = 0; i < frames; ++i) put(0x400000, 4);
  auto stored = audio().files.insert(*env.core, kOriginA, hash(kOriginA), "wide.wav", wav);
  ASSERT_TRUE(stored) << stored.error().message;
  Worker w = start();
  ASSERT_TRUE(call(w, "session.create", Json::object()).contains("sessionId"));
  EXPECT_EQ(call(w, "track.load", {{"trackId", "wide"}, {"wavPath", (*stored)["wavPath"]}}),
            Json({{"durationSec", 0.1}, {"frames", frames}, {"sampleRate", 48000}, {"trackId", "wide"}}));
}

TEST_F(AudioWorker, DecodedAudioStaysWithinItsBudgetAndSessionsKeepTheirFiles) {
  const std::string big = stored_as(300ull << 20);
  const std::string also_big = stored_as(300ull << 20);
  Worker w = start();
  ASSERT_TRUE(call(w, "session.create", Json::object()).contains("sessionId"));
  EXPECT_TRUE(call(w, "track.load", {{"trackId", "a"}, {"wavPath", big}}).is_object());
  EXPECT_EQ(call(w, "track.load", {{"trackId", "b"}, {"wavPath", also_big}}), "Decoded audio memory limit reached");
  // The same key again replaces its own share rather than adding to it.
  EXPECT_TRUE(call(w, "track.load", {{"trackId", "a"}, {"wavPath", also_big}}).is_object());
  EXPECT_EQ(call(w, "track.load", {{"trackId", "b"}, {"wavPath", big}}), "Decoded audio memory limit reached");

  // A withdrawn file stays on disk while the session holds it.
  auto held = audio().files.get(kOriginA, hash(kOriginA), also_big);
  ASSERT_TRUE(held);
  const auto path = (*held)->path();
  held->reset();
  audio().files.revoke(kOriginA);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(call(w, "session.destroy"), Json());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(AudioWorker, RecordingNeedsConsentAndPublishesTheTake) {
  Worker w = start();
  ASSERT_TRUE(call(w, "session.create", Json::object()).contains("sessionId"));
  EXPECT_EQ(call(w, "recording.stop"), kEngineError);  // nothing records

  // The user says no, then yes.
  send(w, "recording.start", {{"trackId", "mic"}});
  ASSERT_TRUE(audio().decide(prompt_id(), false));
  EXPECT_EQ(next(w)["error"], "Microphone request denied");
  send(w, "recording.start", {{"trackId", "mic"}, {"fromPositionSec", 1}});
  const std::string asked = prompt_id();
  EXPECT_EQ(audio().snapshot()["request"]["origin"], kOriginA);
  ASSERT_TRUE(audio().decide(asked, true));
  EXPECT_EQ(next(w)["result"], Json({{"wavPath", "pending"}}));
  EXPECT_EQ(
      audio().snapshot(),
      (nlohmann::json{
          {"origin", kOriginA}, {"recording", true}, {"request", nullptr}, {"running", true}, {"trackId", "mic"}}));
  // A second start while recording: refused without asking.
  send(w, "recording.start", {{"trackId", "mic2"}});
  EXPECT_EQ(next(w)["error"], "Too many requests");
  EXPECT_TRUE(audio().snapshot()["request"].is_null());

  host->pump(375);  // 2 s at 48 kHz in 256-frame buffers
  Json take = call(w, "recording.stop", Json::object());
  ASSERT_TRUE(take.is_object()) << take;
  EXPECT_EQ(take["trackId"], "mic");
  EXPECT_EQ(take["frames"], 96000);
  EXPECT_EQ(take["durationSec"], 2.0);
  const std::string stored = take["wavPath"];
  EXPECT_EQ(stored.size(), 74u);
  EXPECT_EQ(audio().snapshot()["recording"], false);
  EXPECT_EQ(audio().snapshot()["running"], true);
  EXPECT_EQ(call(w, "track.load", {{"trackId", "played"}, {"wavPath", stored}})["frames"], 96000);
  auto file = audio().files.get(kOriginA, hash(kOriginA), stored);
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->decoded, 4u * 96000);
  EXPECT_EQ(testing::run_command("soxi -s '" + (*file)->path().string() + "'").out, "96000\n");
}

TEST_F(AudioWorker, ATakeWhoseDiskFellBehindIsPublishedWithWhatWasWritten) {
  audio::MixerTestSeams engine;
  engine.writer_stalled = std::make_shared<std::atomic<bool>>(true);
  WorkerSeams seams{[h = host, engine] { return std::make_unique<audio::AudioMixer>(h, engine); }};
  std::optional<Worker> w(*Worker::start(*env.core, kOriginA, hash(kOriginA), seams));
  ASSERT_TRUE(call(*w, "session.create", Json::object()).contains("sessionId"));
  send(*w, "recording.start", {{"trackId", "mic"}});
  ASSERT_TRUE(audio().decide(prompt_id(), true));
  ASSERT_EQ(next(*w)["ok"], true);
  host->pump(563);  // 3 s while the disk stands still; the queue holds 2
  engine.writer_stalled->store(false);
  Json take = call(*w, "recording.stop", Json::object());
  ASSERT_TRUE(take.is_object()) << take;
  EXPECT_EQ(take["frames"], 96000);
  EXPECT_EQ(take["lostFrames"], 563 * 256 - 96000);
  EXPECT_EQ(take["durationSec"], 2.0);
  auto file = audio().files.get(kOriginA, hash(kOriginA), take["wavPath"].get<std::string>());
  ASSERT_TRUE(file);
  EXPECT_EQ(testing::run_command("soxi -s '" + (*file)->path().string() + "'").out, "96000\n");
  EXPECT_EQ(call(*w, "track.load", {{"trackId", "played"}, {"wavPath", take["wavPath"]}})["frames"], 96000);
}

TEST_F(AudioWorker, StopOrDeleteAWaitingPromptsRecordingAndEndings) {
  Worker w = start();
  ASSERT_TRUE(call(w, "session.create", Json::object()).contains("sessionId"));
  // The socket loop withdraws the prompt before it queues a stop.
  send(w, "recording.start", {{"trackId", "mic"}});
  prompt_id();
  audio().cancel_for(w.key);
  send(w, "recording.stop");
  EXPECT_EQ(next(w)["error"], "Microphone request denied");
  EXPECT_EQ(next(w)["error"], kEngineError);
}

TEST_F(AudioWorker, ARecordingLeftRunningStopsAtTheLimitAndTheNextStopPublishesIt) {
  // One second stands for the ten minutes, in the engine and in the worker.
  WorkerSeams seams{[h = host] { return std::make_unique<audio::AudioMixer>(h, audio::MixerTestSeams{48000}); }, 1s};
  std::optional<Worker> w(*Worker::start(*env.core, kOriginA, hash(kOriginA), seams));
  ASSERT_TRUE(call(*w, "session.create", Json::object()).contains("sessionId"));
  auto record = [&] {
    send(*w, "recording.start", {{"trackId", "mic"}});
    ASSERT_TRUE(audio().decide(prompt_id(), true));
    ASSERT_EQ(next(*w)["ok"], true);
  };
  auto wait_not_recording = [&] {
    for (int i = 0; i < 30000 && audio().snapshot()["recording"] == true; ++i) std::this_thread::sleep_for(1ms);
    return audio().snapshot()["recording"] == false;
  };
  record();
  host->pump(375);  // 2 s of input; the file keeps the first second
  clock->advance(1s + 1ms);
  ASSERT_TRUE(wait_not_recording());
  // The session goes on and the take waits for the page.
  EXPECT_EQ(audio().snapshot()["running"], true);
  EXPECT_EQ(state(*w)["isRecording"], false);
  Json take = call(*w, "recording.stop", Json::object());
  ASSERT_TRUE(take.is_object()) << take;
  EXPECT_EQ(take["frames"], 48000);
  EXPECT_EQ(take["durationSec"], 1.0);
  auto file = audio().files.get(kOriginA, hash(kOriginA), take["wavPath"].get<std::string>());
  ASSERT_TRUE(file);
  const std::string path = (*file)->path().string();
  EXPECT_EQ(testing::run_command("soxi -s '" + path + "'").out, "48000\n");
  EXPECT_EQ(testing::run_command("soxi -e '" + path + "'").out, "Floating Point PCM\n");
  const std::string bytes = test::read_file(path);
  EXPECT_EQ(bytes.size(), test::data_offset(bytes) + 4 * 48000);  // complete: nothing past the data
  EXPECT_EQ(call(*w, "recording.stop"), kEngineError);  // taken once

  // A take past the limit that the page never collects goes with the session.
  record();
  clock->advance(2s);
  ASSERT_TRUE(wait_not_recording());
  w.reset();
  for (int i = 0; i < 30000 && audio().session_permit.available() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(audio().session_permit.available(), 1u);
  // The unpublished take is deleted after the permit is given back.
  auto files_left = [&] {
    std::size_t left = 0;
    for (const auto& e : std::filesystem::directory_iterator(audio().files.run_folder())) left += e.is_regular_file();
    return left;
  };
  for (int i = 0; i < 30000 && files_left() > 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(files_left(), 1u);  // the published take only
}

TEST_F(AudioWorker, LostPairingEndsTheWorker) {
  Worker w = start();
  ASSERT_TRUE(call(w, "session.create", Json::object()).contains("sessionId"));
  env.repair(kOriginA);
  EXPECT_TRUE(ended(w));
  EXPECT_EQ(audio().snapshot()["running"], false);
}

// A page on a busy machine: its relay stalls for 2 s while state and meters
// are asked for at 10 Hz, and it goes on sending requests meanwhile, more
// than the event queue holds. The session stays, the ticks' events are left
// out once the queue is half full, and every reply arrives in order.
TEST_F(AudioWorker, ASlowRelayKeepsTheSessionAndEveryReply) {
  {
    Worker w = start();
    ASSERT_TRUE(call(w, "session.create", Json::object()).contains("sessionId"));
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(w.commands.try_send(Tick{true, true}));
      std::this_thread::sleep_for(100ms);
    }
    const std::uint64_t first = id + 1;
    const int requests = 24;
    for (int i = 0; i < requests; ++i) EXPECT_EQ(send(w, "transport.seek", Json{{"positionSec", i}}), "");

    std::size_t events = 0;
    std::vector<std::uint64_t> replies;
    while (replies.size() < static_cast<std::size_t>(requests)) {
      Json value = next(w);
      ASSERT_FALSE(value.is_null()) << "the worker ended after " << events << " events, " << replies.size()
                                    << " replies";
      if (value.contains("type")) {
        EXPECT_TRUE(replies.empty()) << "an event after the replies: " << value.dump();
        ++events;
        continue;
      }
      EXPECT_EQ(value["ok"], true) << value.dump();
      replies.push_back(value["id"]);
    }
    EXPECT_GE(events, 1u);
    EXPECT_LE(events, Worker::kTickRoom);
    for (int i = 0; i < requests; ++i) EXPECT_EQ(replies[i], first + i);
    EXPECT_EQ(audio().snapshot()["running"], true);
    EXPECT_TRUE(state(w).is_object());  // the worker still answers ticks
  }
  // The socket lets go of its worker (as it does when a send times out): the session ends.
  for (int i = 0; i < 60000 && audio().snapshot()["running"] == true; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(audio().snapshot()["running"], false);
}

// The core goes while a worker still runs a session, its handle still held
// (its socket not yet gone): the core stops the worker and waits for its
// thread, which ends before anything it uses does.
TEST_F(AudioWorker, TheCoreJoinsAWorkerStillRunningWhenItGoes) {
  Worker w = start();
  ASSERT_TRUE(call(w, "session.create", Json::object()).contains("sessionId"));
  EXPECT_EQ(audio().workers.running(), 1u);
  env.core.reset();
  // Its event queue closes as the thread ends.
  std::optional<nlohmann::json> out;
  audio_queue::Received got;
  while ((got = w.events.try_receive(out)) == audio_queue::Received::item) {
  }
  EXPECT_EQ(got, audio_queue::Received::closed);
}

}  // namespace
}  // namespace quillmoor
