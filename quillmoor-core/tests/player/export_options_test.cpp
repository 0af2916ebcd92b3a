/*
 * Checks options(), which turns the JSON options of an export request into a file name and a
 * normalized object, or into a single error message. Most tests are tables whose rows add a few
 * values to a valid name through with() and compare the outcome through message_of(). The
 * normalized object is compared as dumped text, so key order and value types count too. The last
 * test puts several bad values into one request to fix the order of the checks: shape, name, codec
 * and quality, bitrates, switches, preset, frame rate, resolution.
 */
#include "quillmoor/player/export_options.h"

#include <string>

#include <gtest/gtest.h>

namespace quillmoor::player_export {
namespace {

using Json = nlohmann::ordered_json;

// The options object {"name":"clip", <extra>} given as JSON text.
Json with(std::string_view extra) {
  // The comma is added here, so extra must be plain "key":value pairs without a leading one. Text
  // that is not valid JSON makes parse throw, which fails the test instead of yielding a message.
  std::string text = "{\"name\":\"clip\"";
  if (!extra.empty()) text += std::string(",") + std::string(extra);
  text += "}";
  return Json::parse(text);
}

// Reduces a result to one string, so accepted and refused rows can share a table column.
std::string message_of(const Result<Normalized>& r) {
  return r ? std::string("ok") : std::string(r.error().message);
}

TEST(ExportOptions, OnlyANameGivesTheDefaults) {
  auto got = options(with(""));
  ASSERT_TRUE(got) << got.error().diagnostic();
  EXPECT_EQ(got->file_name, "clip.mp4");
  // The name is returned apart as file_name and does not appear in the object.
  EXPECT_EQ(got->options.dump(),
            R"({"audioBitrate":"192k","codec":"h264","crf":23,"fps":"original","loopOnly":false,)"
            R"("mode":"crf","muteAudio":false,"resolution":"original","videoBitrate":"8M"})");
}

TEST(ExportOptions, NormalizedObjectKeepsNineKeysAndDropsTheRest) {
  // Only the name is at fault here: the same values are accepted below under another name. Its
  // ".." part is reported as a bad component before the slash can be reported as a bad file name.
  auto got = options(Json::parse(
      R"({"preset":"slow","twoPass":false,"normalizeAudio":false,"resolution":"1280x720","name":"Reise/../x",)"
      R"("codec":"h265","mode":"bitrate","crf":51,"videoBitrate":"2.5M","audioBitrate":"320k","fps":"29.97",)"
      R"("muteAudio":true,"loopOnly":true})"));
  EXPECT_EQ(message_of(got), "Invalid path component");

  // Thirteen keys go in and nine come out: name, preset, twoPass and normalizeAudio are checked
  // but not passed on.
  got = options(Json::parse(
      R"({"preset":"slow","twoPass":false,"normalizeAudio":false,"resolution":"1280x720","name":"Take 2.mp4",)"
      R"("codec":"h265","mode":"bitrate","crf":51,"videoBitrate":"2.5M","audioBitrate":"320k","fps":"29.97",)"
      R"("muteAudio":true,"loopOnly":true})"));
  ASSERT_TRUE(got) << got.error().diagnostic();
  // A name that already ends in ".mp4" gets no second suffix.
  EXPECT_EQ(got->file_name, "Take 2.mp4");
  EXPECT_EQ(got->options.dump(),
            R"({"audioBitrate":"320k","codec":"h265","crf":51,"fps":"29.97","loopOnly":true,)"
            R"("mode":"bitrate","muteAudio":true,"resolution":"1280x720","videoBitrate":"2.5M"})");
  // A JSON null audio rate and preset count as absent.
  got = options(with(R"("audioBitrate":null,"preset":null)"));
  ASSERT_TRUE(got);
  // Null falls back to the default for this key, whereas a null codec or twoPass is refused as a
  // bad shape in ValueTable.
  EXPECT_EQ(got->options["audioBitrate"], "192k");
  EXPECT_EQ(got->options.size(), 9u);
}

TEST(ExportOptions, FileNames) {
  struct Case {
    std::string name;
    std::string want;  // the file name, or the message
  };
  // The limit applies to the finished name in bytes: 176 + 4 for ".mp4" = 180 passes, and 181 does
  // not. The suffix test is case-sensitive, so "clip.MP4" gains a second one. "sub/clip" is a
  // valid relative path but names a folder, so it fails with the file name message instead of a
  // path message.
  const Case cases[] = {
      {"clip", "clip.mp4"},
      {"clip.MP4", "clip.MP4.mp4"},
      {"clip.mp4", "clip.mp4"},
      {"clip.mov", "clip.mov.mp4"},
      {".mp4", "Invalid path component"},  // kept unchanged, then a hidden name
      {"", "Invalid path component"},      // ".mp4"
      {"a:b", "Invalid relative path"},
      {"/abs", "Invalid relative path"},
      {"con", "Invalid path component"},
      {"sub/clip", "Invalid export filename"},
      {std::string(176, 'a'), std::string(176, 'a') + ".mp4"},
      {std::string(177, 'a'), "Invalid export filename"},
      {std::string(176, 'b') + ".mp4", std::string(176, 'b') + ".mp4"},
      {std::string(177, 'b') + ".mp4", "Invalid export filename"},
      // 45 four-byte characters and ".mp4" are 184 bytes.
      {[] {
         std::string s;
         for (int i = 0; i < 45; ++i) s += "\xf0\x9f\x8e\xac";
         return s;
       }(),
       "Invalid export filename"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built as a value and not through with(), so the names need no JSON escaping.
    Json value = {{"name", c.name}};
    auto got = options(value);
    EXPECT_EQ(got ? got->file_name : std::string(got.error().message), c.want);
    if (!got) {
      // Path errors and file name errors must reach the caller with the same status and code; only
      // the message tells them apart.
      EXPECT_EQ(got.error().status, 400);
      EXPECT_EQ(got.error().code, "invalid_request");
    }
  }
}

// A wrong type, an unknown key or a number that does not fit is a shape error, while a well-typed
// value out of range gets the message of its own check. The two crf rows around 32 bits show the
// border: 4294967296 does not fit and fails as shape, 4294967295 fits and fails as quality. The
// crf limit of 51 holds in bitrate mode too.
TEST(ExportOptions, ValueTable) {
  // Range ends are inclusive: 0.1M and 100M, 32k and 512k, 1 and 60 frames a second, and 4096x2160
  // are all accepted. The length of a rate text is limited as well as its value: twelve digits and
  // "M" pass, while one more leading zero fails although the number is still 8.
  struct Case {
    const char* extra;
    const char* want;
  };
  // Several rows hold text that a loose number parser would let through. "inf" and "nan" are valid
  // input for the C++ parsers, and nan compares false with every bound, so a plain range test can
  // miss it. 4294967298 is 2^32 + 2 and would wrap to 2 in 32 bits. "1e1M", "30fps" and " 30" must
  // be refused too, so neither exponents, trailing letters nor leading spaces are accepted.
  const Case cases[] = {
      // shape
      {R"("bitrate":"8M")", "Invalid export options"},
      {R"("twoPass":null)", "Invalid export options"},
      {R"("codec":null)", "Invalid export options"},
      {R"("fps":30)", "Invalid export options"},
      {R"("crf":23.0)", "Invalid export options"},
      {R"("crf":-1)", "Invalid export options"},
      {R"("crf":4294967296)", "Invalid export options"},
      {R"("muteAudio":"true")", "Invalid export options"},
      {R"("videoBitrate":8)", "Invalid export options"},
      // codec, mode and quality
      {R"("crf":51,"mode":"bitrate")", "ok"},
      {R"("crf":52)", "Invalid export codec or quality"},
      {R"("crf":52,"mode":"bitrate")", "Invalid export codec or quality"},
      {R"("crf":4294967295)", "Invalid export codec or quality"},
      {R"("codec":"H264")", "Invalid export codec or quality"},
      {R"("codec":"vp9")", "Invalid export codec or quality"},
      {R"("mode":"cbr")", "Invalid export codec or quality"},
      // rates
      {R"("videoBitrate":"100M")", "ok"},
      {R"("videoBitrate":"0.1M")", "ok"},
      {R"("videoBitrate":"100.0001M")", "Invalid export bitrate"},
      {R"("videoBitrate":"0.05M")", "Invalid export bitrate"},
      {R"("videoBitrate":"2500")", "Invalid export bitrate"},
      {R"("videoBitrate":"8m")", "Invalid export bitrate"},
      {R"("videoBitrate":"8 M")", "Invalid export bitrate"},
      {R"("videoBitrate":"M")", "Invalid export bitrate"},
      {R"("videoBitrate":"1e1M")", "Invalid export bitrate"},
      {R"("videoBitrate":"8Mb")", "Invalid export bitrate"},
      {R"("videoBitrate":"1.2.3M")", "Invalid export bitrate"},
      {R"("videoBitrate":".M")", "Invalid export bitrate"},
      {R"("videoBitrate":"000000000008M")", "ok"},  // 13 bytes
      {R"("videoBitrate":"0000000000008M")", "Invalid export bitrate"},
      {R"("audioBitrate":"32k")", "ok"},
      {R"("audioBitrate":"512k")", "ok"},
      {R"("audioBitrate":"32K")", "Invalid export bitrate"},
      {R"("audioBitrate":"513k")", "Invalid export bitrate"},
      {R"("audioBitrate":"192M")", "Invalid export bitrate"},
      // unsupported switches and presets
      {R"("twoPass":true)", "Native export does not support two-pass encoding or audio normalization"},
      {R"("normalizeAudio":true)", "Native export does not support two-pass encoding or audio normalization"},
      {R"("preset":"veryslow")", "ok"},
      {R"("preset":"placebo")", "Invalid export preset"},
      {R"("preset":"Medium")", "Invalid export preset"},
      // frame rate
      {R"("fps":"60")", "ok"},
      {R"("fps":"1")", "ok"},
      {R"("fps":"29.97")", "ok"},
      {R"("fps":"0.5")", "Invalid export frame rate"},
      {R"("fps":"60.5")", "Invalid export frame rate"},
      {R"("fps":"inf")", "Invalid export frame rate"},
      {R"("fps":"nan")", "Invalid export frame rate"},
      {R"("fps":"30fps")", "Invalid export frame rate"},
      {R"("fps":" 30")", "Invalid export frame rate"},
      {R"("fps":"")", "Invalid export frame rate"},
      {R"("fps":"Original")", "Invalid export frame rate"},
      // resolution
      {R"("resolution":"4096x2160")", "ok"},
      {R"("resolution":"4096x2161")", "Invalid export resolution"},
      {R"("resolution":"1920X1080")", "Invalid export resolution"},
      {R"("resolution":"1x1080")", "Invalid export resolution"},
      {R"("resolution":"4097x2")", "Invalid export resolution"},
      {R"("resolution":"-2x4")", "Invalid export resolution"},
      {R"("resolution":"1920x1080x2")", "Invalid export resolution"},
      {R"("resolution":"1920x")", "Invalid export resolution"},
      {R"("resolution":"4294967298x2")", "Invalid export resolution"},
  };
  for (const auto& c : cases) {
    // Names the row when a comparison fails, since the two messages alone would not identify it.
    SCOPED_TRACE(c.extra);
    EXPECT_EQ(message_of(options(with(c.extra))), c.want);
  }
}

// The requests form a chain: each drops the value that was reported before and keeps at least the
// next two in line, so swapping two neighbouring checks changes a message.
TEST(ExportOptions, FirstFailingCheckDecides) {
  // Every value bad: the order of the checks picks the message.
  const std::string all_bad =
      R"("codec":"vp9","videoBitrate":"8m","twoPass":true,"preset":"placebo","fps":"0","resolution":"1x1")";
  EXPECT_EQ(message_of(options(with(all_bad))), "Invalid export codec or quality");
  // The codec is left out and takes its default, so the bitrate is now the first bad value.
  EXPECT_EQ(message_of(options(with(R"("videoBitrate":"8m","twoPass":true,"preset":"placebo")"))),
            "Invalid export bitrate");
  EXPECT_EQ(message_of(options(with(R"("twoPass":true,"preset":"placebo","fps":"0")"))),
            "Native export does not support two-pass encoding or audio normalization");
  EXPECT_EQ(message_of(options(with(R"("preset":"placebo","fps":"0")"))), "Invalid export preset");
  // Frame rate and resolution are the last pair; the resolution is reported only when all else is
  // good.
  EXPECT_EQ(message_of(options(with(R"("fps":"0","resolution":"1x1")"))), "Invalid export frame rate");
  // A bad name is found before any value.
  EXPECT_EQ(message_of(options(Json::parse(R"({"name":"a/b","codec":"vp9"})"))), "Invalid export filename");
  // The shape comes first of all; no options at all is no object.
  EXPECT_EQ(message_of(options(Json::parse(R"({"name":"a/b","x":1})"))), "Invalid export options");
  EXPECT_EQ(message_of(options(Json(nullptr))), "Invalid export options");
  // The name is the one key without a default, so leaving it out is a shape error and not a file
  // name error.
  EXPECT_EQ(message_of(options(Json::parse(R"({"codec":"h264"})"))), "Invalid export options");
  // A number as name also fails on shape, before the file name rules are applied.
  EXPECT_EQ(message_of(options(Json::parse(R"({"name":7})"))), "Invalid export options");
}

}  // namespace
}  // namespace quillmoor::player_export
