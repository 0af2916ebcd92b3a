/*
 * Checks how text from the page becomes a validated player command: parse() refuses anything but
 * strict JSON within its bounds, and validate() then checks the fields the command type needs.
 * verdict() runs both and reduces the outcome to one string, so a table row is just a text and the
 * wanted answer. Project texts are built from the inside out, with clips_track() for a track,
 * tracks() for the array and project() for the whole command. Several cases hold more than one
 * fault to fix which one is reported.
 */
#include "quillmoor/player/commands.h"

#include <string>

#include <gtest/gtest.h>

#include "quillmoor/link/message.h"

namespace quillmoor::player_commands {
namespace {

using Json = nlohmann::ordered_json;

// Returns "ok" or the message of the first step that fails. A validation error must also carry
// status 400 and the code invalid_request, so each refused row checks these without naming them; a
// parse error returns before that check.
std::string verdict(std::string_view text) {
  auto command = parse(text);
  if (!command) return std::string(command.error().message);
  auto ok = validate(*command);
  if (ok) return "ok";
  EXPECT_EQ(ok.error().status, 400);
  EXPECT_EQ(ok.error().code, "invalid_request");
  return std::string(ok.error().message);
}

// A project command: `settings` is the settings object; `tracks` the text of
// the tracks array.
std::string project(std::string_view tracks,
                    std::string_view settings = R"({"width":1920,"height":1080,"fps":30})") {
  // The three closing braces at the end belong to the timeline, the project and the command.
  return std::string(R"({"type":"project","project":{"id":"p","name":"n","settings":)") +
         std::string(settings) + R"(,"timeline":{"tracks":)" + std::string(tracks) + "}}}";
}

// Repeats one clip text n times, so the clips share an id, which validation accepts. With n = 0
// the clips array is empty.
std::string clips_track(std::size_t n, std::string_view clip = R"({"id":"c","startTime":0,"duration":1})") {
  std::string out = R"({"id":"t","clips":[)";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += clip;
  }
  return out + "]}";
}

// Takes the text of one track and repeats it, so the total number of clips is n times the number
// in that track.
std::string tracks(std::size_t n, const std::string& track) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += track;
  }
  return out + "]";
}

TEST(PlayerCommands, SimpleCommandTable) {
  struct Case {
    std::string text;
    const char* want;
  };
  // The longest log text that is accepted, followed by one that is a byte too long.
  const std::string log_1024 = std::string(R"({"type":"log","text":")") + std::string(1024, 'a') + "\"}";
  const std::string log_1025 = std::string(R"({"type":"log","text":")") + std::string(1025, 'a') + "\"}";
  std::string umlauts;  // 513 two-byte characters: 1026 bytes
  // A limit counted in characters would let these 513 pass. The expected refusal shows that bytes
  // are counted, 1026 against 1024.
  for (int i = 0; i < 513; ++i) umlauts += "\xc3\xa4";
  // Each side has a range of its own, and the product is limited too: 4096 x 2160 passes, while
  // one more row of pixels is refused although 2161 is a valid side length. A whole number written
  // as 1920.0 is fine as a dimension, but the protocol must be the integer 3 and not 3.0. Times
  // run from 0 to 86400 seconds, one day. Switching the stream off still needs both dimensions,
  // and members a command does not use are let through.
  const Case cases[] = {
      {R"({"type":"hello","protocol":3})", "ok"},
      {R"({"type":"hello","protocol":3.0})", "Player command not supported in this preview"},
      {R"({"type":"hello","protocol":"3"})", "Player command not supported in this preview"},
      {R"({"type":"hello","protocol":2})", "Player command not supported in this preview"},
      {R"({"type":"hello"})", "Player command not supported in this preview"},
      {R"({"type":"Play","t":0})", "Player command not supported in this preview"},
      {R"({"type":3})", "Player command not supported in this preview"},
      {R"({"t":0})", "Player command not supported in this preview"},
      {R"(["play"])", "Player command not supported in this preview"},
      {R"({"type":"comp-begin"})", "Player command not supported in this preview"},
      {R"({"type":"play","t":0})", "ok"},
      {R"({"type":"seek","t":86400})", "ok"},
      {R"({"type":"seek","t":86400.5})", "Number out of range"},
      {R"({"type":"play","t":-1})", "Number out of range"},
      {R"({"type":"pause"})", "Expected a number"},
      {R"({"type":"pause","t":"1"})", "Expected a number"},
      {R"({"type":"pause","t":null})", "Expected a number"},
      {R"({"type":"stream","on":true,"width":4096,"height":2160})", "ok"},
      {R"({"type":"stream","on":true,"width":4096,"height":2162})", "Player pixel limit exceeded"},
      {R"({"type":"stream","on":true,"width":4096,"height":2161})", "Player pixel limit exceeded"},
      {R"({"type":"stream","on":true,"width":1920.0,"height":1080})", "ok"},
      {R"({"type":"stream","on":true,"width":1920.5,"height":1080})", "Invalid dimensions"},
      {R"({"type":"stream","on":true,"width":4097,"height":2})", "Number out of range"},
      {R"({"type":"stream","on":true,"width":1,"height":2})", "Number out of range"},
      {R"({"type":"stream","on":true,"width":100,"height":2.5})", "Invalid dimensions"},
      {R"({"type":"stream","on":true,"width":100})", "Expected a number"},
      {R"({"type":"stream","on":false})", "Expected a number"},
      {R"({"type":"stream","on":1,"width":100,"height":100})", "Invalid stream switch"},
      {R"({"type":"stream","width":100,"height":100})", "Invalid stream switch"},
      {R"({"type":"stream-key"})", "ok"},
      {R"({"type":"export-cancel","extra":[1,2]})", "ok"},
      {R"({"type":"export","options":{"name":"clip"}})", "ok"},
      {R"({"type":"export"})", "Invalid export options"},
      {R"({"type":"export","options":{"name":"clip","crf":52}})", "Invalid export codec or quality"},
      {log_1024, "ok"},
      {log_1025, "Invalid log"},
      {std::string(R"({"type":"log","text":")") + umlauts + "\"}", "Invalid log"},
      {R"({"type":"log","text":5})", "Invalid log"},
      {R"({"type":"log"})", "Invalid log"},
  };
  for (const auto& c : cases) {
    // Cut to 80 bytes because the log rows are over a thousand bytes long.
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(verdict(c.text), c.want);
  }
}

