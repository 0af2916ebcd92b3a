/*
 * Checks the player's link in two layers: pure conversions between message text or packets and
 * typed values, and a live link run over pipes. The conversion tests tell three outcomes of
 * `parse` apart: a message, a drop (success holding nothing) and a fatal error. Project messages
 * are compared with a slower reference path instead of fixed expectations. The thread tests build
 * a `PipeLink`, which starts the link, collects its events under a mutex and lets the test play
 * the other side. `LinkUp` arrives there as the first event, so the event counts in those tests
 * are one higher than the number of frames handled.
 */
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "link/link.h"
#include "log.h"
#include "quillmoor/link/frame.h"
#include "quillmoor/link/message.h"

namespace player::link {
namespace {

using nlohmann::json;
namespace qlink = quillmoor::link;

// For texts that must yield a message. After a failed expectation it returns `LinkUp`, so a
// caller's `std::get` for another type throws and gtest reports that, instead of an empty result
// being dereferenced.
Incoming parsed(const std::string& text) {
  auto result = parse(text, std::nullopt);
  EXPECT_TRUE(result.has_value()) << text;
  EXPECT_TRUE(result && result->has_value()) << text;
  return result && *result ? std::move(**result) : Incoming{LinkUp{}};
}

// True only when parsing succeeded without a message. A fatal error gives false, so a text that
// would end the link can't pass for one that is merely ignored.
bool dropped(const std::string& text) {
  auto result = parse(text, std::nullopt);
  return result && !result->has_value();
}

TEST(LinkParse, TextMessagesAndTheirDefaults) {
  EXPECT_EQ(std::get<Hello>(parsed(R"({"type":"hello","protocol":3})")).protocol, 3u);
  // A member of the wrong type counts as absent: the string "3" gives the default 1, not 3.
  EXPECT_EQ(std::get<Hello>(parsed(R"({"type":"hello","protocol":"3"})")).protocol, 1u);
  // Numbers too wide for 32 bits wrap instead of being refused: 4294967298 is 2^32 + 2, which
  // leaves 2.
  EXPECT_EQ(std::get<Hello>(parsed(R"({"type":"hello","protocol":4294967298})")).protocol, 2u);
  EXPECT_EQ(std::get<Play>(parsed(R"({"type":"play"})")).t, 0);
  EXPECT_EQ(std::get<Seek>(parsed(R"({"type":"seek","t":2.5})")).t, 2.5);
  EXPECT_EQ(std::get<Pause>(parsed(R"({"type":"pause","t":"4"})")).t, 0);
  // Sizes must be written as integers. 1920.0 is a floating-point value, so the width falls back
  // to 1280, while 1080 is taken as given.
  const auto stream = std::get<SetStream>(parsed(R"({"type":"stream","on":true,"width":1920.0,"height":1080})"));
  EXPECT_TRUE(stream.on);
  EXPECT_EQ(stream.width, 1280u);
  EXPECT_EQ(stream.height, 1080u);
  const auto bare = std::get<SetStream>(parsed(R"({"type":"stream","on":1})"));
  // Only a JSON `true` switches the stream on; the number 1 doesn't.
  EXPECT_FALSE(bare.on);
  EXPECT_EQ(bare.width, 1280u);
  EXPECT_EQ(bare.height, 720u);
  EXPECT_EQ(std::get<Log>(parsed(R"({"type":"log","text":7})")).text, "");
  EXPECT_TRUE(std::holds_alternative<RequestKeyFrame>(parsed(R"({"type":"stream-key"})")));
  EXPECT_TRUE(std::holds_alternative<CancelExport>(parsed(R"({"type":"export-cancel"})")));
  const auto project = std::get<LoadProject>(parsed(R"({"type":"project","project":{"name":"a","timeline":{"tracks":[]}}})"));
  EXPECT_EQ(project.project.name, "a");

  // Broken JSON, trailing text, a type that is no string, an unknown type and a missing required
  // member all drop the message without an error. An export without `options` is dropped here even
  // though no export file is given; with `options` present the same situation is fatal, as
  // `NoExportFileIsFatal` shows.
  for (const char* text : {"", "{", R"({"type":"log"} x)", R"({"type":3})", R"({"type":"other"})", "[1]",
                           R"({"type":"export"})", R"({"type":"project"})"}) {
    EXPECT_TRUE(dropped(text)) << text;
  }
}

TEST(LinkParse, RefusedProjectIsLoggedOnTheLinkTarget) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // The logger is shared by the whole process, so the sink sees whatever `parse` logs on this
  // target and has to be taken off again.
  log::get(log::kLink)->sinks().push_back(sink);
  EXPECT_TRUE(dropped(R"({"type":"project","project":{"timeline":5}})"));
  EXPECT_NE(out.str().find("project van Strandel: "), std::string::npos) << out.str();
  EXPECT_NE(out.str().find(std::string(log::kLink)), std::string::npos) << out.str();
  std::erase(log::get(log::kLink)->sinks(), sink);  // `out` ends with this test
}

// A project message reads as its member written back as link JSON and read
// with the project reader: same records, same refusals, same drops.
TEST(LinkParse, ProjectMessageReadsAsItsMemberWrittenBack) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  log::get(log::kLink)->sinks().push_back(sink);
  // Builds a project with an unknown member holding the given number of nested arrays. The message
  // and project objects add two levels, so 126 arrays make a depth of 128 and 127 make 129. The
  // member written back alone is one level shallower than the message, which is why depth needs
  // cases of its own.
  auto nested = [](int arrays) {
    return R"({"type":"project","project":{"timeline":{},"x":)" + std::string(arrays, '[') +
           std::string(arrays, ']') + "}}";
  };
  // No outcome is listed beside the cases, because the loop derives it from the reference path.
  // They cover what a direct reader could treat differently from a tree: member order, repeated
  // keys, a byte order mark, trailing text, a number too large for a double, null or mistyped
  // members and deep nesting.
  const std::string cases[] = {
      R"({"type":"project","project":{"timeline":{"tracks":[{"clips":[{"style":{"b":1,"a":{"d":2.0,"c":-3}}}],)"
      R"("processing":{"stations":[{"params":{"x":{"z":1,"y":2},"n":[{"b":1,"a":2}],"m":"s"}}]}}]}}})",
      R"({"project":{"timeline":{},"id":"after"},"type":"project"})",
      R"({"type":"project","project":{"id":"a","timeline":{}},"project":{"id":"b","timeline":{}}})",
      R"({"type":"log","type":"project","project":{"timeline":{}}})",
      R"({"type":"project","project":{"timeline":{},"name":"é"}})",
      R"({"type":"project","project":{"data":{"timeline":{"tracks":[{}]}}}})",
      R"({"type":"project","project":{"timeline":5,"timeline":{},"name":"a","name":"b"}})",
      R"({"type":"project","project":{"timeline":{"tracks":[{"type":{"audio":null,"audio":null}}]}}})",
      R"({"type":"project","project":{"timeline":{"tracks":[{"solo":null}]}}})",
      R"({"type":"project","project":{"timeline":{"tracks":[{"name":5,"id":true}]}}})",
      R"({"type":"project","project":5})",
      R"({"type":"project","project":{}})",
      R"({"type":"project"})",
      R"({"type":"project","project":{"timeline":{}}} x)",
      R"({"type":"project","project":{"timeline":{},"f":1e400}})",
      R"({"type":7,"project":{"timeline":{}}})",
      "\xEF\xBB\xBF{\"type\":\"project\",\"project\":{\"timeline\":{}}}",
      nested(126),
      nested(127),
  };
  for (const auto& text : cases) {
    // Emptied for each case, so that a log line from an earlier refusal can't satisfy or spoil the
    // checks on this one.
    out.str("");
    const auto got = parse(text, std::nullopt);
    // None of these texts may be fatal, not even the malformed ones.
    ASSERT_TRUE(got.has_value()) << text;
    // The road every message took before: the whole message as a tree,
    // the member written back, read again.
    const auto message = qlink::read_text(text);
    // Not a project message at all by the reference path: the parser must drop it and stay silent,
    // unlike a project that is found and then refused.
    if (!message || message->type != "project" || !message->value.contains("project")) {
      EXPECT_FALSE(got->has_value()) << text;
      EXPECT_EQ(out.str(), "") << text;
      continue;
    }
    // The reference result, made by serializing the member and reading that text as a project file
    // would be read.
    const auto want = strandel::model::Project::from_json(qlink::write_json(message->value["project"]));
    if (!want) {
      EXPECT_FALSE(got->has_value()) << text;
      // Both paths must give the same reason for the refusal, so the reference error has to appear
      // word for word in the log.
      EXPECT_NE(out.str().find("project van Strandel: " + want.error()), std::string::npos) << text << "\n" << out.str();
      continue;
    }
    ASSERT_TRUE(got->has_value()) << text;
    const auto& project = std::get<LoadProject>(**got).project;
    EXPECT_TRUE(project == *want) << text;
    if (!want->timeline.tracks.empty() && !want->timeline.tracks[0].clips.empty()) {
      // Dumped text also shows differences that equality of JSON values passes over, such as 2.0
      // against 2. The style is dereferenced unchecked: a new case with a clip in its first track
      // must give that clip a style.
      EXPECT_EQ(project.timeline.tracks[0].clips[0].style->dump(), want->timeline.tracks[0].clips[0].style->dump());
    }
  }
  std::erase(log::get(log::kLink)->sinks(), sink);
}

std::string packet(const json& header, std::string_view payload = "") { return qlink::write_packet(header, payload); }

TEST(LinkParse, CompositionPackets) {
  // A fractional count is cut off, not rounded: 12.7 becomes 12. The absent `fps` becomes 30.
  const auto begin = std::get<CompBegin>(*parse_binary(packet({{"type", "comp-begin"}, {"key", "k"}, {"clipId", "c"}, {"count", 12.7}})));
  EXPECT_EQ(begin.count, 12u);
  EXPECT_EQ(begin.fps, 30.0);
  // A negative count is clamped to 0 rather than wrapping to a huge unsigned number.
  EXPECT_EQ(std::get<CompBegin>(*parse_binary(packet({{"type", "comp-begin"}, {"key", "k"}, {"clipId", "c"}, {"count", -3}, {"fps", 24}}))).count, 0u);
  const auto frame = std::get<CompFrame>(*parse_binary(packet({{"type", "comp-frame"}, {"key", "k"}, {"index", 2}}, "PNG")));
  EXPECT_EQ(frame.bytes, "PNG");
  EXPECT_EQ(frame.index, 2u);
  EXPECT_EQ(std::get<CompEnd>(*parse_binary(packet({{"type", "comp-end"}, {"key", "k"}}))).key, "k");

  // `count`, `index` and `key` have no defaults, unlike `fps`: a packet that lacks one, or gives
  // the index as a string, is refused whole. So is a packet type that doesn't belong to
  // compositions.
  EXPECT_FALSE(parse_binary(packet({{"type", "comp-begin"}, {"key", "k"}, {"clipId", "c"}})));
  EXPECT_FALSE(parse_binary(packet({{"type", "comp-frame"}, {"key", "k"}, {"index", "2"}})));
  EXPECT_FALSE(parse_binary(packet({{"type", "comp-end"}})));
  EXPECT_FALSE(parse_binary(packet({{"type", "frame"}})));
  EXPECT_FALSE(parse_binary("\x02\0\0"));
}