TEST(PlayerCommands, ProjectTable) {
  struct Case {
    // Names the row in a failure report, since the project texts are too long to tell apart
    // quickly.
    const char* what;
    std::string text;
    const char* want;
  };
  // One track with one valid clip, for rows where only the settings vary, so an error there can
  // come from nothing else.
  const std::string one = tracks(1, clips_track(1));
  // Clips are counted over the whole project: 4 x 256 = 1024 passes, 5 x 205 = 1025 does not, and
  // two tracks of 1024 fail together. Missing settings or a missing project show up as "Expected a
  // number", because the width is the first thing looked for. Speed must be above 0 and at most
  // 16. An id of 1 to 256 bytes is demanded only of composition and graphics clips; a video clip
  // may have an empty one. Wrong types in name, file or loop are left to the typed reader.
  const Case cases[] = {
      {"plain project", project(one), "ok"},
      {"no tracks", project("[]"), "ok"},
      {"no settings fps", project(one, R"({"width":1920,"height":1080})"), "Expected a number"},
      {"fps 0.5", project(one, R"({"width":1920,"height":1080,"fps":0.5})"), "Number out of range"},
      {"fps 29.97", project(one, R"({"width":1920,"height":1080,"fps":29.97})"), "ok"},
      {"settings too large", project(one, R"({"width":4096,"height":2161,"fps":30})"),
       "Player pixel limit exceeded"},
      {"no settings", R"({"type":"project","project":{"timeline":{"tracks":[]}}})", "Expected a number"},
      {"no project", R"({"type":"project"})", "Expected a number"},
      {"tracks not an array",
       R"({"type":"project","project":{"settings":{"width":2,"height":2,"fps":1},"timeline":{"tracks":{}}}})",
       "Invalid timeline"},
      {"no timeline", R"({"type":"project","project":{"settings":{"width":2,"height":2,"fps":1}}})",
       "Invalid timeline"},
      {"16 tracks", project(tracks(16, clips_track(1))), "ok"},
      {"17 tracks", project(tracks(17, clips_track(0))), "Too many player tracks"},
      {"clips not an array", project(R"([{"id":"t","clips":null}])"), "Invalid clips"},
      {"track not an object", project(R"([7])"), "Invalid clips"},
      {"1024 clips", project(tracks(4, clips_track(256))), "ok"},
      {"1025 clips", project(tracks(5, clips_track(205))), "Too many player clips"},
      {"2048 clips", project(tracks(2, clips_track(1024))), "Too many player clips"},
      {"null optional members",
       project(tracks(1, clips_track(1, R"({"id":"c","trimStart":null,"sourceDuration":null,"speed":null})"))),
       "ok"},
      // The number checks skip a null start; the typed reader then refuses it.
      {"null start", project(tracks(1, clips_track(1, R"({"id":"c","startTime":null,"duration":1})"))),
       "Invalid player project fields"},
      {"start over a day", project(tracks(1, clips_track(1, R"({"id":"c","startTime":86401})"))),
       "Number out of range"},
      {"trim as text", project(tracks(1, clips_track(1, R"({"id":"c","trimStart":"0"})"))), "Expected a number"},
      {"negative source duration", project(tracks(1, clips_track(1, R"({"id":"c","sourceDuration":-1})"))),
       "Number out of range"},
      {"speed 16", project(tracks(1, clips_track(1, R"({"id":"c","speed":16})"))), "ok"},
      {"speed 16.5", project(tracks(1, clips_track(1, R"({"id":"c","speed":16.5})"))), "Number out of range"},
      {"speed 0", project(tracks(1, clips_track(1, R"({"id":"c","speed":0})"))), "Number out of range"},
      {"composition id empty", project(tracks(1, clips_track(1, R"({"id":"","type":"composition"})"))),
       "Invalid composition clip id"},
      {"graphics id missing", project(tracks(1, clips_track(1, R"({"type":"graphics"})"))),
       "Invalid composition clip id"},
      {"composition id 256 bytes",
       project(tracks(1, clips_track(1, "{\"type\":\"composition\",\"id\":\"" + std::string(256, 'i') + "\"}"))),
       "ok"},
      {"composition id 257 bytes",
       project(tracks(1, clips_track(1, "{\"type\":\"composition\",\"id\":\"" + std::string(257, 'i') + "\"}"))),
       "Invalid composition clip id"},
      {"project name a number",
       R"({"type":"project","project":{"name":5,"settings":{"width":2,"height":2,"fps":1},"timeline":{"tracks":[]}}})",
       "Invalid player project fields"},
      {"clip file a number", project(tracks(1, clips_track(1, R"({"id":"c","file":7})"))),
       "Invalid player project fields"},
      {"loop a number",
       R"({"type":"project","project":{"loop":5,"settings":{"width":2,"height":2,"fps":1},"timeline":{"tracks":[]}}})",
       "Invalid player project fields"},
      {"video id may be empty", project(tracks(1, clips_track(1, R"({"id":"","type":"video"})"))), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verdict(c.text), c.want);
  }
}