class ExportOptions : public ::testing::Test {
 protected:
  // Returns default options after a failed expectation, so the checks that follow still run and
  // report.
  exporter::Options read(const char* text) {
    auto o = export_options(json::parse(text), "/session/output.mp4");
    EXPECT_TRUE(o) << text;
    return o ? *o : exporter::Options{};
  }
};

TEST_F(ExportOptions, NormalizedObjectsBecomeSettings) {
  const auto crf = read(R"({"audioBitrate":"192k","codec":"h264","crf":23,"fps":"original","loopOnly":false,
                             "mode":"crf","muteAudio":false,"resolution":"original","videoBitrate":"8M"})");
  // Only the output and crf are set before the whole struct is compared. That proves the other
  // inputs leave their fields at the defaults, including the "8M" video rate, which has no effect
  // in crf mode.
  exporter::Options expected;
  expected.output = "/session/output.mp4";
  expected.crf = 23;
  EXPECT_EQ(crf, expected);

  const auto rate = read(R"({"mode":"bitrate","videoBitrate":"2.5M","crf":18,"codec":"h265","audioBitrate":"128k",
                             "fps":"29.97","resolution":"+1280x720","muteAudio":true,"loopOnly":true})");
  // In bitrate mode the rate wins and crf 18 is discarded. The text is scaled by a million: 2.5 ×
  // 1,000,000 = 2,500,000. Audio rates scale by a thousand, so "128k" gives 128,000.
  EXPECT_EQ(rate.video_bitrate, 2'500'000u);
  EXPECT_FALSE(rate.crf);
  EXPECT_TRUE(rate.hevc);
  EXPECT_EQ(rate.audio_bitrate, 128'000u);
  EXPECT_EQ(rate.fps, 29.97);
  // A leading plus sign in the resolution is accepted; a minus sign, tried in the next test,
  // leaves it unset.
  EXPECT_EQ(rate.resolution, (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
  EXPECT_TRUE(rate.mute_audio);
  EXPECT_TRUE(rate.loop_only);
}

TEST_F(ExportOptions, ValuesOfAnotherFormTakeTheDefaults) {
  // Here `fps` is a number instead of a string, the resolution has a capital X, and the audio rate
  // holds no number. Each falls back by itself without making the export fail.
  const auto o = read(R"({"crf":23.0,"fps":30,"resolution":"1280X720","audioBitrate":"loud","mode":"crf",
                          "muteAudio":"yes"})");
  EXPECT_EQ(o.crf, 23u);
  EXPECT_FALSE(o.fps);
  EXPECT_FALSE(o.resolution);
  EXPECT_EQ(o.audio_bitrate, 192'000u);
  EXPECT_FALSE(o.mute_audio);
  EXPECT_FALSE(read(R"({"resolution":"-2x4"})").resolution);
  EXPECT_FALSE(read(R"({"mode":"bitrate","videoBitrate":8})").video_bitrate);
  // The unit letter is not looked at: "k" in a video rate still means mega.
  EXPECT_EQ(read(R"({"mode":"bitrate","videoBitrate":"3k"})").video_bitrate, 3'000'000u);
  // Options that are no object at all still give a usable export with the default crf.
  EXPECT_EQ(read("null").crf, 23u);
}

TEST_F(ExportOptions, AnExportWritesToTheFileTheProgramWasGiven) {
  auto message = parse(R"({"type":"export","options":{"crf":20}})", "/session/output.mp4");
  ASSERT_TRUE(message && *message);
  const auto& start = std::get<StartExport>(**message);
  EXPECT_EQ(start.options.output, "/session/output.mp4");
  // Without a `mode` the crf is still honoured, so crf mode is what an absent mode means.
  EXPECT_EQ(start.options.crf, 20u);
}

// Options have fallbacks but the output path has none. Its absence comes back as an error, not as
// a dropped message, both from `export_options` directly and through `parse`.
TEST_F(ExportOptions, NoExportFileIsFatal) {
  const auto o = export_options(json::object(), std::nullopt);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().reason, "Parent export file");
  auto message = parse(R"({"type":"export","options":{}})", std::nullopt);
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().reason, "Parent export file");
}

TEST(LinkTemplates, FixedTextsStayJson) {
  // Quotes and backslashes are removed from the GPU name rather than escaped: A"B\C becomes ABC.
  EXPECT_EQ(hello_text("A\"B\\C"),
            R"({"type":"hello","version":"0.1.0","build":"quillmoor-player-2","protocol":3,"gpu":"ABC"})");
  // Control characters and a byte that isn't valid UTF-8 must still leave parseable JSON with a
  // name in it. For the tab the exact name is checked below as well.
  for (std::string name : {std::string("tab\there"), std::string("bad \xff byte"), std::string("nl\n")}) {
    const auto value = qlink::parse_json(hello_text(name));
    ASSERT_TRUE(value) << name;
    EXPECT_EQ((*value)["gpu"].get<std::string>().size() > 0, true);
  }
  EXPECT_EQ((*qlink::parse_json(hello_text("tab\there")))["gpu"], "tab\there");
  // Times are written in plain decimals, never with an exponent, without needless zeros and
  // without losing digits: 1e-7 becomes 0.0000001, 3 stays 3, and 123456789.125 keeps all its
  // decimals.
  EXPECT_EQ(state_text(1e-7, true), R"({"type":"state","t":0.0000001,"playing":true})");
  EXPECT_EQ(state_text(3, false), R"({"type":"state","t":3,"playing":false})");
  EXPECT_EQ(state_text(2.5, true), R"({"type":"state","t":2.5,"playing":true})");
  EXPECT_EQ(state_text(123456789.125, true), R"({"type":"state","t":123456789.125,"playing":true})");
  EXPECT_EQ(progress_text(10, 95), R"({"type":"export-progress","done":10,"total":95})");
}