TEST(PlayerCommands, ProjectChecksRunInOrder) {
  // A bad clip is reported although the project also has too many clips.
  std::string many = tracks(2, clips_track(600));
  // The text ends in `]}]`, which closes the clips, the track and the list. Going back three
  // characters therefore puts the bad clip at the end of the last track, after 1200 good ones.
  many.insert(many.size() - 3, R"(,{"id":"bad","speed":20})");
  EXPECT_EQ(verdict(project(many)), "Number out of range");
  // Clip members are checked in their fixed order, not the document's.
  EXPECT_EQ(verdict(project(tracks(1, clips_track(1, R"({"speed":0,"duration":"x"})")))), "Expected a number");
  // Settings come before tracks; width before height.
  EXPECT_EQ(verdict(project(tracks(17, "7"), R"({"width":1,"height":"x","fps":30})")), "Number out of range");
  // A bad first track ends the checks before a bad second one.
  EXPECT_EQ(verdict(project(R"([{"clips":{}},{"clips":[{"type":"composition"}]}])")), "Invalid clips");
}

TEST(PlayerCommands, PageTextMustBeStrictBoundedJson) {
  const std::string deep = std::string(R"({"type":"log","text":"x","x":)") + std::string(127, '[') +
                           std::string(127, ']') + "}";
  EXPECT_EQ(verdict(deep), "ok");  // 128 levels with the command object
  // One array more than above makes 129 levels with the command object, which is over the limit.
  const std::string deeper = std::string(R"({"type":"log","text":"x","x":)") + std::string(128, '[') +
                             std::string(128, ']') + "}";
  EXPECT_EQ(verdict(deeper), "Invalid player message");
  // The depth limit has to end the parse early. Nesting this deep could exhaust the stack of a
  // parser that calls itself for each bracket.
  EXPECT_EQ(verdict(std::string(500'000, '[')), "Invalid player message");
  // A repeated name is refused outright, so no reader has to choose between the two values of `t`.
  EXPECT_EQ(verdict(R"({"type":"play","t":1,"t":2})"), "Invalid player message");
  EXPECT_EQ(verdict("{\"type\":\"play\",\"t\":1} x"), "Invalid player message");
  EXPECT_EQ(verdict(""), "Invalid player message");
  // The syntax is valid but 1e400 is beyond the largest double, about 1.8e308, so it must fail in
  // the parse and not turn into infinity.
  EXPECT_EQ(verdict(R"({"type":"play","t":1e400})"), "Invalid player message");
}

TEST(PlayerCommands, ValidatedCommandIsRelayedUnchangedButSorted) {
  // The members are out of order at both levels, and `zz` is unknown to the stream command, so the
  // output below shows what happens to each.
  auto command = parse(R"({ "width": 1920.0, "type": "stream", "on": true, "height": 1080, "zz": {"b":1,"a":2} })");
  ASSERT_TRUE(command);
  // A copy taken before validate(), to show that validation only reads the command and does not
  // normalise it.
  const Json before = *command;
  ASSERT_TRUE(validate(*command));
  EXPECT_EQ(*command, before);
  // Names are sorted inside nested objects too, the unknown member is kept, and 1920.0 is written
  // as it came and not shortened to 1920.
  EXPECT_EQ(link::write_json(*command),
            R"({"height":1080,"on":true,"type":"stream","width":1920.0,"zz":{"a":2,"b":1}})");
}

}  // namespace
}  // namespace quillmoor::player_commands