// A link on pipes: the test writes the player's input and reads its output.
// What the link threads touch is shared with them: the link joins them as it
// goes, after the test's last look.
struct PipeLink {
  // Held through a shared pointer that both callbacks copy, so they never refer to the `PipeLink`
  // itself. The mutex guards `events` and `ended`, which the link's threads write and the test
  // reads.
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Incoming> events;
    bool ended = false;
  };
  // The link reads from `in[0]`; the test writes to `in[1]`.
  int in[2];
  // The link writes to `out[1]`; the test reads from `out[0]`.
  int out[2];
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  // Optional so that a test can end the link at a chosen moment with `reset()`. As the last member
  // it is also destroyed first.
  std::optional<Link> outbox;

  PipeLink() {
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    Ends ends;
    ends.in = in[0];
    ends.out = out[1];
    ends.closed = [seen = seen] {
      std::lock_guard lock(seen->mutex);
      seen->ended = true;
      seen->changed.notify_all();
    };
    outbox.emplace(start(
        [seen = seen](Incoming&& e) {
          std::lock_guard lock(seen->mutex);
          seen->events.push_back(std::move(e));
          seen->changed.notify_all();
          return true;
        },
        ends));
  }
  // Waits for at least `n` events in total, `LinkUp` included. There is no time limit, so `n` must
  // be a number the link really reaches.
  void wait_events(std::size_t n) {
    std::unique_lock lock(seen->mutex);
    seen->changed.wait(lock, [&] { return seen->events.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(seen->mutex);
    return seen->events.size();
  }
};

TEST(LinkThreads, TooLargeBodiesAreNeverWritten) {
  PipeLink link;
  // One byte over the largest body that is sent. It is discarded without disturbing the queue, so
  // the first frame read below is the one of y's. `text` must also return before anything is read,
  // since bodies this size don't fit in a pipe.
  link.outbox->text(std::string(16'777'216, 'x'));
  link.outbox->text(std::string(16'777'215, 'y'));
  link.outbox->text("{}");
  auto first = qlink::read_frame(link.out[0], qlink::Side::app);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body.size(), 16'777'215u);
  EXPECT_EQ(first->body.front(), 'y');
  auto second = qlink::read_frame(link.out[0], qlink::Side::app);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "{}");
}

TEST(LinkThreads, TheReaderWaitsWhileEightEventsAreUnhandled) {
  PipeLink link;
  link.wait_events(1);  // LinkUp, which is not counted
  const std::string frame = qlink::encode_frame(qlink::Kind::text, R"({"type":"log","text":"x"})");
  std::string burst;
  for (int i = 0; i < 12; ++i) burst += frame;
  // Twelve short frames fit in the pipe's buffer, so this write completes even though the link
  // stops reading partway.
  ASSERT_EQ(::write(link.in[1], burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
  // `LinkUp` plus the eight events that may be unhandled at once. The callback never reports an
  // event as taken, so the count stays at its limit.
  link.wait_events(9);
  // Time for a faulty reader to read on; a correct one stays put however long this is.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(link.count(), 9u);
  int unread = 0;
  ::ioctl(link.in[0], FIONREAD, &unread);
  // The last 4 of the 12 frames must still be in the pipe itself: the reader stops before reading
  // on, rather than buffering ahead and holding events back.
  EXPECT_EQ(unread, static_cast<int>(4 * frame.size()));
  // Frees one place, so exactly one more frame is delivered: the total goes from 9 to 10, and
  // pending goes 8 - 1 + 1 = 8.
  link.outbox->event_taken();
  link.wait_events(10);
  EXPECT_EQ(link.outbox->pending(), 8u);
}

TEST(LinkThreads, EndOfInputEndsTheLink) {
  PipeLink link;
  ::close(link.in[1]);
  // Declared after `link`, so the mutex is released before the link's destruction joins threads
  // whose callbacks may want it.
  std::unique_lock lock(link.seen->mutex);
  link.seen->changed.wait(lock, [&] { return link.seen->ended; });
  // Input that ends at once doesn't overtake the opening event: `LinkUp` is still the first.
  EXPECT_TRUE(std::holds_alternative<LinkUp>(link.seen->events.front()));
}

// The window's close ends the loop while the app keeps the link open: the
// link's end stops the reader in its wait for input and joins both threads.
TEST(LinkThreads, DroppingTheLinkStopsTheReaderWhileInputStaysOpen) {
  PipeLink link;
  link.wait_events(1);
  // Returns only once both threads are joined, so nothing can read from the pipe afterwards.
  link.outbox.reset();
  const std::string frame = qlink::encode_frame(qlink::Kind::text, R"({"type":"log","text":"x"})");
  // Writing works because the read end is still open: dropping the link leaves the descriptors it
  // was given alone.
  ASSERT_EQ(::write(link.in[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  int unread = 0;
  ::ioctl(link.in[0], FIONREAD, &unread);
  // Every byte is still waiting, which proves that no reader survived the reset.
  EXPECT_EQ(unread, static_cast<int>(frame.size()));
  EXPECT_EQ(link.count(), 1u);
  std::lock_guard lock(link.seen->mutex);
  // `closed` reports the end of the input only; ending the link from this side doesn't call it.
  EXPECT_FALSE(link.seen->ended);
}

}  // namespace
}  // namespace player::link
